// Standard input that is empty, closed or unreadable, and standard output
// that is closed or full: the program must end promptly, never print a
// prompt again without reading more, and still write the stage exactly.

#include <gtest/gtest.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::string::size_type at = 0; (at = text.find(part, at)) != std::string::npos;
       at += part.size())
    ++n;
  return n;
}

struct input_case {
  const char* name;
  const char* input;                     // standard input, unless it is elsewhere
  std::optional<redirection> elsewhere;  // standard input instead
  std::string out;
  const char* err;
  int status;
};

TEST(HostileStreams, InputThatEndsOrFailsIsMetOnce) {
  SKIP_UNLESS_POSIX();
  const input_case cases[] = {
      {"empty input at the menu", "", redirection::file("/dev/null"), start + "\n", "", 0},
      {"closed input at the menu", "", redirection::closed(), start + "\n", "", 0},
      {"a directory as input at the menu", "", redirection::file("."), start + "\n", "", 0},
      {"input ends at a numeric prompt", "r\n", std::nullopt,
       start + adding_header + speed_prompt + "\n", input_ended_no_stage.c_str(), 1},
      {"input ends right after a number", "r\n100\ni\n1500\n1", std::nullopt,
       start + adding_header + speed_prompt + speed_done + track_prompt + track_done +
           length_prompt + length_done + obstacle_prompt + obstacle_done + trail_prompt + "\n",
       input_ended_no_stage.c_str(), 1},
      {"input ends after a refused word", "r\nabc", std::nullopt,
       start + adding_header + speed_prompt + speed_prompt + "\n", input_ended_no_stage.c_str(), 1},
  };
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.launch.input = c.elsewhere;
    program.run(c.input, 5);
    EXPECT_EQ(program.status, c.status);
    EXPECT_LT(program.out.size(), 4096u) << "output must not grow without input";
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.stage(), std::nullopt);
  }
}

// Lost output does not stop the work: the answers are still taken and the
// stage saved; the loss is told once, at the end, with status 1.
TEST(HostileStreams, OutputThatIsClosedOrFull) {
  SKIP_UNLESS_POSIX();
  for (const lost_output& lost : lost_outputs) {
    SCOPED_TRACE(lost.name);
    program_run program;
    program.write_stage("zones: nebula@ 700");
    program.launch.output = lost.output;
    program.run(six_line_answers + "o\nn\ny\n4\n900\ne\n1\n95\nx\n", 5);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.err,
              std::string("stage_creator: cannot write standard output: ") + lost.reason + "\n");
    EXPECT_EQ(program.stage(), six_lines + "zones: plasma@ 900# orvane\n# stage 1-1\n\nspeed: 95");
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// Many refused answers cost one prompt each, and no more.
TEST(HostileStreams, EachRefusedAnswerCostsExactlyOnePrompt) {
  program_run program;
  std::string input(1000, 'q');
  program.run(input, 10);
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(count(program.out, menu), 1001);
  EXPECT_EQ(count(program.out, banner), 1);
}

}  // namespace
