// Menu choice 'o', run as a whole program.

#include <gtest/gtest.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;

// Each row gives a name, the answers after 'o', the stage before (nullptr for no file) and the
// exact stage expected after. Bonus text starts and ends with a line end while zone text has
// neither, which is why a second zone runs on from "700" and a bonus after a zone starts a new
// line. Refused answers are skipped: of "19 81 abc 50 29 91 40" only 50 and 40 are taken, and the
// second score may be below the first.
TEST(OptionalSession, AppendsBonusesOrOneZone) {
  // The rows hold pointers into this string, so it has to outlive the call.
  const std::string six = six_lines;
  expect_stages(
      'o',
      {
          {"shields", "y s 20 30", six.c_str(),
           "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n"
           "\nbonuses: shields, 20-30, 1-1\n"},
          {"all bonuses", "y b 80 90", six.c_str(),
           "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n"
           "\nbonuses: all, 80-90, 1-1\n"},
          {"bonus scores out of range are asked again", "y s 19 81 abc 50 29 91 40", "",
           "\nbonuses: shields, 50-40, 1-1\n"},
          {"gravity", "n y 1 500", "", "zones: gravity@ 500"},
          {"nebula", "n y 2 700", six.c_str(),
           "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n"
           "zones: nebula@ 700"},
          {"hueshift", "n y 3 2000", "", "zones: hueshift@ 2000"},
          {"plasma", "n y 4 900", "", "zones: plasma@ 900"},
          {"blackout", "n y 5 1200", "", "zones: blackout@ 1200"},
          {"zone start out of range is asked again", "n y 2 499 2001 1500", "",
           "zones: nebula@ 1500"},
          {"zone kinds that are no choice", "n y 0 6 g 3 600", "", "zones: hueshift@ 600"},
          {"a second zone continues the line", "n y 4 900", "zones: nebula@ 700",
           "zones: nebula@ 700zones: plasma@ 900"},
          {"bonuses after a zone end its line", "y s 20 30", "zones: nebula@ 700",
           "zones: nebula@ 700\nbonuses: shields, 20-30, 1-1\n"},
          {"nothing added to an existing stage", "n n", six.c_str(), six.c_str()},
          {"nothing added to a missing file leaves it empty", "n n", nullptr, ""},
          {"bonuses into a missing file", "y b 20 30", nullptr, "\nbonuses: all, 20-30, 1-1\n"},
      });
}

// Only the bonus path returns to the banner without the unfinished text; the next test covers the
// two paths that print it.
TEST(OptionalSession, BonusPathPrintsItsMessagesAndNoUnfinishedArea) {
  program_run program;
  program.write_stage(six_lines);
  program.run("o\ny\ns\n20\n30\nx\n");
  EXPECT_EQ(program.out, start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                             bonus_start_done + bonus_appear_prompt + bonus_appear_done + start);
}

TEST(OptionalSession, ZonePathEndsWithUnfinishedAreaRightBeforeTheBanner) {
  program_run program;
  program.run("o\nn\ny\n2\n700\nx\n");
  EXPECT_EQ(program.out, start + bonus_prompt + zone_prompt + zone_kind_prompt + zone_kind_done +
                             zone_start_prompt + zone_start_done + unfinished + start);
  // Runs again in the same directory, and the output expected is that of this run alone. Declining
  // both questions still ends with the unfinished text.
  program.run("o\nn\nn\nx\n");
  EXPECT_EQ(program.out, start + bonus_prompt + zone_prompt + unfinished + start);
}

}  // namespace
