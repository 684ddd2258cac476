// The menu loop in memory: what each letter runs, and the exit status a
// session ends with.

#include "app/menu.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/expected.h"
#include "tests/support/memory_disk.h"
#include "tests/support/text_mode.h"

namespace {

using namespace expected;

struct session {
  std::string out, err;
  int status;
};

session run_menu(memory_disk& disk, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  console io{in, out, err};
  int status = main_menu(io, disk, disk);
  return {out.str(), err.str(), status};
}

// Each letter the menu offers runs its own action; what it does not offer
// shows the menu again.
TEST(Menu, EveryLetterItOffersRunsItsAction) {
  const std::pair<const char*, std::string> letters[] = {
      {"r", start + adding_header + speed_prompt + "\n"},
      {"o", start + bonus_prompt + "\n"},
      {"e", start + edit_prompt + "\n"},
      {"c", start + changelog + start + "\n"},
      {"a", start + "1: "},
      {"x", start},
      {"q", start + menu + "\n"},
  };
  for (const auto& [letter, shown] : letters) {
    SCOPED_TRACE(letter);
    memory_disk disk;
    session s = run_menu(disk, letter);
    EXPECT_EQ(s.out.substr(0, shown.size()), shown);
  }
}

struct status_case {
  const char* name;
  const char* input;
  bool stage_is_directory;  // every open of the stage is then refused
  int status;
};

TEST(Menu, EndsWithOneWhenASaveFailedOrInputEndedInADialogue) {
  const status_case cases[] = {
      {"every action saved", "r 100 i 1500 1 20 30 4 o n n e 0 c a x", false, 0},
      {"input ends at the menu", "c", false, 0},
      {"a refused save, then more actions", "r c x", true, 1},
      {"a refused save, then input ends at the menu", "o", true, 1},
      {"input ends in a dialogue", "r 100", false, 1},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    if (c.stage_is_directory) disk.put_directory("stage_1_1");
    session s = run_menu(disk, c.input);
    EXPECT_EQ(s.status, c.status);
  }
}

TEST(Menu, TheSessionGoesOnAfterAFailedSave) {
  memory_disk disk;
  disk.put_file("stage_1_1", six_lines);
  disk.fail("write_at", "No space left on device");
  session s = run_menu(disk, "r 130 r 2700 6 80 90 15 e 1 95 x");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "stage_1_1 was not saved and is unchanged: No space left on device\n");
  // The stage as it was, untouched by the failed 'r', and what 'e' added.
  EXPECT_EQ(disk.file("stage_1_1"), six_lines + in_text_mode("# orvane\n# stage 1-1\n\nspeed: 95"));
}

}  // namespace
