// A stage file that cannot be opened or written: each dialogue tells it as
// the dialogue says, gives the reason on standard error and goes on to the
// menu.

#include <gtest/gtest.h>

#include "tests/expected.h"
#include "tests/program_run.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

struct failure_case {
  const char* name;
  const char* input;  // the whole session
  std::string out;
  std::string err;
};

void expect_failures(void (*make_stage)(const fs::path&),
                     std::initializer_list<failure_case> cases) {
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    make_stage(program.work() / "stage_1_1");
    program.run(c.input);
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.status, 0);
  }
}

// Opening fails: the questions are not asked, and the menu comes back at once.
TEST(FailingDisk, StageThatIsADirectory) {
  const std::string reason = "stage_1_1: cannot open: " + directory_reason + "\n";
  expect_failures(
      [](const fs::path& stage) { fs::create_directory(stage); },
      {
          {"required values", "r\nx\n", start + create_failed + start, reason},
          {"optional values", "o\nx\n", start + append_failed + start, reason},
          {"speed edit, which has no console message", "e\n1\nx\n", start + edit_prompt + start,
           reason},
          {"speed edit going back opens nothing", "e\n0\nx\n", start + edit_prompt + start, ""},
      });
}

// Writing fails: the dialogue is shown as usual, then the reason.
TEST(FailingDisk, StageThatLinksToAFullDevice) {
  SKIP_UNLESS_POSIX();
  const char* reason = "stage_1_1: cannot write: No space left on device\n";
  expect_failures([](const fs::path& stage) { fs::create_symlink("/dev/full", stage); },
                  {
                      {"required values", "r\n100\ni\n1500\n1\n20\n30\n4\nx\n",
                       start + required_dialogue + start, reason},
                      {"optional values", "o\ny\ns\n20\n30\nx\n",
                       start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                           bonus_start_done + bonus_appear_prompt + bonus_appear_done + start,
                       reason},
                      {"speed edit", "e\n1\n95\nx\n",
                       start + edit_prompt + speed_prompt + edit_done + start, reason},
                      // Nothing to write: the empty append succeeds even on a full device.
                      {"optional values adding nothing", "o\nn\nn\nx\n",
                       start + bonus_prompt + zone_prompt + unfinished + start, ""},
                  });
}

TEST(FailingDisk, LinkToAFullDeviceStaysALink) {
  SKIP_UNLESS_POSIX();
  program_run program;
  fs::create_symlink("/dev/full", program.work() / "stage_1_1");
  program.run(six_line_answers + "x\n");
  EXPECT_TRUE(fs::is_symlink(program.work() / "stage_1_1"));
  EXPECT_EQ(fs::read_symlink(program.work() / "stage_1_1"), "/dev/full");
  EXPECT_EQ(program.files(), "stage_1_1");
}

}  // namespace
