// Signals around a save, run as whole programs: replacing, making,
// rewriting in place and adding to a stage.
// - While another program holds the stage's lock, the wait for it can be
//   interrupted: nothing is saved, the program says so and dies by the
//   signal; so does a Ctrl-C typed at the terminal.
// - Every signal that can be caught, sent by another process while the
//   save's flush is held up, or by a terminal as the flush is made, waits
//   until the save is done: the program then says the stage was saved and
//   dies by it, the faults' signals (SIGSEGV, SIGABRT, SIGBUS, SIGSYS,
//   SIGTRAP, SIGILL, SIGFPE) sent by another process among them;
//   SIGTSTP, SIGTTIN and SIGTTOU stop it only once the save is done, and it
//   goes on when continued. The same signals sent as the system sends a
//   fault of the program's own end it at once, mid-save, and the next run
//   finishes what the save left.
// - Ctrl-C during the put-back of a save cut short, at the start of a run,
//   ends that run at once, saying so; the next run puts the old stage back,
//   reading no more of the copy than its record gives.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"
#include "tests/support/save_cases.h"
#include "tests/support/save_trace.h"
#include "tests/support/stage_lock_holder.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// No core files in the test's directories from the signals that dump one.
void no_core_dumps() {
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
}

// The signal as strace names it; a real-time one counted from Linux's
// first (32), as strace counts them: SIGRTMIN is "SIGRT_2" with glibc.
std::string signal_name(int signal_number) {
  constexpr int first_real_time = 32;
  struct named {
    int number;
    const char* name;
  };
  static const named names[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},   {SIGUSR1, "SIGUSR1"},
      {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},
      {SIGTERM, "SIGTERM"},     {SIGXCPU, "SIGXCPU"}, {SIGSYS, "SIGSYS"},
      {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSTKFLT, "SIGSTKFLT"},
      {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
  };
  for (const named& n : names)
    if (n.number == signal_number) return n.name;
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX)
    return "SIGRT_" + std::to_string(signal_number - first_real_time);
  return "?";
}

bool stops(int signal_number) {
  return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Waits until `holds` is true, for a few seconds at the most.
template <typename Check>
bool eventually(Check holds) {
  for (int tries = 0; tries < 700; ++tries) {
    if (holds()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// -- A wait for the lock -----------------------------------------------------

struct wait_case {
  const char* name;
  std::optional<std::string> old;  // the stage the dialogue finds
  std::string input;               // all but its last answer, and that answer
  std::string last;
  std::string shown;
  int signal_number;
  // Another program makes the stage during the dialogue, and saves it.
  std::optional<std::string> made_meanwhile;
};

// Another program holds the lock when the save begins, a write lock on the
// stage itself. The signal ends the wait at once, the stage is as it was,
// and nothing is left beside it.
TEST(SaveSignals, AWaitForTheLockCanBeInterrupted) {
  no_core_dumps();
  const wait_case cases[] = {
      {"'r' over a stage", long_stage, six_line_answers.substr(0, six_line_answers.size() - 2),
       "4\nx\n", required_until_last, SIGINT, std::nullopt},
      {"'o' adding bonuses, SIGHUP", long_stage, "o\ny\ns\n20\n", "30\nx\n", bonuses_until_last,
       SIGHUP, std::nullopt},
      {"'r' over a stage, SIGQUIT", long_stage,
       six_line_answers.substr(0, six_line_answers.size() - 2), "4\nx\n", required_until_last,
       SIGQUIT, std::nullopt},
      {"'r' making the first stage, which another program made meanwhile and saves", std::nullopt,
       six_line_answers.substr(0, six_line_answers.size() - 2), "4\nx\n", required_until_last,
       SIGTERM, long_stage},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    const fs::path stage = dir.work() / "stage_1_1";
    if (c.old) dir.write_stage(*c.old);
    std::optional<stage_lock_holder> other;
    if (c.old) other.emplace(stage);
    live_program program(dir.work());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send(c.input));
    ASSERT_TRUE(program.wait_for(c.shown));
    if (c.made_meanwhile) {
      dir.write_stage(*c.made_meanwhile);
      other.emplace(stage);
    }
    ASSERT_TRUE(other->held());
    ASSERT_TRUE(program.send(c.last));
    // With no terminal to watch it, the wait tries the lock again and
    // again, and has said that it waits.
    ASSERT_TRUE(program.told(waiting_for(other->pid()), std::chrono::seconds(5)))
        << "the program never waited for the lock";
    ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
    const int status = program.wait_end(std::chrono::seconds(3));
    EXPECT_TRUE(died_by(status, c.signal_number)) << status;
    // It said what it waited for, once it had waited a while.
    EXPECT_EQ(program.err, waiting_for(other->pid()) + interrupted_waiting);
    EXPECT_EQ(program.out, c.shown);
    other->release();
    EXPECT_EQ(dir.stage(), c.old ? c.old : c.made_meanwhile);
    EXPECT_FALSE(has_record(stage));
    EXPECT_EQ(dir.files(), "stage_1_1") << "something was left beside the stage";
  }
}

// The same wait, ended by a Ctrl-C typed at the program's terminal.
TEST(SaveSignals, ACtrlCTypedDuringTheWaitEndsIt) {
  program_run dir;
  const fs::path stage = dir.work() / "stage_1_1";
  dir.write_stage(long_stage);
  stage_lock_holder other(stage);
  ASSERT_TRUE(other.held());
  launch_options how;
  how.terminal = true;
  live_program program(dir.work(), how);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send("o\ny\ns\n20\n30\n"));
  ASSERT_TRUE(eventually([&] { return blocked_on_a_lock(program.pid()); }))
      << "the program never waited for the lock";
  ASSERT_TRUE(program.send("\x03"));
  const int status = program.wait_end(std::chrono::seconds(3));
  EXPECT_TRUE(died_by(status, SIGINT)) << status;
  // The terminal shows standard error too, with its own line ends.
  std::string screen = program.out;
  screen.erase(std::remove(screen.begin(), screen.end(), '\r'), screen.end());
  const std::string waited = waiting_for(other.pid());
  EXPECT_NE(screen.find(waited), std::string::npos) << screen;
  EXPECT_NE(screen.find(waited + "^C\n" + interrupted_waiting), std::string::npos) << screen;
  other.release();
  EXPECT_EQ(dir.stage(), long_stage);
  EXPECT_EQ(dir.files(), "stage_1_1");
}

// -- A signal during a save --------------------------------------------------

// A save whose first flush strace holds up, and where it is.
struct held_save {
  const char* name;
  const char* session;
  const char* place;
};

const held_save held_saves[] = {
    {"replacing by rename", "Replacing", "Own"},
    {"rewriting in place", "Replacing", "OwnHardLinked"},
    {"adding", "AddingBonuses", "Own"},
    {"making the first stage", "Creating", "Own"},
};

// Every signal that can be caught and whose default ends or stops the
// program: the program's handler takes each.
std::vector<int> caught_signals() {
  std::vector<int> all = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE,
                          SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM,   SIGXCPU, SIGSYS, SIGTSTP,
                          SIGTTIN, SIGTTOU, SIGVTALRM, SIGPROF, SIGSTKFLT, SIGIO,   SIGPWR};
  for (int s = SIGRTMIN; s < SIGRTMAX; s += 5) all.push_back(s);
  all.push_back(SIGRTMAX);
  return all;
}

std::string field_of(const trace_line& line, const char* field) {
  for (const std::string& a : line.arguments)
    if (a.rfind(field, 0) == 0) return a.substr(std::strlen(field));
  return "";
}

class SignalDuringASave : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STRACE();
    no_core_dumps();
  }
};

// Sent with kill(2) by another process while the save's first flush is
// held up: taken once the save is done, with its note (none for a stop,
// which stops the program once the save is done, the lock let go).
TEST_P(SignalDuringASave, IsTakenOnceTheSaveIsDone) {
  const int signal_number = GetParam();
  const held_save& where = held_saves[static_cast<std::size_t>(signal_number) %
                                      (sizeof held_saves / sizeof held_saves[0])];
  SCOPED_TRACE(signal_name(signal_number) + ", " + where.name);
  const save_case c = case_of(where.session, where.place);
  program_run dir;
  prepare(dir.work(), c);
  const fs::path stage = dir.work() / "stage_1_1";
  const fs::path trace = dir.scratch("trace");
  launch_options how;
  how.wrapper = under_strace(
      trace, {"-e", "trace=%file,%desc,fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"});
  live_program program(dir.work(), how);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send(c.typed.input));
  program.close_input();
  const pid_t child = traced_child(program.pid());
  ASSERT_GT(child, 0);
  std::string seen;
  ASSERT_TRUE(eventually([&] { return held_inside(child, SYS_fsync, &seen); }))
      << "the save was never seen held in its flush; last seen in " << seen << "; "
      << read_file(trace);
  ASSERT_EQ(kill(child, signal_number), 0);

  const std::string name = signal_name(signal_number);
  int status = -1;
  if (stops(signal_number)) {
    // Stopped, as strace tells, once the save is done.
    ASSERT_TRUE(eventually([&] {
      return read_file(trace).find("--- stopped by " + name + " ---") != std::string::npos;
    })) << read_file(trace);
    EXPECT_EQ(dir.stage_bytes(), c.typed.new_stage) << "stopped before the save was done";
    EXPECT_FALSE(has_record(stage));
    {
      stage_lock_holder free(stage);
      EXPECT_TRUE(free.held()) << "stopped holding the stage's lock";
    }
    ASSERT_EQ(kill(child, SIGCONT), 0);
    status = program.wait_end(std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.out, c.typed.saved_out);
  } else {
    status = program.wait_end(std::chrono::seconds(5));
    EXPECT_TRUE(died_by(status, signal_number)) << status;
    EXPECT_EQ(program.err, interrupted_after_save);
  }
  EXPECT_EQ(dir.stage_bytes(), c.typed.new_stage);
  EXPECT_FALSE(has_record(stage));
  EXPECT_EQ(state_of(dir.work(), c).beside, std::vector<std::string>{}) << "left beside the stage";

  // In the trace: the signal came from the test while the save was still
  // to make calls, and was raised again by the program itself only after
  // the save's last flush.
  const std::vector<trace_line> lines = read_trace(trace);
  auto sent = std::find_if(lines.begin(), lines.end(), [&](const trace_line& l) {
    return l.what == trace_line::kind::signal && l.name == name &&
           field_of(l, "si_code=") == "SI_USER";
  });
  ASSERT_NE(sent, lines.end()) << read_file(trace);
  auto again = std::find_if(sent, lines.end(), [&](const trace_line& l) {
    return l.what == trace_line::kind::signal && l.name == name &&
           field_of(l, "si_code=") == "SI_TKILL";
  });
  ASSERT_NE(again, lines.end()) << read_file(trace);
  auto last_flush = std::find_if(lines.rbegin(), lines.rend(),
                                 [](const trace_line& l) { return act_of(l) == act::flush; });
  ASSERT_NE(last_flush, lines.rend());
  EXPECT_GT(again, last_flush.base() - 1) << "taken before the save's last flush";
  const bool calls_after = std::any_of(sent, again, [](const trace_line& l) {
    return l.what == trace_line::kind::call && act_of(l) != act::write;
  });
  EXPECT_TRUE(calls_after) << "the signal came after the save: " << read_file(trace);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringASave, testing::ValuesIn(caught_signals()),
                         [](const testing::TestParamInfo<int>& info) {
                           std::string name = signal_name(info.param);
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

// SIGINT, SIGTERM and SIGHUP as a terminal sends them (si_code SI_KERNEL:
// strace sends them so, as the save makes its first flush): each waits
// until the save is done, and the program then says the stage was saved
// and dies by it.
TEST(SaveSignals, ASignalDuringASaveIsTakenAfterItAndSaysSo) {
  SKIP_UNLESS_STRACE();
  no_core_dumps();
  for (const held_save& where : held_saves) {
    const save_case c = case_of(where.session, where.place);
    // The save's first flush, from a trace of the session.
    std::optional<save_call> flush;
    {
      program_run dir;
      prepare(dir.work(), c);
      dir.launch.wrapper = under_strace(dir.scratch("trace"), save_trace_options());
      dir.run(c.typed.input);
      const std::vector<save_call> calls = read_save_trace(dir.scratch("trace"));
      const save_span save = find_save(calls);
      for (std::size_t i = save.begin; i < save.end && !flush; ++i)
        if (calls[i].does == act::flush) flush = calls[i];
    }
    ASSERT_TRUE(flush.has_value()) << where.name << ": the save flushes nothing";
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(signal_name(signal_number) + ", " + where.name);
      program_run dir;
      prepare(dir.work(), c);
      const fs::path trace = dir.scratch("trace");
      dir.launch.wrapper =
          under_strace(trace, {"-e", "trace=%file,%desc,fsync", "-e",
                               "inject=" + flush->name + ":signal=" + signal_name(signal_number) +
                                   ":when=" + std::to_string(flush->ordinal)});
      dir.run(c.typed.input);
      EXPECT_EQ(dir.status, 128 + signal_number) << dir.err;
      EXPECT_EQ(dir.err, interrupted_after_save);
      EXPECT_EQ(dir.stage_bytes(), c.typed.new_stage);
      EXPECT_FALSE(has_record(dir.work() / "stage_1_1"));
      EXPECT_EQ(state_of(dir.work(), c).beside, std::vector<std::string>{});
      // Delivered as the terminal's, and taken again by the program itself
      // only after the save's last flush.
      const std::vector<trace_line> lines = read_trace(trace);
      const std::string name = signal_name(signal_number);
      auto sent = std::find_if(lines.begin(), lines.end(), [&](const trace_line& l) {
        return l.what == trace_line::kind::signal && l.name == name &&
               field_of(l, "si_code=") == "SI_KERNEL";
      });
      ASSERT_NE(sent, lines.end()) << read_file(trace);
      auto again = std::find_if(sent, lines.end(), [&](const trace_line& l) {
        return l.what == trace_line::kind::signal && l.name == name &&
               field_of(l, "si_code=") == "SI_TKILL";
      });
      ASSERT_NE(again, lines.end()) << read_file(trace);
      auto last_flush = std::find_if(lines.rbegin(), lines.rend(),
                                     [](const trace_line& l) { return act_of(l) == act::flush; });
      ASSERT_NE(last_flush, lines.rend());
      EXPECT_GT(again, last_flush.base() - 1) << read_file(trace);
    }
  }
}

// The faults' signals as the system sends them for what the program did
// (si_code SI_KERNEL, as strace sends them here) end the program at once,
// in the middle of its save, with no note: nothing the program does after
// its own fault can be trusted. The next run finishes what the save left:
// the stage is then the old one or the new one.
TEST(SaveSignals, AFaultOfTheProgramsOwnEndsItAtOnce) {
  SKIP_UNLESS_STRACE();
  no_core_dumps();
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    for (const held_save& where : held_saves) {
      SCOPED_TRACE(signal_name(signal_number) + ", " + where.name);
      const save_case c = case_of(where.session, where.place);
      program_run dir;
      prepare(dir.work(), c);
      const std::optional<identity> before = identity_of(dir.work() / "stage_1_1");
      dir.launch.wrapper = under_strace(
          dir.scratch("trace"), {"-e", "trace=%file,%desc,fsync", "-e",
                                 "inject=fsync:signal=" + signal_name(signal_number) + ":when=1"});
      dir.run(c.typed.input);
      EXPECT_EQ(dir.status, 128 + signal_number) << dir.err;
      EXPECT_EQ(dir.err, "") << "a note after the program's own fault";
      const std::vector<trace_line> lines = read_trace(dir.scratch("trace"));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().what, trace_line::kind::end);
      EXPECT_EQ(lines.back().name.rfind("killed by " + signal_name(signal_number), 0), 0u)
          << lines.back().line;
      // It died at the flush: no call of the save after it.
      auto fsync = std::find_if(lines.begin(), lines.end(),
                                [](const trace_line& l) { return l.name == "fsync"; });
      ASSERT_NE(fsync, lines.end());
      EXPECT_TRUE(std::none_of(fsync + 1, lines.end(), [](const trace_line& l) {
        return l.what == trace_line::kind::call;
      })) << read_file(dir.scratch("trace"));
      const next_report r = run_next(dir, c, writer::tester, before, true);
      EXPECT_NE(r.after, found::torn);
    }
  }
}

// -- Ctrl-C during a put-back ------------------------------------------------

// A rewrite through a copy of a large stage, killed as it cut the stage:
// the stage torn, its record naming the copy. The stage's identity before.
std::optional<identity> leave_a_torn_rewrite(program_run& dir, const save_case& c) {
  prepare(dir.work(), c);
  std::optional<identity> before = identity_of(dir.work() / "stage_1_1");
  dir.launch.wrapper =
      under_strace(dir.scratch("trace"),
                   {"-e", "trace=ftruncate", "-e", "inject=ftruncate:signal=SIGKILL:when=1"});
  dir.run(c.typed.input);
  EXPECT_EQ(dir.status, 128 + SIGKILL);
  EXPECT_EQ(found_in(c, dir.stage_bytes()), found::torn);
  EXPECT_TRUE(has_record(dir.work() / "stage_1_1"));
  dir.launch = launch_options{};
  return before;
}

// The bytes a run read from the copy, from its trace.
std::uint64_t read_from_the_copy(const fs::path& trace) {
  std::uint64_t bytes = 0;
  for (const save_call& call : read_save_trace(trace))
    if (call.does == act::read && call.on == file::copy && !call.result.empty() &&
        call.result[0] != '-')
      bytes += std::stoull(call.result);
  return bytes;
}

// Ctrl-C while the old stage is put back, at a run's start: the run ends at
// once with its note, and leaves the record and its copy; the next run puts
// the old stage back, reading no more of the copy than the old length its
// record gives, a few times over (to check it, to judge the stage, to put it
// back and to read it back).
TEST(SaveSignals, CtrlCDuringAPutBackEndsItAndTheNextRunFinishesIt) {
  SKIP_UNLESS_STRACE();
  save_case c = case_of("ReplacingALargeStage", "OwnHardLinked");
  const std::size_t large = std::size_t{8} << 20;
  c.typed.old_stage = long_stage + std::string(large, '#') + "\n";
  // The put-back's first read of the copy, right before its first write to
  // the stage, from a trace of one.
  std::optional<save_call> first_read;
  {
    program_run dir;
    leave_a_torn_rewrite(dir, c);
    dir.launch.wrapper = under_strace(dir.scratch("trace"), save_trace_options());
    dir.run("x\n");
    ASSERT_EQ(dir.stage_bytes(), *c.typed.old_stage) << dir.err;
    std::optional<save_call> last_read;
    for (const save_call& call : read_save_trace(dir.scratch("trace"))) {
      if (call.does == act::read && call.on == file::copy) last_read = call;
      if (call.does == act::write && call.on == file::stage) break;
    }
    first_read = last_read;
  }
  ASSERT_TRUE(first_read.has_value()) << "no read of the copy before the put-back's first write";
  program_run dir;
  const std::optional<identity> before = leave_a_torn_rewrite(dir, c);
  const fs::path trace = dir.scratch("trace");
  launch_options how;
  how.wrapper = under_strace(trace, {"-e", "trace=%file,%desc", "-e",
                                     "inject=" + first_read->name + ":delay_enter=1500000:when=" +
                                         std::to_string(first_read->ordinal)});
  live_program program(dir.work(), how);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send("x\n"));
  const pid_t child = traced_child(program.pid());
  ASSERT_GT(child, 0);
  std::string seen;
  ASSERT_TRUE(eventually([&] { return held_inside(child, SYS_pread64, &seen); }))
      << "no put-back was seen held; last seen in " << seen << "; " << read_file(trace);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child, SIGINT), 0);
  const int status = program.wait_end(std::chrono::seconds(5));
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(died_by(status, SIGINT)) << status;
  EXPECT_LT(ended - sent, std::chrono::seconds(2)) << "the put-back held Ctrl-C back";
  EXPECT_EQ(program.err,
            "Interrupted while the old stage_1_1 was put back after a save cut short; "
            "the next run puts it back.\n");
  EXPECT_TRUE(has_record(dir.work() / "stage_1_1"));
  EXPECT_EQ(found_in(c, dir.stage_bytes()), found::torn) << "the put-back was not cut short";
  const std::vector<std::string> names = dir.all_files();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return beside_kind(n) == file::copy; }),
            1)
      << "the copy went";

  dir.launch.wrapper = under_strace(trace, save_trace_options());
  dir.run("x\n");
  const std::vector<next_line> lines = next_run_lines(dir.err);
  ASSERT_EQ(lines.size(), 1u) << dir.err;
  EXPECT_EQ(lines[0].what, next_said::put_back) << dir.err;
  EXPECT_EQ(dir.stage_bytes(), *c.typed.old_stage);
  EXPECT_FALSE(has_record(dir.work() / "stage_1_1"));
  EXPECT_EQ(dir.files(), "other_name stage_1_1");
  EXPECT_EQ(identity_of(dir.work() / "stage_1_1"), before);
  const std::uint64_t read = read_from_the_copy(trace);
  EXPECT_GE(read, c.typed.old_stage->size());
  EXPECT_LE(read, 4 * c.typed.old_stage->size());
  std::cout << "the put-back of a " << c.typed.old_stage->size() << "-byte stage read " << read
            << " bytes of its copy\n";
}

// A copy that someone who may write it has grown to 3 GB (sparse) is not
// the copy its record names: the next run refuses it at once, reading none
// of it, and says the stage may be torn.
TEST(SaveSignals, ACopyGrownHugeIsRefusedAtOnce) {
  SKIP_UNLESS_STRACE();
  const save_case c = case_of("ReplacingALargeStage", "OwnHardLinked");
  program_run dir;
  leave_a_torn_rewrite(dir, c);
  for (const std::string& name : dir.all_files())
    if (beside_kind(name) == file::copy)
      fs::resize_file(dir.work() / name, std::uintmax_t{3} << 30);
  const fs::path trace = dir.scratch("trace");
  dir.launch.wrapper = under_strace(trace, save_trace_options());
  const auto start_time = std::chrono::steady_clock::now();
  dir.run("x\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(2));
  EXPECT_EQ(dir.status, 0);
  const std::vector<next_line> lines = next_run_lines(dir.err);
  ASSERT_EQ(lines.size(), 1u) << dir.err;
  EXPECT_EQ(lines[0].what, next_said::copy_unusable) << dir.err;
  EXPECT_EQ(read_from_the_copy(trace), 0u);
}

}  // namespace
