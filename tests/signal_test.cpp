// Signals away from a save. At a prompt inside a dialogue, every signal
// that can be caught and ends the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT
// and the rest, the faults' signals sent by another process among them)
// makes the program say the stage was left unchanged and die by it; at the
// menu it just dies by it; a stop stops it, and it goes on when continued.
// The handler's own decision, in a process of the test's: a fault of the
// program's own ends it at once, even while a save holds signals, and one
// sent by another process waits for the save. Around a save:
// save_signal_test.cpp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "app/interruption.h"
#include "stage/save_guard.h"
#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"
#include "tests/support/strace_reader.h"

// These tests aim strace at the program's nth write(2); the sanitizers'
// runtime makes writes of its own, so there they would aim at the wrong one.
#ifdef STAGE_CREATOR_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers' own writes shift the count"
#else
#define SKIP_WHEN_SANITIZED() static_cast<void>(0)
#endif

namespace {

using namespace expected;

// A dialogue taken as far as one of its questions.
struct prompt_point {
  const char* name;
  std::string answers;
  std::string shown;  // standard output until the program waits there
};

const prompt_point prompt_points[] = {
    {"'r' at its first question", "r\n", start + adding_header + speed_prompt},
    {"'r' at the track length", "r\n130\nr\n",
     start + adding_header + speed_prompt + speed_done + track_prompt + track_done + length_prompt},
    {"'r' at its last question", "r\n100\ni\n1500\n1\n20\n30\n", required_until_last},
    {"'o' at the bonus start", "o\ny\nb\n",
     start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt},
    {"'o' at its last question, on the zone path", "o\nn\ny\n3\n", zone_until_last},
    {"'e' at the new speed", "e\n1\n", start + edit_prompt + speed_prompt},
};

// No core files in the test's directories from the signals that dump one.
void no_core_dumps() {
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
}

// The signal, sent while the program waits at each of the prompt points,
// over a stage and with none.
void expect_interrupted_at_prompts(int signal_number,
                                   const std::vector<prompt_point>& points = {
                                       std::begin(prompt_points), std::end(prompt_points)}) {
  no_core_dumps();
  for (const prompt_point& point : points) {
    for (bool had_stage : {true, false}) {
      SCOPED_TRACE(std::string(point.name) + (had_stage ? ", over a stage" : ", no stage file"));
      program_run dir;
      if (had_stage) dir.write_stage(long_stage);
      live_program program(dir.work());
      ASSERT_TRUE(program.started());
      ASSERT_TRUE(program.send(point.answers));
      ASSERT_TRUE(program.wait_for(point.shown));
      ASSERT_EQ(kill(program.pid(), signal_number), 0);
      int status = program.wait_end();
      EXPECT_TRUE(died_by(status, signal_number)) << status;
      EXPECT_EQ(program.err, had_stage ? interrupted : interrupted_no_stage);
      EXPECT_EQ(program.out, point.shown);
      EXPECT_EQ(dir.stage(), had_stage ? std::optional<std::string>(long_stage) : std::nullopt);
      EXPECT_EQ(dir.files(), had_stage ? "stage_1_1" : "") << "a temporary was left";
    }
  }
}

TEST(Signals, InterruptAtAPromptInsideADialogue) { expect_interrupted_at_prompts(SIGINT); }
TEST(Signals, TerminateAtAPromptInsideADialogue) { expect_interrupted_at_prompts(SIGTERM); }
TEST(Signals, HangUpAtAPromptInsideADialogue) { expect_interrupted_at_prompts(SIGHUP); }
TEST(Signals, QuitAtAPromptInsideADialogue) { expect_interrupted_at_prompts(SIGQUIT); }

// Every other signal that ends the program, the faults' signals among them,
// sent by another process: the first and the last prompt of 'r'.
TEST(Signals, EveryOtherSignalAtAPromptInsideADialogue) {
  const std::vector<prompt_point> points = {prompt_points[0], prompt_points[2]};
  for (int signal_number :
       {SIGUSR1, SIGUSR2, SIGALRM, SIGSEGV, SIGABRT, SIGBUS, SIGTRAP, SIGSYS, SIGILL, SIGFPE,
        SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    expect_interrupted_at_prompts(signal_number, points);
  }
}

// A stop at a prompt (^Z, or a background read or write) stops the
// program, which says nothing; continued, the dialogue goes on and saves.
TEST(Signals, AStopAtAPromptStopsTheProgramUntilItIsContinued) {
  for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    program_run dir;
    dir.write_stage(long_stage);
    live_program program(dir.work());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send("r\n100\n"));
    ASSERT_TRUE(program.wait_for(start + adding_header + speed_prompt + speed_done + track_prompt));
    ASSERT_EQ(kill(program.pid(), signal_number), 0);
    bool stopped = false;
    for (int tries = 0; tries < 500 && !stopped; ++tries) {
      std::ifstream status("/proc/" + std::to_string(program.pid()) + "/stat");
      std::string pid, command, state;
      status >> pid >> command >> state;
      stopped = state == "T";
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped) << "the program did not stop";
    EXPECT_EQ(dir.stage(), long_stage);
    ASSERT_EQ(kill(program.pid(), SIGCONT), 0);
    ASSERT_TRUE(program.send("i\n1500\n1\n20\n30\n4\nx\n"));
    program.close_input();
    const int status = program.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(dir.stage(), six_lines);
  }
}

// At the menu, before any dialogue and after dialogues that ended, the
// program dies by the signal and says nothing.
TEST(Signals, AtTheMenuTheProgramJustDies) {
  struct menu_case {
    const char* name;
    std::string answers;
    std::string shown;
    std::optional<std::string> stage;
  };
  const menu_case cases[] = {
      {"at start", "", start, std::nullopt},
      {"after a saved stage", six_line_answers, start + required_dialogue + start, six_lines},
      {"after the edit went back to the menu", "e\n0\n", start + edit_prompt + start, std::nullopt},
  };
  no_core_dumps();
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const menu_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal_number));
      program_run dir;
      live_program program(dir.work());
      ASSERT_TRUE(program.started());
      ASSERT_TRUE(program.send(c.answers));
      ASSERT_TRUE(program.wait_for(c.shown));
      ASSERT_EQ(kill(program.pid(), signal_number), 0);
      int status = program.wait_end();
      EXPECT_TRUE(died_by(status, signal_number)) << status;
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(program.out, c.shown);
      EXPECT_EQ(dir.stage(), c.stage);
      EXPECT_EQ(dir.files(), c.stage ? "stage_1_1" : "");
    }
  }
}

// Started under nohup, the program is not ended by a hang-up: the dialogue
// goes on and its stage is saved.
TEST(Signals, AHangUpIgnoredAtStartStaysIgnored) {
  program_run dir;
  launch_options how;
  how.ignored_signals = {SIGHUP};
  live_program program(dir.work(), how);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send("r\n130\nr\n"));
  ASSERT_TRUE(program.wait_for(start + adding_header + speed_prompt + speed_done + track_prompt +
                               track_done + length_prompt));
  ASSERT_EQ(kill(program.pid(), SIGHUP), 0);
  ASSERT_TRUE(program.send("500\n6\n80\n90\n15\nx\n"));
  program.close_input();
  int status = program.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.out, start + required_dialogue + start);
  EXPECT_EQ(dir.stage(),
            "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: random:500\nobstacles: all, 80-90, 15\n");
}

// The program run under strace, which sends a signal to it as it makes a
// given system call; the trace is kept in a directory of its own.
struct traced_run {
  program_run scratch;
  std::filesystem::path trace_path = scratch.work() / "trace";
  launch_options with(const std::string& inject) const {
    launch_options how;
    how.wrapper = under_strace(trace_path, {"-qq", "-e", inject});
    return how;
  }
};

// The handler holds the other signals back while it runs: a hang-up that
// comes while the note for a SIGTERM is being written must not run the
// handler again inside it (the note would be written twice, and the program
// would die by SIGHUP).
TEST(Signals, ASecondSignalWhileTheNoteIsWrittenIsHeldBack) {
  SKIP_UNLESS_STRACE();
  SKIP_WHEN_SANITIZED();
  program_run dir;
  traced_run traced;
  // The third write is the note: the menu and the first prompt each leave in one.
  live_program program(dir.work(), traced.with("inject=write:signal=SIGHUP:when=3"));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send("r\n"));
  ASSERT_TRUE(program.wait_for(start + adding_header + speed_prompt));
  pid_t child = traced_child(program.pid());
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = program.wait_end();
  EXPECT_TRUE(died_by(status, SIGTERM)) << status;
  EXPECT_EQ(program.err, interrupted_no_stage);
}

// The dialogue counts as running until its output is finished: input that
// ends inside a dialogue ends the output's last line, and a signal taken
// while that line end is written must still say that the stage was left
// unchanged.
TEST(Signals, ASignalAsTheInputEndsHalfWayStillSaysTheStageIsUnchanged) {
  SKIP_UNLESS_STRACE();
  SKIP_WHEN_SANITIZED();
  program_run dir;
  dir.write_stage(long_stage);
  traced_run traced;
  // The fourth write is the line end: the menu and two prompts go before it.
  live_program program(dir.work(), traced.with("inject=write:signal=SIGTERM:when=4"));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.send("r\n130\n"));
  program.close_input();
  int status = program.wait_end();
  EXPECT_TRUE(died_by(status, SIGTERM)) << status;
  EXPECT_EQ(program.out, start + adding_header + speed_prompt + speed_done + track_prompt + "\n");
  EXPECT_EQ(program.err, interrupted);
  EXPECT_EQ(dir.stage(), long_stage);
}

// -- The handler's decision --------------------------------------------------

// What the handler does with a signal, in a child process of the test's
// own that installs the program's handlers: a fault of its own (its
// abort(), a signal it raises, a bad access the system finds) ends it at
// once, even while a save holds signals back, with no note; the same
// signal sent by another process waits while a save holds signals, and is
// taken where the save ends. "went on" on standard error is written only
// where the process outlived a signal that should have ended it.
[[noreturn]] void went_on() {
  static const char text[] = "went on\n";
  static_cast<void>(!write(STDERR_FILENO, text, sizeof text - 1));
  _exit(0);
}

// A read of a mapped page past the end of its file, which the system
// answers with SIGBUS (BUS_ADRERR): a fault the program made itself.
void read_past_the_end_of_a_mapping() {
  char name[] = "/tmp/stage_creator_fault_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return;
  unlink(name);
  if (ftruncate(fd, 4096) != 0) return;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return;
  const volatile char* byte = static_cast<const volatile char*>(page);
  static_cast<void>(*byte);
}

// Sends `signal_number` from another process, and waits until it has.
void sent_by_another(int signal_number) {
  const pid_t me = getpid();
  const pid_t sender = fork();
  if (sender == 0) {
    kill(me, signal_number);
    _exit(0);
  }
  waitpid(sender, nullptr, 0);
}

class SignalHandler : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    no_core_dumps();
  }
};

TEST_F(SignalHandler, AFaultOfTheProgramsOwnEndsItAtOnceDuringASave) {
  struct fault {
    const char* name;
    int signal_number;
    void (*make)();
  } faults[] = {
      {"its own abort()", SIGABRT, [] { std::abort(); }},
      {"SIGSEGV it raises", SIGSEGV, [] { raise(SIGSEGV); }},
      {"SIGFPE it sends itself with kill(2)", SIGFPE, [] { kill(getpid(), SIGFPE); }},
      {"a read past the end of a mapped file", SIGBUS, read_past_the_end_of_a_mapping},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    EXPECT_EXIT(
        {
          install_interruption_handlers();
          save_guard guard;
          guard.hold();
          f.make();
          went_on();
        },
        testing::KilledBySignal(f.signal_number), "^$");
  }
}

TEST_F(SignalHandler, AFaultsSignalSentByAnotherWaitsForTheSave) {
  for (int signal_number : {SIGSEGV, SIGABRT, SIGBUS, SIGSYS, SIGTRAP, SIGILL, SIGFPE, SIGQUIT}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    // While a save holds signals: taken as the save ends, not before.
    EXPECT_EXIT(
        {
          install_interruption_handlers();
          {
            save_guard guard;
            guard.hold();
            sent_by_another(signal_number);
            static const char held[] = "held\n";
            static_cast<void>(!write(STDERR_FILENO, held, sizeof held - 1));
          }
          went_on();
        },
        testing::KilledBySignal(signal_number), "^held\n$");
    // With no save: at once.
    EXPECT_EXIT(
        {
          install_interruption_handlers();
          sent_by_another(signal_number);
          went_on();
        },
        testing::KilledBySignal(signal_number), "^$");
  }
}

}  // namespace
