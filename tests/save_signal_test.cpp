// SIGINT, SIGTERM and SIGHUP around a save. While another program holds
// the lock, the wait for it can be interrupted: nothing is saved, the
// program says so and dies by the signal. Once the lock is held, a signal
// waits until the save is done; the program then says that the stage was
// saved, and dies by it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"
#include "tests/support/save_lock.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

const std::string old_stage =
    "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: out:2700\nobstacles: all, 80-90, 15\n"
    "\nbonuses: shields, 40-50, 1-1\n";
const std::string bonuses = "\nbonuses: shields, 20-30, 1-1\n";

// What the dialogues show until their last answer is taken: what they say
// after it stays in the output's buffer while the save runs, and is lost
// when a signal ends the program there.
const std::string required_until_last =
    start + required_dialogue.substr(
                0, required_dialogue.size() - generator_done.size() - level_complete.size());
const std::string bonuses_until_last = start + bonus_prompt + bonus_kind_prompt +
                                       bonus_start_prompt + bonus_start_done + bonus_appear_prompt;
const std::string required_session = six_line_answers + "x\n";
const std::string bonus_session = "o\ny\ns\n20\n30\nx\n";

bool died_by(int status, int signal_number) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

using directory_lock = save_lock;

bool waits_for_a_lock(pid_t pid) { return waits_for_save_lock(pid); }

// "SIGINT" for SIGINT, as strace names signals.
std::string signal_name(int signal_number) {
  return std::string("SIG") + sigabbrev_np(signal_number);
}

struct wait_case {
  const char* name;
  std::optional<std::string> old;
  std::string input;
  std::string shown;
  int signal_number;
};

// Another program holds the lock when the save begins. The signal ends the
// wait at once, the stage is as it was, and no temporary is left.
TEST(SaveSignals, AWaitForTheLockCanBeInterrupted) {
  const wait_case cases[] = {
      {"'r' over a stage", old_stage, required_session, required_until_last, SIGINT},
      {"'r' making the first stage", std::nullopt, required_session, required_until_last, SIGTERM},
      {"'o' adding bonuses", old_stage, bonus_session, bonuses_until_last, SIGHUP},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    if (c.old) dir.write_stage(*c.old);
    directory_lock other(dir.work());
    ASSERT_TRUE(other.held());
    live_program program(dir.work());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send(c.input));
    ASSERT_TRUE(program.wait_for(c.shown));
    bool waiting = false;
    for (int tries = 0; tries < 700 && !(waiting = waits_for_a_lock(program.pid())); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waiting) << "the program never waited for the lock";
    ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
    int status = program.wait_end(std::chrono::seconds(3));
    EXPECT_TRUE(died_by(status, c.signal_number)) << status;
    // It said what it waited for, once it had waited a while.
    EXPECT_EQ(program.err, waiting_line(getpid()) + interrupted_waiting);
    EXPECT_EQ(program.out, c.shown);
    EXPECT_EQ(dir.stage(), c.old);
    other.release();
    EXPECT_EQ(dir.files(), c.old ? "stage_1_1" : "") << "a temporary was left";
  }
}

struct save_case {
  const char* name;
  std::optional<std::string> old;
  std::string input;
  std::string shown;
  std::string stage;  // what the save leaves
  const char* call;   // the system call the signal comes with, and which one of them
  int signal_number;
  bool second_name = false;  // the stage has another hard link, so it is rewritten in place
};

// The signal comes inside the save, once the lock is held: the save is
// completed, and the program dies by the signal as soon as it is, saying
// that the stage was saved.
TEST(SaveSignals, ASignalDuringASaveIsTakenAfterItAndSaysSo) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const save_case cases[] = {
      {"'r', at the rename", old_stage, required_session, required_until_last, six_lines,
       "rename:when=1", SIGINT},
      {"'r', as the directory is flushed", old_stage, required_session, required_until_last,
       six_lines, "fsync:when=2", SIGTERM},
      {"'r' making the first stage, at its rename", std::nullopt, required_session,
       required_until_last, six_lines, "rename:when=1", SIGHUP},
      {"'r' rewriting a stage in place, as it is flushed", old_stage, required_session,
       required_until_last, six_lines, "fsync:when=1", SIGINT, true},
      {"'o', as the addition is flushed", six_lines, bonus_session, bonuses_until_last,
       six_lines + bonuses, "fsync:when=1", SIGTERM},
  };
  for (const save_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    if (c.old) dir.write_stage(*c.old);
    if (c.second_name) fs::create_hard_link(dir.work() / "stage_1_1", dir.work() / "other_name");
    program_run scratch;
    const fs::path trace_path = scratch.scratch("trace");
    launch_options how;
    how.wrapper = under_strace(
        trace_path,
        {"-qq", "-e", std::string("inject=") + c.call + ":signal=" + signal_name(c.signal_number)});
    live_program program(dir.work(), how);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send(c.input));
    program.close_input();
    int status = program.wait_end();
    EXPECT_TRUE(died_by(status, c.signal_number)) << status;
    EXPECT_EQ(program.err, interrupted_after_save);
    EXPECT_EQ(program.out, c.shown);
    EXPECT_EQ(dir.stage(), c.stage);
    EXPECT_EQ(dir.files(), c.second_name ? "other_name stage_1_1" : "stage_1_1")
        << "a temporary was left";
    // The signal was sent, and taken only once the save's last flush was done.
    const std::vector<trace_line> trace = read_trace(trace_path);
    const std::string name = signal_name(c.signal_number);
    auto taken = std::find_if(trace.begin(), trace.end(), [&](const trace_line& line) {
      return line.what == trace_line::kind::signal && line.name == name &&
             std::find(line.arguments.begin(), line.arguments.end(), "si_signo=" + name) !=
                 line.arguments.end();
    });
    ASSERT_NE(taken, trace.end()) << read_file(trace_path);
    auto last_flush = std::find_if(trace.rbegin(), trace.rend(), [](const trace_line& line) {
      return line.what == trace_line::kind::call && line.name == "fsync";
    });
    ASSERT_NE(last_flush, trace.rend()) << read_file(trace_path);
    EXPECT_GT(taken, last_flush.base() - 1) << read_file(trace_path);
  }
}

}  // namespace
