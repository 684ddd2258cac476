// A stage file that cannot be opened or written: each dialogue tells it as
// the dialogue says, gives the reason on standard error and goes on to the
// menu.

#include <gtest/gtest.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

struct failure_case {
  const char* name;
  const char* input;  // the whole session
  std::string out;
  std::string err;
  int status;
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
    EXPECT_EQ(program.status, c.status);
  }
}

// Opening is refused: the questions are not asked, the menu comes back at
// once, and the session ends with status 1.
TEST(FailingDisk, StageThatIsADirectory) {
  expect_failures(
      [](const fs::path& stage) { fs::create_directory(stage); },
      {
          {"required values", "r\nx\n", start + create_failed + start, refused_directory, 1},
          {"optional values", "o\nx\n", start + append_failed + start, refused_directory, 1},
          {"speed edit, which has no console message", "e\n1\nx\n", start + edit_prompt + start,
           refused_directory, 1},
          {"speed edit going back opens nothing", "e\n0\nx\n", start + edit_prompt + start, "", 0},
      });
}

// A link to a device is no stage: refused before any question, and the link
// and the device are left alone.
TEST(FailingDisk, StageThatLinksToADevice) {
  SKIP_UNLESS_POSIX();
  for (const char* device : {"/dev/full", "/dev/null"}) {
    SCOPED_TRACE(device);
    program_run program;
    fs::create_symlink(device, program.work() / "stage_1_1");
    program.run("r\no\ne\n1\nx\n");
    EXPECT_EQ(program.out,
              start + create_failed + start + append_failed + start + edit_prompt + start);
    EXPECT_EQ(program.err, refused_device + refused_device + refused_device);
    EXPECT_EQ(program.status, 1);
    EXPECT_TRUE(fs::is_symlink(program.work() / "stage_1_1"));
    EXPECT_EQ(fs::read_symlink(program.work() / "stage_1_1"), device);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

}  // namespace
