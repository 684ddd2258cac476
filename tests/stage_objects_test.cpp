// Things other than a plain file where the stage goes: a FIFO, links that
// loop or lead nowhere, a directory that takes no new files, an immutable
// file, and a stage whose owner and permissions a replacement must keep.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

// 'r', 'o' and 'e' in one session, each refused at once.
const std::string all_three = "r\no\ne\n1\nx\n";
const std::string all_three_refused =
    start + create_failed + start + append_failed + start + edit_prompt + start;

const std::string edit_95 = "# orvane\n# stage 1-1\n\nspeed: 95";
const std::string all_highest =
    "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: random:2700\nobstacles: all, 80-90, 15\n";
const std::string required_failed_out =
    start + required_dialogue.substr(0, required_dialogue.size() - level_complete.size()) + start;

TEST(StageObjects, FifoIsRefusedWithoutBlocking) {
  SKIP_UNLESS_POSIX();
  program_run program;
  ASSERT_EQ(mkfifo((program.work() / "stage_1_1").c_str(), 0644), 0);
  program.run(all_three, 10);
  EXPECT_NE(program.status, program_run::timed_out) << "the program blocked on the FIFO";
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(program.out, all_three_refused);
  EXPECT_EQ(program.err, refused_device + refused_device + refused_device);
  EXPECT_TRUE(fs::is_fifo(program.work() / "stage_1_1"));
  EXPECT_EQ(program.files(), "stage_1_1");
}

// The stage is swapped for something else while the dialogue waits for its
// last answer: the save looks again, refuses it, and does not block on a
// FIFO. Or another program rewrites it in place with as many bytes, after
// the speed answer: 'r' still sees the change, by the stage's change time,
// replaces it and says so. The last answer is sent only after the swap,
// once the last prompt has been shown.
TEST(StageObjects, StageSwappedDuringTheDialogue) {
  SKIP_UNLESS_POSIX();
  const std::string replaced =
      "stage_1_1 had been changed by another program since this dialogue began; that change was "
      "replaced\n";
  struct swap_case {
    const char* name;
    bool (*make)(const fs::path&);  // puts the new object at the stage's path
    int status;
    std::string out;
    std::string err;
    bool (*still_there)(const fs::path&);
  } cases[] = {
      {"for a FIFO",
       [](const fs::path& p) { return fs::remove(p) && mkfifo(p.c_str(), 0644) == 0; }, 1,
       required_failed_out, not_saved + "Not a regular file\n",
       [](const fs::path& p) { return fs::is_fifo(p); }},
      {"for a directory",
       [](const fs::path& p) { return fs::remove(p) && fs::create_directory(p); }, 1,
       required_failed_out, not_saved + "Is a directory\n",
       [](const fs::path& p) { return fs::is_directory(p); }},
      {"for bytes as many as it had, in place",
       [](const fs::path& p) {
         std::string same = six_lines;
         same.replace(same.find("100"), 3, "120");
         const int fd = ::open(p.c_str(), O_WRONLY);
         const bool written = fd >= 0 && ::pwrite(fd, same.data(), same.size(), 0) ==
                                             static_cast<ssize_t>(same.size());
         return ::close(fd) == 0 && written && read_file(p) == same;
       },
       0, start + required_dialogue + start, replaced,
       [](const fs::path& p) { return read_file(p) == six_lines; }},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    dir.write_stage(six_lines);
    live_program program(dir.work());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send("r\n100\ni\n1500\n1\n20\n30\n"));
    ASSERT_TRUE(program.wait_for(generator_prompt));
    const fs::path stage = dir.work() / "stage_1_1";
    ASSERT_TRUE(c.make(stage));
    ASSERT_TRUE(program.send("4\nx\n"));
    program.close_input();
    int status = program.wait_end(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
        << status << ": a program that blocked on the FIFO does not end";
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_TRUE(c.still_there(stage));
    EXPECT_EQ(dir.files(), "stage_1_1");
  }
}

TEST(StageObjects, LinkLoopIsRefused) {
  SKIP_UNLESS_POSIX();
  program_run program;
  fs::create_symlink("loop", program.work() / "stage_1_1");
  fs::create_symlink("stage_1_1", program.work() / "loop");
  program.run(all_three);
  const std::string loop = cannot_open + "Too many levels of symbolic links\n";
  EXPECT_EQ(program.out, all_three_refused);
  EXPECT_EQ(program.err, loop + loop + loop);
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(fs::read_symlink(program.work() / "stage_1_1"), "loop");
  EXPECT_EQ(fs::read_symlink(program.work() / "loop"), "stage_1_1");
  EXPECT_EQ(program.files(), "loop stage_1_1");
}

// 'r' through a link to nothing is in the required session tests; the
// other two dialogues make the target the same way, and a link into a
// missing directory cannot be saved through at all.
TEST(StageObjects, DanglingLink) {
  SKIP_UNLESS_POSIX();
  const std::string no_dir_refused =
      cannot_open + "cannot create a file in 'no_dir': No such file or directory\n";
  struct dangling_case {
    const char* name;
    const char* target;
    std::string input;
    int status;
    std::string err;
    std::string files;
    std::optional<std::string> made;  // the target's bytes afterwards
  } cases[] = {
      {"bonuses make the target", "made_stage", bonus_session, 0, "", "made_stage stage_1_1",
       bonuses},
      {"a speed edit makes the target", "made_stage", "e\n1\n95\nx\n", 0, "",
       "made_stage stage_1_1", edit_95},
      {"abandoned bonuses make nothing", "made_stage", "o\ny\ns\n", 1, input_ended_no_stage,
       "stage_1_1", std::nullopt},
      {"a missing directory is refused", "no_dir/stage", all_three, 1,
       no_dir_refused + no_dir_refused + no_dir_refused, "stage_1_1", std::nullopt},
  };
  for (const dangling_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    fs::create_symlink(c.target, program.work() / "stage_1_1");
    program.run(c.input);
    EXPECT_EQ(program.status, c.status);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.files(), c.files);
    EXPECT_TRUE(fs::is_symlink(program.work() / "stage_1_1"));
    if (c.made) {
      EXPECT_EQ(read_file(program.work() / c.target), *c.made);
    }
  }
}

// A directory that takes no new files: making a stage is refused at the
// start, naming the directory; an existing stage is replaced by a rewrite in
// place, and adding to one needs no new file. A rewrite keeps the old stage
// in its record up to 2 KiB (2048 bytes); one byte more needs a copy beside
// the stage, which this directory cannot take: that stage is refused,
// unchanged. Root may write anywhere, so the program then runs as another
// user.
TEST(StageObjects, ReadOnlyDirectory) {
  SKIP_UNLESS_POSIX();
  struct read_only_case {
    const char* name;
    std::optional<std::string> old_stage;  // nothing: no stage before
    std::string input;
    std::string out;
    std::string err;
    std::optional<std::string> stage;
    int status;
    bool linked = false;  // the stage has a second name, "second"
  };
  bool as_root = geteuid() == 0;
  // Root's directory, where another user runs it; otherwise the test
  // user's own, made 0555.
  const std::string no_new_files =
      cannot_open + "cannot create a file in '.': Permission denied: " +
      (as_root ? "it is root's, group root's (mode 0755), and you are not in its group, which "
                 "may not make files in it either; its owner can run chmod g+w ., and an "
                 "administrator add you to group root\n"
               : "it is yours (mode 0555) and its owner may not make files in it; you can run "
                 "chmod u+w .\n");
  const std::size_t record_bound = 2048;
  const std::string at_bound = std::string(record_bound - 1, '#') + "\n";
  const std::string past_bound = std::string(record_bound, '#') + "\n";
  const std::string no_copy =
      not_saved +
      "the old stage is too large for its record, and its directory takes no new file for a "
      "copy\n";
  const read_only_case cases[] = {
      {"replacing rewrites in place", "old\n", six_line_answers + "x\n",
       start + required_dialogue + start, "", six_lines, 0},
      {"making is refused", std::nullopt, "r\nx\n", start + create_failed + start, no_new_files,
       std::nullopt, 1},
      {"adding to a missing file is refused", std::nullopt, "o\nx\n", start + append_failed + start,
       no_new_files, std::nullopt, 1},
      {"adding to an existing stage works", six_lines, bonus_session,
       start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt + bonus_start_done +
           bonus_appear_prompt + bonus_appear_done + start,
       "", six_lines + bonuses, 0},
      {"a hard-linked stage as large as a record keeps is rewritten", at_bound,
       six_line_answers + "x\n", start + required_dialogue + start, "", six_lines, 0, true},
      {"a hard-linked stage a byte larger is refused, unchanged", past_bound,
       six_line_answers + "x\n", required_failed_out, no_copy, past_bound, 1, true},
  };
  if (as_root) SKIP_UNLESS_SETPRIV();
  for (const read_only_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    if (c.old_stage) {
      program.write_stage(*c.old_stage);
      if (as_root) {
        ASSERT_EQ(chown((program.work() / "stage_1_1").c_str(), 1234, 1234), 0);
      }
      if (c.linked) fs::create_hard_link(program.work() / "stage_1_1", program.work() / "second");
    }
    // The working directory is root's and 0755: another user cannot add to it.
    if (as_root) {
      program.launch.wrapper = {"setpriv", "--reuid=1234", "--regid=1234", "--clear-groups"};
    } else {
      fs::permissions(program.work(), fs::perms(0555));
    }
    program.run(c.input);
    fs::permissions(program.work(), fs::perms(0755));
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.status, c.status);
    EXPECT_EQ(program.stage(), c.stage);
    EXPECT_EQ(program.files(), c.linked ? "second stage_1_1" : c.old_stage ? "stage_1_1" : "");
    if (c.linked) {
      EXPECT_EQ(read_file(program.work() / "second"), program.stage().value_or(""));
    }
  }
}

// Sets or clears the file attribute `letter` (chattr: 'i' immutable, 'a'
// append-only); false when the file system has none.
bool set_attribute(const fs::path& path, char letter, bool on) {
  return std::system(("chattr " + std::string(on ? "+" : "-") + letter + " '" + path.string() +
                      "' > /dev/null 2>&1")
                         .c_str()) == 0;
}

// An immutable stage cannot be written, even by root, and is refused before
// the first question, saying why; an append-only one is refused by 'r' alone,
// and added to. In an immutable directory no file can be made, but a stage
// can be rewritten in place or added to.
TEST(StageObjects, ImmutableStageOrDirectory) {
  SKIP_UNLESS_POSIX();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file immutable or append-only";
  const std::string immutable = cannot_open + "the stage may not be changed (immutable)\n";
  const std::string append_only = cannot_open + "the stage takes only additions (append-only)\n";
  struct immutable_case {
    const char* name;
    bool directory;  // the working directory is immutable, not the stage
    char attribute;
    int status;
    std::string input;
    std::string out;
    std::string err;
    std::string stage;
  } cases[] = {
      {"immutable stage", false, 'i', 1, all_three, all_three_refused,
       immutable + immutable + immutable, six_lines},
      {"append-only stage: 'r' refused, 'e' adds", false, 'a', 1, "r\ne\n1\n95\nx\n",
       start + create_failed + start + edit_prompt + speed_prompt + edit_done + start, append_only,
       six_lines + edit_95},
      {"immutable directory, replacing", true, 'i', 0, "r\n130\nr\n2700\n6\n80\n90\n15\nx\n",
       start + required_dialogue + start, "", all_highest},
      {"immutable directory, adding", true, 'i', 0, "e\n1\n95\nx\n",
       start + edit_prompt + speed_prompt + edit_done + start, "", six_lines + edit_95},
  };
  for (const immutable_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(six_lines);
    fs::path locked = c.directory ? program.work() : program.work() / "stage_1_1";
    if (!set_attribute(locked, c.attribute, true)) {
      GTEST_SKIP() << "chattr +" << c.attribute << " is not possible here";
    }
    program.run(c.input);
    EXPECT_TRUE(set_attribute(locked, c.attribute, false)) << "the temporary directory stays";
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.status, c.status);
    EXPECT_EQ(program.stage(), c.stage);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// Root's 'r' replaces another user's stage by a new file, which keeps the
// stage's owner, group and permissions, the set-group-ID bit too, which
// changing the owner would clear: a reader that held the old stage open
// from before the save still reads it whole.
TEST(StageObjects, ReplacementKeepsOwnerAndPermissions) {
  SKIP_UNLESS_POSIX();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the stage to another user";
  }
  struct owner_case {
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {{0600, 1234, 1234}, {0640, 1234, 5678}, {02660, 1234, 1234}, {0604, 0, 1234}};
  for (const owner_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner) + ":" +
                 std::to_string(c.group));
    program_run program;
    program.write_stage(long_stage);
    fs::path stage = program.work() / "stage_1_1";
    ASSERT_EQ(chown(stage.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(stage.c_str(), c.mode), 0);
    struct stat old_st {};
    ASSERT_EQ(stat(stage.c_str(), &old_st), 0);
    const int reader = ::open(stage.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    program.run(six_line_answers + "x\n");
    std::string held(long_stage.size() + 1, '\0');
    const ssize_t got = ::pread(reader, held.data(), held.size(), 0);
    ::close(reader);
    EXPECT_EQ(program.status, 0) << program.err;
    EXPECT_EQ(program.stage(), six_lines);
    EXPECT_EQ(held.substr(0, got < 0 ? 0 : static_cast<std::size_t>(got)), long_stage)
        << "the reader's stage was written over";
    struct stat st {};
    ASSERT_EQ(stat(stage.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_st.st_ino) << "the stage was rewritten in place, not replaced";
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

}  // namespace
