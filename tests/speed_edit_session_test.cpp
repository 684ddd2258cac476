// Menu choice 'e', run as a whole program.

#include <gtest/gtest.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

// The comparison is byte for byte, so the missing newline after the speed is part of what is
// expected.
const std::string edit_95 = "# orvane\n# stage 1-1\n\nspeed: 95";

struct edit_case {
  const char* name;
  const char* answers;    // after the 'e' at the menu, before the 'x'
  const char* old_stage;  // nullptr: no file before the run
  std::string out;        // after the first banner and menu
  // nullopt demands that no file exists after the run, which an empty file would not satisfy.
  std::optional<std::string> stage;
};

TEST(SpeedEditSession, AppendsAHeaderAndTheNewSpeed) {
  // The table holds pointers into this string, so it must outlive the loop below.
  const std::string six = six_lines;
  const edit_case cases[] = {
      {"0 goes back, touching nothing", "0", six.c_str(), edit_prompt + start, six},
      {"0 creates no file", "0", nullptr, edit_prompt + start, std::nullopt},
      {"2 and -1 are refused", "2 -1 0", nullptr, edit_prompt + edit_prompt + edit_prompt + start,
       std::nullopt},
      {"speed 95 after the six lines", "1 95", six.c_str(),
       edit_prompt + speed_prompt + edit_done + start, six + edit_95},
      {"59 and 131 are refused", "1 59 131 95", six.c_str(),
       edit_prompt + speed_prompt + speed_prompt + speed_prompt + edit_done + start, six + edit_95},
      {"speed 60 into a missing file", "1 60", nullptr,
       edit_prompt + speed_prompt + edit_done + start, "# orvane\n# stage 1-1\n\nspeed: 60"},
  };
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    if (c.old_stage) program.write_stage(c.old_stage);
    // Refused answers just use up input: "1 59 131 95" reaches the speed prompt three times, and
    // only 95 is saved.
    program.run(std::string("e\n") + c.answers + "\nx\n");
    // The leading start is the first menu; the one ending each case's out is the menu shown again
    // before 'x'.
    EXPECT_EQ(program.out, start + c.out);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), c.stage);
  }
}

}  // namespace
