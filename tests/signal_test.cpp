// SIGINT, SIGTERM and SIGHUP: at a prompt inside a dialogue the program
// says the stage was left unchanged and dies by the signal; at the menu it
// just dies by it. Around a save: save_signal_test.cpp.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <vector>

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

// The signal, sent while the program waits at each prompt point, over a
// stage and with none.
void expect_interrupted_at_prompts(int signal_number) {
  for (const prompt_point& point : prompt_points) {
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
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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

// The traced program itself, strace's child.
pid_t traced_child(pid_t strace_pid) {
  std::ifstream children("/proc/" + std::to_string(strace_pid) + "/task/" +
                         std::to_string(strace_pid) + "/children");
  pid_t child = -1;
  for (int tries = 0; tries < 500 && !(children >> child); ++tries) {
    usleep(10000);
    children.clear();
    children.seekg(0);
  }
  return child;
}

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

}  // namespace
