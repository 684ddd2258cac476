// SIGINT, SIGTERM and SIGHUP around a save: replacing, making, rewriting in
// place, adding to and editing a stage. While another program holds the
// lock, the wait for it can be interrupted: nothing is saved, the program
// says so and dies by the signal. Once the lock is held, a signal waits
// until the save is done; the program then says that the stage was saved,
// and dies by it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"
#include "tests/support/save_lock.h"
#include "tests/support/save_trace.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

using directory_lock = save_lock;

bool waits_for_a_lock(pid_t pid) { return waits_for_save_lock(pid); }

// SIGINT as strace names it.
const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGALRM: return "SIGALRM";
    default: return "?";
  }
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
      {"'r' over a stage", long_stage, required_session, required_until_last, SIGINT},
      {"'r' making the first stage", std::nullopt, required_session, required_until_last, SIGTERM},
      {"'o' adding bonuses", long_stage, bonus_session, bonuses_until_last, SIGHUP},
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
  std::string input;  // the whole dialogue and 'x'
  std::string shown;  // standard output until its last question
  std::string stage;  // what the save leaves
  const char* call;   // the system call the signal comes with, and which one of them
  int signal_number;
  bool second_name = false;  // the stage has another hard link, so it is rewritten in place
};

const std::string edited = six_lines + "# orvane\n# stage 1-1\n\nspeed: 95";

const save_case save_cases[] = {
    {"'r' while it waits for the lock: not saved", long_stage, required_session,
     required_until_last, long_stage, "fcntl:when=1", SIGINT},
    {"'r' as the new bytes are flushed", long_stage, required_session, required_until_last,
     six_lines, "fsync:when=1", SIGTERM},
    {"'r' at the rename, SIGINT", long_stage, required_session, required_until_last, six_lines,
     "rename:when=1", SIGINT},
    {"'r' at the rename, SIGTERM", long_stage, required_session, required_until_last, six_lines,
     "rename:when=1", SIGTERM},
    {"'r' making the first stage, at its rename", std::nullopt, required_session,
     required_until_last, six_lines, "rename:when=1", SIGHUP},
    {"'r' as the directory is flushed, SIGHUP", long_stage, required_session, required_until_last,
     six_lines, "fsync:when=2", SIGHUP},
    {"'r' as the directory is flushed, SIGTERM", long_stage, required_session, required_until_last,
     six_lines, "fsync:when=2", SIGTERM},
    {"'r' rewriting a stage in place, as it is flushed", long_stage, required_session,
     required_until_last, six_lines, "fsync:when=1", SIGINT, true},
    {"'r' rewriting a stage in place, SIGUSR1 as the copy is flushed", long_stage, required_session,
     required_until_last, six_lines, "fsync:when=1", SIGUSR1, true},
    {"'r' rewriting a stage in place, SIGALRM as the stage is flushed", long_stage,
     required_session, required_until_last, six_lines, "fsync:when=3", SIGALRM, true},
    {"'o' as the addition is flushed", six_lines, bonus_session, bonuses_until_last,
     six_lines + bonuses, "fsync:when=1", SIGTERM},
    {"'o' a zone making a missing stage, at its rename", std::nullopt, "o\nn\ny\n2\n700\nx\n",
     zone_until_last, "zones: nebula@ 700", "rename:when=1", SIGHUP},
    {"'e' a speed edit, as it is flushed", six_lines, "e\n1\n95\nx\n",
     start + edit_prompt + speed_prompt, edited, "fsync:when=1", SIGINT},
};

// The signal comes inside the save, sent by strace as the program makes the
// case's call. Once the lock is held, the save is completed, and the
// program dies by the signal as soon as it is, before it shows anything
// more, saying that the stage was saved; while the lock is waited for, the
// signal ends the program before the save begins.
TEST(SaveSignals, ASignalDuringASaveIsTakenAfterItAndSaysSo) {
  SKIP_UNLESS_STRACE();
  for (const save_case& c : save_cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    if (c.old) dir.write_stage(*c.old);
    if (c.second_name) fs::create_hard_link(dir.work() / "stage_1_1", dir.work() / second_name);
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
    const bool waited = std::string(c.call).rfind("fcntl", 0) == 0;
    EXPECT_EQ(program.err, waited ? interrupted_waiting : interrupted_after_save);
    EXPECT_EQ(program.out, c.shown);
    EXPECT_EQ(dir.stage(), c.stage);
    EXPECT_EQ(dir.files(), c.second_name ? "other_name stage_1_1" : "stage_1_1")
        << "a temporary was left";
    // The signal strace sent was taken only once the save's last flush was
    // done, or, while the lock was waited for, before any flush.
    const std::vector<trace_line> trace = read_trace(trace_path);
    auto taken = std::find_if(trace.begin(), trace.end(), [&](const trace_line& line) {
      const auto& fields = line.arguments;
      return line.what == trace_line::kind::signal && line.name == signal_name(c.signal_number) &&
             std::find(fields.begin(), fields.end(), "si_code=SI_KERNEL") != fields.end();
    });
    ASSERT_NE(taken, trace.end()) << read_file(trace_path);
    auto last_flush = std::find_if(trace.rbegin(), trace.rend(), [](const trace_line& line) {
      return act_of(line) == act::flush;
    });
    if (waited) {
      EXPECT_EQ(last_flush, trace.rend()) << read_file(trace_path);
      continue;
    }
    ASSERT_NE(last_flush, trace.rend()) << read_file(trace_path);
    EXPECT_GT(taken, last_flush.base() - 1) << read_file(trace_path);
  }
}

}  // namespace
