// The program on a real (pseudo-)terminal, driven as a person would: each
// answer is typed only once its prompt has fully appeared. A prompt left in
// a buffer while the program waits shows up as a wait that runs out.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

// Text as the terminal shows it: each line end as CR LF.
std::string on_screen(const std::string& text) {
  std::string shown;
  for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

// The program on a new terminal, in `dir`. With `ignore_hangup` the program
// outlives the terminal, and its reads fail instead. Under `wrapper` where
// one is given.
class terminal : public live_program {
 public:
  explicit terminal(const std::filesystem::path& dir, bool ignore_hangup = false,
                    std::vector<std::string> wrapper = {})
      : live_program(dir, on_terminal(ignore_hangup, std::move(wrapper))) {}

  // Waits until `text` has appeared after what earlier waits saw.
  bool wait_for(const std::string& text) { return live_program::wait_for(on_screen(text)); }

  // Types `keys` as a person would, ending the line with Enter.
  void type(const std::string& keys) { ASSERT_TRUE(send(keys + "\r")); }

 private:
  static launch_options on_terminal(bool ignore_hangup, std::vector<std::string> wrapper) {
    launch_options how;
    how.terminal = true;
    how.wrapper = std::move(wrapper);
    if (ignore_hangup) how.ignored_signals = {SIGHUP};
    return how;
  }
};

TEST(Terminal, WholeRequiredDialogueWaitingForEachPrompt) {
  program_run program;
  terminal tty(program.work());
  ASSERT_TRUE(tty.started());
  const std::pair<std::string, std::string> steps[] = {
      {start, "r"},
      {adding_header + speed_prompt, "100"},
      {speed_done + track_prompt, "i"},
      {track_done + length_prompt, "1500"},
      {length_done + obstacle_prompt, "1"},
      {obstacle_done + trail_prompt, "20"},
      {trail_done + pass_prompt, "30"},
      {pass_done + generator_prompt, "4"},
      {generator_done + level_complete + start, "x"},
  };
  for (const auto& [prompt, answer] : steps) {
    ASSERT_TRUE(tty.wait_for(prompt));
    tty.type(answer);
    ASSERT_TRUE(tty.wait_for(answer + "\n")) << "the terminal echoes the answer";
  }
  int status = tty.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(program.stage(), six_lines);
}

struct interrupt_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> steps;  // prompt, answer
  std::string last_prompt;                                 // where Ctrl-C is pressed
};

TEST(Terminal, CtrlCHalfWayLeavesTheStageAsItWas) {
  const interrupt_case cases[] = {
      {"required values",
       {{start, "r"}, {speed_prompt, "130"}, {track_prompt, "r"}},
       length_prompt},
      {"optional values",
       {{start, "o"}, {bonus_prompt, "y"}, {bonus_kind_prompt, "b"}},
       bonus_start_prompt},
  };
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(six_lines);
    terminal tty(program.work());
    ASSERT_TRUE(tty.started());
    for (const auto& [prompt, answer] : c.steps) {
      ASSERT_TRUE(tty.wait_for(prompt));
      tty.type(answer);
    }
    ASSERT_TRUE(tty.wait_for(c.last_prompt));
    ASSERT_TRUE(tty.send("\x03"));  // the terminal's interrupt character
    // The terminal echoes ^C; the note starts on a line of its own below it.
    EXPECT_TRUE(tty.wait_for("^C\n" + interrupted)) << "the terminal shows standard error too";
    int status = tty.wait_end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(program.stage(), six_lines);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

TEST(Terminal, HangUpHalfWayEndsTheInput) {
  program_run program;
  program.write_stage(six_lines);
  terminal tty(program.work(), true);
  ASSERT_TRUE(tty.started());
  ASSERT_TRUE(tty.wait_for(start));
  tty.type("r");
  ASSERT_TRUE(tty.wait_for(speed_prompt));
  tty.close_input();  // the terminal hangs up
  int status = tty.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(program.stage(), six_lines);
}

// A Ctrl-D after some typing hands it over, and a second one is the end of
// input. The end is final, as with piped input that ends after a number:
// the number is taken and the next question asked, and there the dialogue
// ends, reading nothing more: a line typed next is not taken as an answer.
TEST(Terminal, CtrlDTwiceAfterANumberEndsTheInput) {
  program_run program;
  program.write_stage(six_lines);
  terminal tty(program.work());
  ASSERT_TRUE(tty.started());
  ASSERT_TRUE(tty.wait_for(start));
  tty.type("r");
  ASSERT_TRUE(tty.wait_for(adding_header + speed_prompt));
  ASSERT_TRUE(tty.send("100\x04"));  // the terminal's end-of-file character
  ASSERT_TRUE(tty.wait_for("100"));
  // The end, and at once a line meant for the shell, typed ahead.
  ASSERT_TRUE(tty.send("\x04o\r"));
  // Everything the terminal shows until the program has ended: the note's
  // whole line among it.
  int status = tty.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // The terminal echoes the line typed ahead as it takes it in, which may be
  // before or after the program's note, but never inside it: the note leaves
  // in one write. (The terminal turns its line end into CR LF apart from the
  // text, so only there can the echo come between the two.)
  const std::string note_text = input_ended.substr(0, input_ended.size() - 1);
  EXPECT_NE(tty.out.find(note_text), std::string::npos) << "the note was split:\n" << tty.out;
  // Without the echo, the screen is the dialogue's.
  std::string::size_type asked = tty.out.rfind(speed_prompt + "100");
  ASSERT_NE(asked, std::string::npos);
  std::string screen = tty.out.substr(asked);
  std::string::size_type echo = screen.find(on_screen("o\n"));
  if (echo != std::string::npos) screen.erase(echo, on_screen("o\n").size());
  EXPECT_EQ(screen,
            on_screen(speed_prompt + "100" + speed_done + track_prompt + "\n" + input_ended));
  EXPECT_EQ(program.stage(), six_lines);
  EXPECT_EQ(program.files(), "stage_1_1");
}

// Whether the process `pid` is stopped, within a few seconds.
bool stops(pid_t pid) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string number, command, state;
    status >> number >> command >> state;
    if (state == "T") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A shell with job control, as a user's is: the program is its foreground
// job, in a process group of its own, which a Ctrl-Z stops (a session's
// leader, as the program is on its own terminal, takes no stop from the
// terminal). Each time the job stops, the shell brings it back with fg.
const std::vector<std::string> job_control_shell = {
    "/bin/bash", "-c", "set -m; \"$@\"; while [ $? -eq 148 ]; do fg >/dev/null; done", "bash"};

// Stopped at a question and continued, the program shows the question
// again below what the shell wrote meanwhile, and the dialogue goes on as
// if nothing had come between: the answers typed next are taken.
TEST(Terminal, AQuestionIsShownAgainWhenTheProgramIsContinued) {
  struct resume_case {
    const char* name;
    std::vector<std::string> wrapper;
    std::function<void(terminal&)> stop_and_continue;
  };
  const resume_case cases[] = {
      {"Ctrl-Z, then fg, in a shell with job control", job_control_shell,
       [](terminal& tty) {
         ASSERT_TRUE(tty.send("\x1a"));  // the terminal's suspend character
         ASSERT_TRUE(tty.live_program::wait_for("Stopped"));
       }},
      {"SIGSTOP, then SIGCONT",
       {},
       [](terminal& tty) {
         ASSERT_EQ(kill(tty.pid(), SIGSTOP), 0);
         ASSERT_TRUE(stops(tty.pid()));
         ASSERT_EQ(kill(tty.pid(), SIGCONT), 0);
       }},
      // As the program leads the terminal's session here, the stop itself
      // does not happen; the stop's handler runs, and the continue comes
      // once it has had time to.
      {"SIGTSTP, then SIGCONT, sent by another program",
       {},
       [](terminal& tty) {
         ASSERT_EQ(kill(tty.pid(), SIGTSTP), 0);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         ASSERT_EQ(kill(tty.pid(), SIGCONT), 0);
       }},
  };
  for (const resume_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrapper.empty() && access(c.wrapper[0].c_str(), X_OK) != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no " << c.wrapper[0] << "\n";
      continue;
    }
    program_run program;
    terminal tty(program.work(), false, c.wrapper);
    ASSERT_TRUE(tty.started());
    ASSERT_TRUE(tty.wait_for(start));
    tty.type("r");
    ASSERT_TRUE(tty.wait_for(speed_prompt));
    tty.type("100");
    ASSERT_TRUE(tty.wait_for(speed_done + track_prompt));
    c.stop_and_continue(tty);
    ASSERT_TRUE(tty.wait_for(track_prompt)) << "the question was not shown again";
    for (const char* answer : {"i", "1500", "1", "20", "30", "4", "x"}) tty.type(answer);
    int status = tty.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tty.out;
    EXPECT_EQ(program.stage(), six_lines);
    // Shown twice: once asked, once continued.
    const std::string shown = on_screen(track_prompt);
    std::string::size_type first = tty.out.find(shown);
    ASSERT_NE(first, std::string::npos);
    std::string::size_type second = tty.out.find(shown, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(tty.out.find(shown, second + 1), std::string::npos) << tty.out;
  }
}

}  // namespace
