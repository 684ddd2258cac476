// The program on a real (pseudo-)terminal, driven as a person would: each
// answer is typed only once its prompt has fully appeared. A prompt left in
// a buffer while the program waits shows up as a wait that runs out.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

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
// outlives the terminal, and its reads fail instead.
class terminal : public live_program {
 public:
  explicit terminal(const std::filesystem::path& dir, bool ignore_hangup = false)
      : live_program(dir, on_terminal(ignore_hangup)) {}

  // Waits until `text` has appeared after what earlier waits saw.
  bool wait_for(const std::string& text) { return live_program::wait_for(on_screen(text)); }

  // Types `keys` as a person would, ending the line with Enter.
  void type(const std::string& keys) { ASSERT_TRUE(send(keys + "\r")); }

 private:
  static launch_options on_terminal(bool ignore_hangup) {
    launch_options how;
    how.terminal = true;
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

}  // namespace
