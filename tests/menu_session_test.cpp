// The menu and the information screens, run as a whole program.

#include <gtest/gtest.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

// Each case pipes a string of menu choices into its own run and compares the whole output, the
// exit status and the files left; the later tests check that the screens keep a stage and how the
// announcements are laid out. A choice is one character, with blanks and line ends passed over, so
// "1?X x" is three refusals, each showing the menu once more, and then x.
struct menu_case {
  const char* name;
  const char* input;
  std::string out;
  int status;
};

TEST(MenuSession, PrintsBannerAndMenuAndLeavesOnX) {
  const menu_case cases[] = {
      {"x first", "x\n", start, 0},
      // A refused choice shows the menu again, not the banner.
      {"q then x", "q\nx\n", start + menu, 0},
      {"upper case R is no choice", "R\nx\n", start + menu, 0},
      {"several refused on one line", "1?X x", start + menu + menu + menu, 0},
      {"CR LF line ends", "q\r\nx\r\n", start + menu, 0},
      // Input ending at the menu is the user leaving: status 0 and one line end.
      {"no input", "", start + "\n", 0},
      {"input ends after a refused choice", "q\n", start + menu + "\n", 0},
      {"the screens, then x", "c\na\nx\n",
       start + changelog + start +
           "1: The Stage Creator may one day become a graphical, windowed program, once I have "
           "learnt the windowing interface of the platform\n\n" +
           second_announcement + start,
       0},
  };
  for (const menu_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.run(c.input);
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, c.status);
    EXPECT_EQ(program.files(), "") << "the menu and the screens write no file";
  }
}

TEST(MenuSession, ScreensLeaveAnExistingStageAlone) {
  program_run program;
  program.write_stage(six_lines);
  program.run("c a c x");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.stage(), six_lines);
}

TEST(MenuSession, AnnouncementsAreFourLinesBeforeTheBanner) {
  program_run program;
  program.run("a\nx\n");
  // Must stop the test on failure: the substr below throws when the output is shorter than start.
  ASSERT_EQ(program.out.substr(0, start.size()), start);
  std::string screen = program.out.substr(start.size());
  ASSERT_EQ(screen.substr(screen.size() - start.size()), start);
  screen.resize(screen.size() - start.size());
  // A search backwards from position 0 can match only there, so this tests the prefix.
  EXPECT_EQ(screen.rfind("1: ", 0), 0u);
  // Two line ends close the first announcement, leaving two for the second.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 4);
  EXPECT_NE(screen.find("\n\n"), std::string::npos);
  EXPECT_EQ(screen.substr(screen.find("\n\n") + 2), second_announcement);
}

}  // namespace
