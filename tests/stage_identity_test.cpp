// A saved stage keeps what makes it the same file to the people who share
// it: its owner, group, mode, ACLs, extended attributes and hard links, and
// the system's rule on links in shared directories. Each case runs the
// program as the user it is about, in a directory set up as a team, an
// administrator or a container would have it, and then a save that the
// directory, a mount or a lock makes unusual.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"
#include "tests/support/save_lock.h"
#include "tests/support/save_trace.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

// The users and the group of a team.
constexpr uid_t owner = 1234;      // who made the stage
constexpr uid_t colleague = 1235;  // who saves over it
constexpr uid_t outsider = 1236;   // named in an ACL
constexpr gid_t team = 2000;

// Longer than the stage that replaces it: a rewrite in place must cut it.
const std::string old_stage =
    "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: out:2700\nobstacles: all, 80-90, 15\n"
    "\nbonuses: shields, 40-50, 1-1\n";

const std::string edit_95 = "# orvane\n# stage 1-1\n\nspeed: 95";

// A dialogue that saves, what it shows, and the stage it leaves.
struct session {
  const char* name;
  std::string input;  // ending in "x\n"
  std::string out;
  std::string (*stage_after)(const std::string& old);
};

const session replacing = {"'r'", six_line_answers + "x\n", start + required_dialogue + start,
                           [](const std::string&) { return six_lines; }};
const session adding = {"'o'", "o\ny\ns\n20\n30\nx\n",
                        start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                            bonus_start_done + bonus_appear_prompt + bonus_appear_done + start,
                        [](const std::string& old) { return old + bonuses; }};
const session editing = {"'e'", "e\n1\n95\nx\n",
                         start + edit_prompt + speed_prompt + edit_done + start,
                         [](const std::string& old) { return old + edit_95; }};

// Whether `command` runs and succeeds here: a tool's version, say.
bool works(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Most cases hand files to other users and run the program as them.
#define SKIP_UNLESS_ROOT_WITH_SETPRIV()                                            \
  do {                                                                             \
    SKIP_UNLESS_POSIX();                                                           \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users"; \
    SKIP_UNLESS_SETPRIV();                                                         \
  } while (false)

// The words that run a program as `uid` with group `gid`, the
// supplementary groups `groups` (comma-separated; none when empty) and no
// capabilities.
std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::string& groups = "") {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          groups.empty() ? "--clear-groups" : "--groups=" + groups, "--inh-caps=-all"};
}

// Words as one shell command; none of them needs quoting.
std::string command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

void give(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  if (!fs::is_symlink(path)) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// The stage keeps its inode, owner, group and mode.
void expect_same_file(const struct stat& before, const fs::path& path) {
  struct stat after = status_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the stage was replaced by another file";
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

// Runs `s` over a stage holding `old` and checks that it saved, having told
// `told` on standard error.
void expect_saved(program_run& program, const session& s, const std::string& old,
                  const fs::path& stage, const std::string& told = "") {
  program.run(s.input);
  EXPECT_EQ(program.err, told);
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.out, s.out);
  EXPECT_EQ(read_file(stage), s.stage_after(old));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets a value under /proc/sys for the test and puts the old one back.
class kernel_setting {
 public:
  kernel_setting(fs::path path, const std::string& value)
      : path_(std::move(path)), old_(read_file(path_)) {
    if (old_.empty()) return;
    std::ofstream(path_) << value << '\n';
    set_ = read_file(path_) == value + "\n";
  }
  ~kernel_setting() {
    if (!old_.empty()) std::ofstream(path_) << old_;
  }
  kernel_setting(const kernel_setting&) = delete;
  kernel_setting& operator=(const kernel_setting&) = delete;
  bool set() const { return set_; }

 private:
  fs::path path_;
  std::string old_;
  bool set_ = false;
};

// Another user's link to the victim's file in a sticky world-writable
// directory. The kernel refuses to follow it for the victim, so the program
// must too, before the first question, and leave the victim's file alone.
TEST(StageIdentity, ALinkTheKernelWouldNotFollowIsRefused) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  kernel_setting protect("/proc/sys/fs/protected_symlinks", "1");
  if (!protect.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set to 1 here";
  for (mode_t mode : {0644, 0666}) {
    SCOPED_TRACE("the victim's file " + std::to_string(mode));
    program_run program;
    fs::path home = program.scratch("victim");
    fs::create_directory(home);
    give(home, colleague, colleague, 0755);
    fs::path notes = home / "notes.txt";
    const std::string notes_text = "the victim's own notes\n";
    write_file(notes, notes_text);
    give(notes, colleague, colleague, mode);
    struct stat before = status_of(notes);
    give(program.work(), 0, 0, 01777);
    fs::path link = program.work() / "stage_1_1";
    fs::create_symlink(notes, link);
    give(link, owner, owner, 0);
    // The fixture holds: the victim's own shell is refused too.
    ASSERT_NE(std::system((command_line(as_user(colleague, colleague)) + " sh -c 'echo x >> \"" +
                           link.string() + "\"' 2> /dev/null")
                              .c_str()),
              0)
        << "the kernel followed the link";

    program.launch.wrapper = as_user(colleague, colleague);
    program.run("r\no\nx\n");
    EXPECT_EQ(program.out, start + create_failed + start + append_failed + start);
    std::vector<std::string> refusals = lines_of(program.err);
    EXPECT_EQ(refusals.size(), 2u) << program.err;
    for (const std::string& line : refusals) {
      EXPECT_EQ(line.rfind(cannot_open, 0), 0u) << line;
      EXPECT_NE(line.find("link"), std::string::npos) << line;
      EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
    }
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(read_file(notes), notes_text);
    expect_same_file(before, notes);
    EXPECT_EQ(fs::read_symlink(link), notes);
    EXPECT_EQ(program.files(), "stage_1_1");
    std::vector<std::string> in_home;
    for (const fs::directory_entry& entry : fs::directory_iterator(home))
      in_home.push_back(entry.path().filename().string());
    EXPECT_EQ(in_home, std::vector<std::string>{"notes.txt"});
  }
}

// A team shares a directory: a member's 'r' over a colleague's stage keeps
// it the colleague's and the team's, so the colleague can go on adding to it.
TEST(StageIdentity, ASharedStageStaysTheTeams) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  struct team_case {
    const char* name;
    mode_t directory_mode;
  } cases[] = {{"set-group-ID directory", 02775}, {"plain group directory", 0775}};
  for (const team_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    give(program.work(), 0, team, c.directory_mode);
    fs::path stage = program.work() / "stage_1_1";
    write_file(stage, old_stage);
    give(stage, owner, team, 0664);
    struct stat before = status_of(stage);

    program.launch.wrapper = as_user(colleague, colleague, std::to_string(team));
    expect_saved(program, replacing, old_stage, stage);
    expect_same_file(before, stage);
    EXPECT_EQ(program.files(), "stage_1_1");

    program.launch.wrapper = as_user(owner, owner, std::to_string(team));
    expect_saved(program, adding, six_lines, stage);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

std::optional<std::string> attribute(const fs::path& path, const char* name) {
  char value[4096];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// An ACL and a user attribute survive 'r', whether root saves or the owner
// does in a directory of their own.
TEST(StageIdentity, ACLsAndExtendedAttributesAreKept) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!works("setfacl --version") || !works("setfattr --version"))
    GTEST_SKIP() << "needs setfacl and setfattr (acl, attr)";
  struct saver_case {
    const char* name;
    bool as_owner;
  } cases[] = {{"as root", false}, {"as the owner", true}};
  for (const saver_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    fs::path stage = program.work() / "stage_1_1";
    write_file(stage, old_stage);
    give(stage, owner, owner, 0640);
    const std::string quoted = "'" + stage.string() + "'";
    if (std::system(("setfacl -m u:" + std::to_string(outsider) + ":rw " + quoted +
                     " && setfattr -n user.note -v x " + quoted)
                        .c_str()) != 0)
      GTEST_SKIP() << "this file system takes no ACLs or user attributes";
    std::optional<std::string> acl = attribute(stage, "system.posix_acl_access");
    ASSERT_TRUE(acl.has_value());
    struct stat before = status_of(stage);
    if (c.as_owner) {
      give(program.work(), owner, owner, 0755);
      program.launch.wrapper = as_user(owner, owner);
    }
    expect_saved(program, replacing, old_stage, stage);
    EXPECT_EQ(attribute(stage, "system.posix_acl_access"), acl) << "the ACL was dropped";
    EXPECT_EQ(attribute(stage, "user.note"), "x") << "the attribute was dropped";
    struct stat after = status_of(stage);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// A stage with a second name: 'r' rewrites the one file both names share.
TEST(StageIdentity, AHardLinkSeesTheNewStage) {
  SKIP_UNLESS_POSIX();
  program_run program;
  fs::path stage = program.work() / "stage_1_1", other = program.work() / "other_name";
  write_file(stage, old_stage);
  fs::create_hard_link(stage, other);
  struct stat before = status_of(stage);
  expect_saved(program, replacing, old_stage, stage);
  EXPECT_EQ(read_file(other), six_lines);
  expect_same_file(before, stage);
  EXPECT_EQ(status_of(other).st_ino, before.st_ino);
  EXPECT_EQ(status_of(stage).st_nlink, 2u);
  EXPECT_EQ(program.files(), "other_name stage_1_1");
}

// Directories that refuse the program something, though the stage itself
// may be written: a directory that takes no new names and a sticky one
// where the stage is another user's leave no temporary a way to take the
// stage's place, so 'r' rewrites the stage itself; one that cannot be read
// cannot be opened to lock or flush, which must not stop a save. Each
// saves, keeps the stage's owner and mode, and leaves nothing beside it.
// The program runs as `saver`.
TEST(StageIdentity, DirectoriesThatRefuseSomethingStillSave) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  struct directory_case {
    const char* name;
    mode_t stage_mode;      // the stage is the owner's
    mode_t directory_mode;  // the working directory is root's
    uid_t saver;
    bool in_place;  // 'r' must rewrite the very same file
    std::vector<const session*> sessions;
  } cases[] = {
      {"takes no new names (0555)", 0644, 0555, owner, true, {&replacing}},
      {"cannot be read (0333)", 0644, 0333, owner, false, {&adding, &editing, &replacing}},
      {"sticky, another user's writable stage",
       0666,
       01777,
       colleague,
       true,
       {&replacing, &adding}},
  };
  for (const directory_case& c : cases) {
    for (const session* s : c.sessions) {
      SCOPED_TRACE(std::string(c.name) + ", " + s->name);
      program_run program;
      fs::path stage = program.work() / "stage_1_1";
      write_file(stage, old_stage);
      give(stage, owner, owner, c.stage_mode);
      struct stat before = status_of(stage);
      give(program.work(), 0, 0, c.directory_mode);
      program.launch.wrapper = as_user(c.saver, c.saver);
      expect_saved(program, *s, old_stage, stage);
      struct stat after = status_of(stage);
      if (c.in_place || s != &replacing) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the stage was replaced by another file";
      }
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      EXPECT_EQ(program.files(), "stage_1_1");
      give(program.work(), 0, 0, 0755);
    }
  }
}

// An append-only directory takes new names but lets none go: a temporary
// could never be renamed or removed, so 'r' rewrites the stage and makes
// none.
TEST(StageIdentity, AnAppendOnlyDirectoryGetsNoTemporary) {
  SKIP_UNLESS_POSIX();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a directory append-only";
  program_run program;
  fs::path stage = program.work() / "stage_1_1";
  write_file(stage, old_stage);
  struct stat before = status_of(stage);
  const std::string dir = "'" + program.work().string() + "'";
  if (std::system(("chattr +a " + dir + " 2> /dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +a is not possible here";
  expect_saved(program, replacing, old_stage, stage);
  EXPECT_EQ(std::system(("chattr -a " + dir).c_str()), 0) << "the test directory stays behind";
  expect_same_file(before, stage);
  EXPECT_EQ(program.files(), "stage_1_1");
}

// Another file mounted over a path, for as long as it lives.
class bind_mount {
 public:
  bind_mount(const fs::path& from, fs::path over) : over_(std::move(over)) {
    mounted_ = ::mount(from.c_str(), over_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~bind_mount() { unmount(); }
  bind_mount(const bind_mount&) = delete;
  bind_mount& operator=(const bind_mount&) = delete;
  bool mounted() const { return mounted_; }
  bool unmount() {
    if (mounted_ && ::umount(over_.c_str()) == 0) mounted_ = false;
    return !mounted_;
  }

 private:
  fs::path over_;
  bool mounted_ = false;
};

// How containers share one file: another file mounted over stage_1_1. No
// rename may replace a mount point; 'r' writes into the mounted file.
TEST(StageIdentity, AFileMountedOverTheStageIsRewritten) {
  SKIP_UNLESS_POSIX();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  program_run program;
  fs::path stage = program.work() / "stage_1_1", shared = program.scratch("shared_stage");
  const std::string under = "the file under the mount\n";
  write_file(stage, under);
  write_file(shared, old_stage);
  bind_mount mount(shared, stage);
  if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
  struct stat before = status_of(stage);
  expect_saved(program, replacing, old_stage, stage);
  expect_same_file(before, stage);
  EXPECT_EQ(program.files(), "stage_1_1");
  ASSERT_TRUE(mount.unmount());
  EXPECT_EQ(read_file(shared), six_lines);
  EXPECT_EQ(read_file(stage), under);
}

// A link to a file whose name is too long to make a temporary's name of
// (".name.XXXXXX" would pass the system's limit of 255 bytes).
TEST(StageIdentity, ATargetNameTooLongForATemporaryIsRewritten) {
  SKIP_UNLESS_POSIX();
  program_run program;
  const std::string name(250, 't');
  fs::path target = program.work() / name;
  write_file(target, old_stage);
  fs::create_symlink(name, program.work() / "stage_1_1");
  struct stat before = status_of(target);
  expect_saved(program, replacing, old_stage, target);
  expect_same_file(before, target);
  EXPECT_EQ(fs::read_symlink(program.work() / "stage_1_1"), name);
  EXPECT_EQ(program.files(), "stage_1_1 " + name);
}

// The words that run the program under strace with `options`, its trace
// in the scratch file "trace".
std::vector<std::string> traced(const program_run& program,
                                const std::vector<std::string>& options) {
  return under_strace(program.scratch("trace"), options);
}

// Under umask 0 the new stage is made with no name and the stage's mode
// (or a new file's), and is named only once it is written, flushed and has
// all the stage is: no name of the save's ever shows a file with other
// rights, and none is made by open(O_CREAT) at all.
TEST(StageIdentity, TheNewStageIsMadeUnnamedWithTheStagesMode) {
  SKIP_UNLESS_POSIX();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  struct mode_case {
    const char* name;
    bool had_stage;
    const char* mode;  // as strace writes it
  } cases[] = {{"over a 0640 stage", true, "0640"}, {"no stage yet", false, "0666"}};
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    fs::path stage = program.work() / "stage_1_1";
    if (c.had_stage) {
      write_file(stage, old_stage);
      ASSERT_EQ(::chmod(stage.c_str(), 0640), 0);
    }
    program.launch.wrapper = {"sh", "-c", "umask 0 && exec \"$@\"", "umask_0"};
    for (std::string& word : traced(program, {"-qq", "-e", "trace=%file,%desc"}))
      program.launch.wrapper.push_back(word);
    expect_saved(program, replacing, old_stage, stage);
    EXPECT_EQ(status_of(stage).st_mode & 07777, std::stoul(c.mode, nullptr, 8));

    std::vector<trace_line> calls = read_calls(program.scratch("trace"));
    auto made = std::find_if(calls.begin(), calls.end(), [](const trace_line& call) {
      return call.name == "openat" && call.line.find("O_TMPFILE") != std::string::npos;
    });
    ASSERT_NE(made, calls.end()) << "no new stage was made";
    EXPECT_EQ(made->arguments.back(), c.mode) << made->line;
    const std::string fd = made->result;
    ASSERT_FALSE(fd.empty() || fd[0] == '-') << made->line;
    bool flushed = false, named = false;
    for (auto call = made + 1; call != calls.end() && !named; ++call) {
      const std::vector<std::string>& a = call->arguments;
      if (call->name == "fsync" && !a.empty() && a[0] == fd) flushed = true;
      if (call->name == "fchmod" && !a.empty() && a[0] == fd) {
        EXPECT_EQ(a.back(), c.mode) << "given other rights: " << call->line;
      }
      // Named through its own descriptor, or through /proc where the
      // system refuses that.
      const bool through_itself = a.size() > 1 && a[0] == fd && a[1] == "\"\"";
      if (call->name == "linkat" &&
          (through_itself || (a.size() > 1 && a[1] == "\"/proc/self/fd/" + fd + "\""))) {
        named = true;
        EXPECT_TRUE(flushed) << "named before it was flushed: " << call->line;
      }
    }
    EXPECT_TRUE(named) << "the new file was never named";
    for (const trace_line& call : calls) {
      EXPECT_FALSE(call.line.find("O_CREAT") != std::string::npos &&
                   call.line.find("stage_1_1") != std::string::npos)
          << "a name of the save's made by open: " << call.line;
    }
  }
}

// A file system that gives no lock (some network ones), or a lock call that
// fails: saves cannot take turns there, so none goes on: the stage is
// unchanged, and the user is told why. Where only the run's first lock
// fails (the start's, to clear a save's leftover beside the stage), the
// leftover waits for the next run, and the save takes its own lock and
// saves. No save ever goes on without taking turns.
int errno_of(const std::string& name) {
  if (name == "ENOLCK") return ENOLCK;
  if (name == "EOPNOTSUPP") return EOPNOTSUPP;
  if (name == "EBADF") return EBADF;
  return EINVAL;
}

TEST(StageIdentity, ASaveThatCannotTakeTurnsIsRefused) {
  SKIP_UNLESS_POSIX();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  const session refused_r = {
      "'r'", replacing.input,
      start + required_dialogue.substr(0, required_dialogue.size() - level_complete.size()) + start,
      nullptr};
  const session refused_o = {"'o'", adding.input, adding.out, nullptr};
  for (const char* error : {"ENOLCK", "EOPNOTSUPP", "EBADF", "EINVAL"}) {
    for (const char* which : {"", ":when=1"}) {
      for (const session* s : {&replacing, &adding}) {
        const bool every = *which == '\0';
        SCOPED_TRACE(std::string(s->name) + ", " + error +
                     (every ? " for every lock" : " for the first lock"));
        program_run program;
        fs::path stage = program.work() / "stage_1_1";
        write_file(stage, old_stage);
        const std::string leftover = ".stage_1_1.new-qx7lm2";
        if (!every) write_file(program.work() / leftover, "a new stage a save cut short left\n");
        program.launch.wrapper =
            traced(program,
                   {"-e", "trace=fcntl", "-e", std::string("inject=fcntl:error=") + error + which});
        if (every) {
          program.run(s->input);
          EXPECT_EQ(program.err, not_saved + std::strerror(errno_of(error)) + "\n");
          EXPECT_EQ(program.status, 1);
          EXPECT_EQ(program.out, s == &replacing ? refused_r.out : refused_o.out);
          EXPECT_EQ(read_file(stage), old_stage);
        } else {
          expect_saved(program, *s, old_stage, stage);
        }
        EXPECT_EQ(program.err.find("may not take turns"), std::string::npos) << program.err;
        std::vector<trace_line> calls = read_calls(program.scratch("trace"));
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const trace_line& call) {
          return call.injected();
        })) << "no lock was failed";
        EXPECT_EQ(program.files(), every ? "stage_1_1" : leftover + " stage_1_1");
      }
    }
  }
}

// A process that holds a read lease on a file, as a file server holding an
// oplock for a client does, and gives it up as soon as the system breaks
// it: when some program opens the file for writing or cuts it. It counts
// the breaks.
class lease_holder {
 public:
  explicit lease_holder(const fs::path& file) {
    int ready[2], broken[2];
    if (pipe(ready) != 0 || pipe2(broken, O_NONBLOCK) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(broken[0]);
      hold(file, ready[1], broken[1]);
    }
    close(ready[1]);
    close(broken[1]);
    char answer = 0;
    held_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'r';
    close(ready[0]);
    broken_ = broken[0];
  }
  ~lease_holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (broken_ >= 0) close(broken_);
  }
  lease_holder(const lease_holder&) = delete;
  lease_holder& operator=(const lease_holder&) = delete;

  bool held() const { return held_; }
  int breaks() {
    char seen[64];
    ssize_t n = read(broken_, seen, sizeof seen);
    if (n > 0) breaks_ += static_cast<int>(n);
    return breaks_;
  }

 private:
  static inline int lease_fd = -1, broken_out = -1;

  static void on_break(int) {
    char b = 'b';
    if (write(broken_out, &b, 1) != 1) _exit(2);
    fcntl(lease_fd, F_SETLEASE, F_UNLCK);
  }

  [[noreturn]] static void hold(const fs::path& file, int ready, int broken) {
    broken_out = broken;
    struct sigaction on {};
    on.sa_handler = on_break;
    sigaction(SIGIO, &on, nullptr);
    lease_fd = open(file.c_str(), O_RDONLY);
    char answer = lease_fd >= 0 && fcntl(lease_fd, F_SETLEASE, F_RDLCK) == 0 ? 'r' : 'f';
    if (write(ready, &answer, 1) != 1 || answer != 'r') _exit(1);
    for (;;) pause();
  }

  pid_t pid_ = -1;
  int broken_ = -1;
  bool held_ = false;
  int breaks_ = 0;
};

// The check at a dialogue's start must not open the stage for writing: a
// lease holder would have its lease broken (and the check would fail with
// "Resource temporarily unavailable") for a dialogue that may never save.
// 'r' then puts a new file in the stage's place, which breaks no lease; 'o'
// must write to the stage itself, so its save breaks the lease and waits
// for the holder to give it up.
TEST(StageIdentity, ALeaseHolderIsLeftAloneUntilTheSave) {
  SKIP_UNLESS_POSIX();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a lease on any file";
  const std::string r_begun = start + adding_header + speed_prompt + speed_done + track_prompt;
  struct lease_case {
    const char* name;
    const session* s;
    std::string begun;  // the dialogue begun, then the input ends
    std::string begun_out;
    int breaks_by_the_save;
    bool second_name;  // so 'r' rewrites the stage in place, which breaks the lease
  } cases[] = {
      {"'r', a new file in the stage's place", &replacing, "r\n100\n", r_begun, 0, false},
      {"'r', the stage rewritten in place", &replacing, "r\n100\n", r_begun, 1, true},
      {"'o'", &adding, "o\ny\n", start + bonus_prompt + bonus_kind_prompt, 1, false},
  };
  for (const lease_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    fs::path stage = program.work() / "stage_1_1";
    write_file(stage, old_stage);
    if (c.second_name) fs::create_hard_link(stage, program.work() / "other_name");
    lease_holder holder(stage);
    if (!holder.held()) GTEST_SKIP() << "leases are not available here";
    program.run(c.begun);
    EXPECT_EQ(program.out, c.begun_out + "\n");
    EXPECT_EQ(program.err, input_ended);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(holder.breaks(), 0) << "the check broke the lease";

    // A save that must wait for the holder says so after about a second;
    // this holder lets go at once, and nothing is said.
    expect_saved(program, *c.s, old_stage, stage);
    EXPECT_EQ(holder.breaks(), c.breaks_by_the_save);
    EXPECT_EQ(program.files(), c.second_name ? "other_name stage_1_1" : "stage_1_1");
  }
}

}  // namespace

namespace {

// Who a save of a rewrite in place may be: the stage's owner, a member of
// its group, a writer by an ACL entry alone, a uid with no account here.
struct writer {
  const char* name;
  uid_t uid;
  std::string groups;  // the team, or none
};

// How the next run names a saver: by account, or by number.
std::string who(uid_t uid) {
  const struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "user " + std::to_string(uid);
}

// An ACL-only writer with an account on the machine, where one can be had
// without adding one: a system account no one logs in as.
uid_t account_holder() {
  for (uid_t uid : {9u, 10u, 8u, 13u})
    if (::getpwuid(uid) != nullptr) return uid;
  return 1237;
}

// A uid with no account on the machine, as in a container.
constexpr uid_t no_account = 4242;

// Sets an ACL entry on `path`; false where the file system takes none.
bool set_acl(const fs::path& path, const std::string& entries) {
  return std::system(("setfacl -m " + entries + " '" + path.string() + "' 2> /dev/null").c_str()) ==
         0;
}

std::optional<std::string> attribute(const fs::path& path, const char* name);

// The save's record on the stage, as root reads it.
std::optional<std::string> record_on(const fs::path& stage) {
  return attribute(stage, "user.stage_creator");
}

// How the program names a group: its name, or its number where it has none.
std::string group_called(gid_t gid) {
  const struct group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// In a team's set-group-ID directory, a member whose umask is 022 makes a
// stage its group may not write: another member's 'r' is refused, and the
// line says whose it is, what it lacks and what would help, as it does for
// one outside the group and for one whose access list entry lacks write.
TEST(StageIdentity, ARefusalForRightsSaysWhoseTheStageIs) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  const std::string denied = "stage_1_1: cannot open: Permission denied: it is " + who(owner);
  // How an access list's entry names the outsider: by name, or by number.
  const std::string in_entry = who(outsider) == "user " + std::to_string(outsider)
                                   ? std::to_string(outsider)
                                   : who(outsider);
  const std::vector<std::string> in_team = as_user(colleague, colleague, std::to_string(team));
  struct refusal_case {
    const char* name;
    std::vector<std::string> runner;
    const char* acl;  // setfacl -m's entries, or none
    std::string told;
  } cases[] = {
      {"a member", in_team, nullptr,
       denied + "'s (mode 0644) and its group may not write it; its owner can run chmod g+w "
                "stage_1_1\n"},
      {"one outside the team", as_user(colleague, colleague), nullptr,
       denied + "'s, group " + group_called(team) +
           "'s (mode 0644), and you are not in its group, which may not write it either; its "
           "owner can run chmod g+w stage_1_1, and an administrator add you to group " +
           group_called(team) + "\n"},
      // Last, as it skips where no access list can be set.
      {"one whose access list entry may not write it", as_user(outsider, outsider), "u:1236:r",
       denied + "'s (mode 0644), and its access list's entry user:" + in_entry +
           ":r-- may not write it; its owner can run setfacl -m u:" + in_entry + ":rw stage_1_1\n"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    give(program.work(), 0, team, 02775);
    const mode_t umask_before = ::umask(022);
    program.launch.wrapper = as_user(owner, owner, std::to_string(team));
    program.run(six_line_answers + "x\n");
    ::umask(umask_before);
    ASSERT_EQ(program.err, "");
    const fs::path stage = program.work() / "stage_1_1";
    ASSERT_EQ(status_of(stage).st_mode & 07777, 0644u);
    if (c.acl != nullptr && std::system(("setfacl -m " + std::string(c.acl) + " '" +
                                         stage.string() + "' > /dev/null 2>&1")
                                            .c_str()) != 0)
      GTEST_SKIP() << "needs setfacl (acl) and a file system that takes access lists";
    program.launch.wrapper = c.runner;
    program.run("r\nx\n");
    EXPECT_EQ(program.err, c.told);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(read_file(stage), six_lines);
    give(program.work(), 0, 0, 0755);
  }
}

// How a next run ends the line on a save cut short that it found.
const char* const put_back_end =
    " was cut short; the stage was put back as it was before that save, whose changes are "
    "lost and must be made again";
const char* const not_begun_end =
    " was cut short; the stage is as it was before that save, which had not changed it yet or has "
    "been put back since: its changes must be made again";
const char* const kept_end =
    " was cut short after it had written the stage, which keeps its changes";

// Whether `line` is the next run's word on a save by `saver` cut short,
// ending with `end`.
bool tells_cut_short(const std::string& line, uid_t saver, const std::string& end) {
  const std::string begin = "stage_1_1: a save by " + who(saver) + " on ";
  return line.rfind(begin, 0) == 0 && line.size() > end.size() &&
         line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// A rewrite in place killed at each of its steps (strace sends SIGKILL at
// the call), by each kind of writer: after the next run of any writer of
// the stage, the owner, one whose only right is an ACL entry and a uid with
// no account among them, the stage is the old one or the new one, never
// torn; a torn one was put back and told, naming the saver; its record is
// gone, and nothing is left beside it but its other names. The stage keeps
// its inode, owner, group, mode and ACL.
TEST(StageIdentity, AKilledRewriteInPlaceIsFinishedByTheNextRunOfAnyWriter) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  if (::getpwuid(no_account) != nullptr) GTEST_SKIP() << "uid 4242 has an account here";
  const std::string in_team = std::to_string(team);
  const uid_t bob = account_holder();
  const writer alice{"the owner", owner, in_team};
  const writer member{"a member of the stage's group", colleague, in_team};
  const writer acl_only{"a writer by an ACL entry alone", bob, in_team};
  const writer nobody_here{"a uid with no account", no_account, in_team};
  struct kill_case {
    const char* name;
    const writer* saver;
    bool second_name;  // the owner's stage with another name, in the owner's directory
    std::vector<const writer*> next;
  } cases[] = {
      {"the owner's stage with another name", &alice, true, {&alice}},
      {"a member's save", &member, false, {&alice, &member}},
      {"an ACL-only writer's save", &acl_only, false, {&alice, &acl_only, &nobody_here}},
      {"a save of a uid with no account", &nobody_here, false, {&alice, &acl_only, &nobody_here}},
  };
  // The calls of the rewrite: the record set and stored, the new bytes,
  // the cut (the stage then torn), their flush, the record removed and that
  // stored.
  const char* kills[] = {"fsetxattr:when=1", "fsync:when=1", "pwrite64:when=1",
                         "ftruncate:when=1", "fsync:when=2", "fremovexattr:when=1",
                         "fsync:when=3"};
  int runs = 0, torn = 0, put_back = 0, old_found = 0, new_found = 0;
  for (const kill_case& c : cases) {
    for (const char* kill : kills) {
      const bool tearing = std::string(kill) == "ftruncate:when=1";
      for (std::size_t n = 0; n < c.next.size(); ++n) {
        // Every next runner takes the torn stage; the others one each.
        if (!tearing && n != runs % c.next.size()) continue;
        const writer& next = *c.next[n];
        SCOPED_TRACE(std::string(c.name) + ", killed at " + kill + ", then a run of " + next.name);
        ++runs;
        program_run program;
        fs::path stage = program.work() / "stage_1_1";
        write_file(stage, old_stage);
        if (c.second_name) {
          fs::create_hard_link(stage, program.work() / "other_name");
          give(stage, owner, team, 0644);
          give(program.work(), owner, team, 0755);
        } else {
          give(stage, owner, team, 0644);
          give(program.work(), 0, team, 02775);
          ASSERT_TRUE(set_acl(stage, "u:" + std::to_string(bob) +
                                         ":rw,u:" + std::to_string(no_account) + ":rw,g::rw"))
              << "this file system takes no ACLs";
          if (c.saver == &acl_only || c.saver == &nobody_here) {
            ASSERT_TRUE(set_acl(stage, "g::r")) << "the group may only read";
          }
        }
        const std::optional<std::string> acl = attribute(stage, "system.posix_acl_access");
        struct stat before = status_of(stage);
        const std::vector<std::string> saver_words =
            as_user(c.saver->uid, c.saver->uid, c.saver->groups);
        program.launch.wrapper =
            traced(program, {"-qq", "-e", std::string("inject=") + kill + ":signal=SIGKILL"});
        program.launch.wrapper.insert(program.launch.wrapper.end(), saver_words.begin(),
                                      saver_words.end());
        program.run(replacing.input);
        EXPECT_EQ(program.status, 128 + SIGKILL) << "not killed";
        const std::string left = read_file(stage);
        const bool was_torn = left != old_stage && left != six_lines;
        torn += was_torn;
        if (tearing) {
          EXPECT_TRUE(was_torn) << "the kill at the cut left no torn stage: " << left;
          EXPECT_TRUE(record_on(stage)) << "a torn stage with no record";
        }

        program.launch.wrapper = as_user(next.uid, next.uid, next.groups);
        program.run("x\n");
        EXPECT_EQ(program.status, 0);
        const std::vector<std::string> told = lines_of(program.err);
        EXPECT_LE(told.size(), 1u) << program.err;
        const std::string line = told.empty() ? "" : told[0];
        if (was_torn) {
          EXPECT_TRUE(tells_cut_short(line, c.saver->uid, put_back_end)) << line;
          put_back += tells_cut_short(line, c.saver->uid, put_back_end);
        } else {
          EXPECT_TRUE(line.empty() || tells_cut_short(line, c.saver->uid, not_begun_end) ||
                      tells_cut_short(line, c.saver->uid, kept_end))
              << line;
        }
        const std::string now = read_file(stage);
        EXPECT_TRUE(now == old_stage || now == six_lines) << "torn: " << now;
        old_found += now == old_stage;
        new_found += now == six_lines;
        if (was_torn) {
          EXPECT_EQ(now, old_stage);
        }
        EXPECT_FALSE(record_on(stage)) << "the record stayed";
        expect_same_file(before, stage);
        EXPECT_EQ(attribute(stage, "system.posix_acl_access"), acl);
        EXPECT_EQ(program.files(), c.second_name ? "other_name stage_1_1" : "stage_1_1");
        give(program.work(), 0, 0, 0755);
      }
    }
  }
  std::printf("killed rewrites in place: %d runs, %d torn, %d put back, then %d old, %d new\n",
              runs, torn, put_back, old_found, new_found);
  EXPECT_GT(put_back, 0) << "no kill fell inside the rewrite";
}

// Someone who may only read the directory and the stage holds the flock
// locks they can take on both: a save is not held up by them, and says
// nothing of them. The holders tell the test once they hold their locks.
TEST(StageIdentity, AReaderCannotHoldUpTheSave) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  program_run program;
  give(program.work(), 0, team, 02775);
  fs::path stage = program.work() / "stage_1_1";
  write_file(stage, old_stage);
  give(stage, owner, team, 0664);
  lock_holder on_directory(program.work(), lock_holder::kind::flock_exclusive, outsider, outsider);
  lock_holder on_stage(stage, lock_holder::kind::flock_shared, outsider, outsider);
  ASSERT_TRUE(on_directory.held()) << on_directory.why_not();
  ASSERT_TRUE(on_stage.held()) << on_stage.why_not();
  for (const session* s : {&replacing, &adding}) {
    SCOPED_TRACE(s->name);
    program.launch.wrapper = as_user(colleague, colleague, std::to_string(team));
    write_file(stage, old_stage);
    const auto begun = std::chrono::steady_clock::now();
    expect_saved(program, *s, old_stage, stage);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900))
        << "the save waited";
  }
}

// A reader holding a read lock (fcntl's) on the stage keeps off the write
// lock saves take turns on: the save waits, says after about a second
// which process it waits for, and Ctrl-C ends the wait with the stage
// unchanged. Once the reader lets go, the save goes through.
TEST(StageIdentity, AReadLockOnTheStageDelaysTheSaveVisibly) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!lock_waits_visible()) GTEST_SKIP() << "needs /proc/locks to see the save wait";
  struct read_lock_case {
    const char* name;
    std::string input;
    std::string until_last;
    std::string last;
  } cases[] = {
      {"'r'", six_line_answers.substr(0, six_line_answers.size() - 2), required_until_last, "4\n"},
      {"'o'", "o\ny\ns\n20\n", bonuses_until_last, "30\n"},
  };
  for (const read_lock_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    give(dir.work(), 0, team, 02775);
    const fs::path stage = dir.work() / "stage_1_1";
    write_file(stage, old_stage);
    give(stage, owner, team, 0664);
    {
      lock_holder reader(stage, lock_holder::kind::fcntl_read, outsider, outsider);
      ASSERT_TRUE(reader.held()) << reader.why_not();
      launch_options how;
      how.wrapper = as_user(colleague, colleague, std::to_string(team));
      live_program program(dir.work(), how);
      ASSERT_TRUE(program.send(c.input));
      ASSERT_TRUE(program.wait_for(c.until_last));
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(program.send(c.last));
      // A save blocks on the lock once it has tried for about a second and
      // said whom it waits for.
      bool waiting = false;
      for (int tries = 0; tries < 500 && !(waiting = waits_for_save_lock(program)); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(waiting) << "the save never waited for the reader";
      EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
      ASSERT_EQ(kill(program.pid(), SIGINT), 0);
      const int status = program.wait_end(std::chrono::seconds(3));
      EXPECT_TRUE(died_by(status, SIGINT)) << status;
      EXPECT_EQ(program.err, waiting_line(reader.pid()) + interrupted_waiting);
      EXPECT_EQ(read_file(stage), old_stage);
      EXPECT_FALSE(record_on(stage));
      EXPECT_EQ(dir.files(), "stage_1_1");
    }
    // The reader gone, the same save goes through at once.
    dir.launch.wrapper = as_user(colleague, colleague, std::to_string(team));
    dir.run(c.input + c.last + "x\n");
    EXPECT_EQ(dir.err, "");
    EXPECT_EQ(dir.status, 0);
    EXPECT_NE(read_file(stage), old_stage);
  }
}

// In a directory the team may write, a member's link in the stage's place
// is not followed into a file of the saver's own.
TEST(StageIdentity, AColleaguesLinkInASharedDirectoryIsNotFollowed) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  program_run program;
  give(program.work(), owner, team, 02775);
  fs::path mine = program.scratch("private");
  write_file(mine, "not a stage\n");
  give(mine, owner, owner, 0600);
  fs::path stage = program.work() / "stage_1_1";
  fs::create_symlink(mine, stage);
  ASSERT_EQ(::lchown(stage.c_str(), colleague, team), 0);
  program.launch.wrapper = as_user(owner, owner, std::to_string(team));
  program.run("r\nx\n");
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(program.err,
            "stage_1_1: cannot open: a symbolic link owned by someone else, in a directory others "
            "may write, which is not followed: Permission denied\n");
  EXPECT_EQ(read_file(mine), "not a stage\n");
}

}  // namespace

namespace {

// The saves of each dialogue that went through, in a session's output with
// its standard error among it: the output of one menu choice is what comes
// between two menus, and any line about the stage there says that its save
// was refused or failed ('r' says it replaced a change, and saved).
struct saved_counts {
  int replaced = 0, added = 0, edited = 0;
  bool each() const { return replaced > 0 && added > 0 && edited > 0; }
  void add(const std::string& merged) {
    for (std::size_t at = merged.find(start); at != std::string::npos;) {
      const std::size_t from = at + start.size();
      const std::size_t next = merged.find(start, from);
      const std::string one = merged.substr(from, next == std::string::npos ? next : next - from);
      const bool quiet = one.find("stage_1_1") == std::string::npos;
      if (one.find(level_complete) != std::string::npos) ++replaced;
      if (one.rfind(bonus_prompt, 0) == 0 && one.find(bonus_appear_done) != std::string::npos &&
          quiet)
        ++added;
      if (one.rfind(edit_prompt, 0) == 0 && one.find(edit_done) != std::string::npos && quiet)
        ++edited;
      at = next;
    }
  }
};

// While a member's saves run, another member swaps the stage's name again
// and again between a stage and a link to a file of the saver's own, as
// fast as they can: no save ever writes through the link, at whatever
// moment of the save the swap falls, whether the save replaces the stage
// or rewrites it in place, adds to it or edits it.
TEST(StageIdentity, ALinkSwappedInAtAnyMomentIsNeverWrittenThrough) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  struct swap_case {
    const char* name;
    uid_t saver;        // whose private file the link leads to
    uid_t stage_owner;  // the saver's own stage: replaced; a colleague's: rewritten in place
  } cases[] = {{"the owner's saves", owner, owner}, {"a member's saves", colleague, owner}};
  const std::string dialogues = "r\n100\ni\n1500\n1\n20\n30\n4\no\ny\ns\n20\n30\ne\n1\n95\n";
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    give(program.work(), 0, team, 02775);
    const fs::path stage = program.work() / "stage_1_1";
    write_file(stage, old_stage);
    give(stage, c.stage_owner, team, 0664);
    const fs::path mine = program.scratch("private");
    write_file(mine, "the saver's own file\n");
    give(mine, c.saver, c.saver, 0600);
    const fs::path link = program.work() / ".swap_link";
    const fs::path real = program.work() / ".swap_real";

    std::atomic<bool> swapping{true};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (swapping) {
        fs::remove(link);
        fs::create_symlink(mine, link);
        if (::lchown(link.c_str(), outsider, team) != 0) break;
        fs::rename(link, stage);
        std::this_thread::sleep_for(std::chrono::microseconds(20 + swaps % 7 * 30));
        write_file(real, old_stage);
        give(real, c.stage_owner, team, 0664);
        fs::rename(real, stage);
        std::this_thread::sleep_for(std::chrono::microseconds(100 + swaps % 5 * 100));
        ++swaps;
      }
    });
    std::string input;
    for (int round = 0; round < 150; ++round) input += dialogues;
    // Standard error goes where standard output does, so that each line
    // it has falls among the output of the dialogue it is about.
    program.launch.wrapper = as_user(c.saver, c.saver, std::to_string(team));
    program.launch.error_into_output = true;
    // A refused dialogue leaves its answers to the menu, which shows itself
    // again for each: a session's output runs far past the usual bound.
    program.launch.output_limit = std::size_t{64} << 20;
    saved_counts saved;
    // Until a save of each kind went through between the swaps, and the
    // swaps had time to fall at many moments of the saves: a few sessions
    // at most.
    for (int session = 0; session < 8 && (!saved.each() || swaps <= 10); ++session) {
      program.run(input + "x\n", 60);
      saved.add(program.out);
    }
    swapping = false;
    swapper.join();
    EXPECT_GT(swaps.load(), 10);
    EXPECT_EQ(read_file(mine), "the saver's own file\n") << "a save wrote through the link";
    struct stat after = status_of(mine);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_GT(saved.replaced, 0) << "no 'r' went through: the swaps tested no replace or rewrite";
    EXPECT_GT(saved.added, 0) << "no 'o' went through: the swaps tested no addition";
    EXPECT_GT(saved.edited, 0) << "no 'e' went through: the swaps tested no edit";
    std::printf("%s: %d swaps; saved %d 'r', %d 'o', %d 'e'\n", c.name, swaps.load(),
                saved.replaced, saved.added, saved.edited);
    // Nothing of the saves' is left beside the stage.
    for (const std::string& name : program.all_files())
      EXPECT_TRUE(name == "stage_1_1" || name.rfind(".swap_", 0) == 0) << name;
  }
}

// In a directory others may write, sticky or not, a stage with another
// hard link may be someone's link to a file of the user's own: 'r', 'o' and
// 'e' refuse it before their first question, and write nothing. Swapped in
// after a dialogue's first answer, once its first look found a stage of
// one name, it is refused all the same when the save reaches it, and
// nothing is written.
TEST(StageIdentity, AHardLinkedStageWhereOthersMayWriteIsRefused) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  const std::string other_links = "the stage has other hard links, in a directory others may write";
  const std::string refused = "stage_1_1: cannot open: " + other_links + "\n";
  struct when_case {
    const char* name;
    mode_t directory_mode;
    std::string first;               // up to the first answer; the link is swapped in once
    std::string shown;               // this prompt shows
    std::string rest;                // the rest of the session
    std::optional<std::string> err;  // nothing: the link is there before the run
  };
  std::vector<when_case> cases;
  for (mode_t mode : {01777, 0777, 0775, 02775, 03775})
    cases.push_back({"before the dialogue", mode, "r\no\ne\n1\nx\n", "", "", std::nullopt});
  const std::string swapped = not_saved + other_links + "\n";
  cases.push_back({"'r' after its first answer", 01777, "r\n100\n", track_prompt,
                   "i\n1500\n1\n20\n30\n4\nx\n", swapped});
  cases.push_back({"'o' after its first answer", 01777, "o\ny\n", bonus_kind_prompt,
                   "s\n20\n30\nx\n", swapped});
  cases.push_back(
      {"'e' after its first answer", 01777, "e\n1\n", speed_prompt, "95\nx\n", swapped});
  for (const when_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", a directory " + std::to_string(c.directory_mode));
    program_run program;
    give(program.work(), 0, team, c.directory_mode);
    const fs::path mine = program.scratch("private");
    write_file(mine, "the saver's own file\n");
    give(mine, colleague, colleague, 0600);
    const fs::path stage = program.work() / "stage_1_1";
    program.launch.wrapper = as_user(colleague, colleague, std::to_string(team));
    if (!c.err) {
      fs::create_hard_link(mine, stage);
      program.run(c.first);
      EXPECT_EQ(program.out,
                start + create_failed + start + append_failed + start + edit_prompt + start);
      EXPECT_EQ(program.err, refused + refused + refused);
      EXPECT_EQ(program.status, 1);
    } else {
      write_file(stage, old_stage);
      give(stage, colleague, colleague, 0644);
      live_program run(program.work(), program.launch);
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(run.send(c.first));
      ASSERT_TRUE(run.wait_for(c.shown));
      const fs::path link = program.work() / ".link";
      fs::create_hard_link(mine, link);
      fs::rename(link, stage);
      ASSERT_TRUE(run.send(c.rest));
      run.close_input();
      const int status = run.wait_end(std::chrono::seconds(30));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(run.err, *c.err);
    }
    EXPECT_EQ(read_file(mine), "the saver's own file\n");
    EXPECT_EQ(status_of(mine).st_mode & 07777, 0600u);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

}  // namespace

namespace {

// A stage far larger than the memory the program may have: rewritten in
// place, it goes through its copy a part at a time and is saved; where no
// copy can be made, the old bytes cannot be held, and the save is refused
// with the stage unchanged, never an abort.
TEST(StageIdentity, AStageLargerThanTheMemoryLimitIsRewrittenThroughItsCopy) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
#ifdef STAGE_CREATOR_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  if (!works("prlimit --version")) GTEST_SKIP() << "needs prlimit";
  // The program itself takes a few MiB of address space.
  const std::string limit = "--as=" + std::to_string(48L << 20);
  const std::size_t megabytes = 96;
  struct large_case {
    const char* name;
    mode_t directory_mode;
  } cases[] = {{"with a copy beside it", 0755}, {"where no copy can be made", 0555}};
  for (const large_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    const fs::path stage = program.work() / "stage_1_1";
    {
      std::string block;
      while (block.size() < (1u << 20)) block += "bonuses: shields, 40-50, 1-1\n";
      block.resize(1u << 20);
      std::ofstream out(stage, std::ios::binary);
      for (std::size_t i = 0; i < megabytes; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const auto old_size = fs::file_size(stage);
    fs::create_hard_link(stage, program.work() / "other_name");
    give(stage, colleague, colleague, 0644);
    give(program.work(), colleague, colleague, c.directory_mode);
    program.launch.wrapper = {"prlimit", limit};
    const std::vector<std::string> user = as_user(colleague, colleague);
    program.launch.wrapper.insert(program.launch.wrapper.end(), user.begin(), user.end());
    program.run(replacing.input, 120);
    give(program.work(), 0, 0, 0755);
    if (c.directory_mode == 0755) {
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(program.status, 0);
      ASSERT_EQ(fs::file_size(stage), six_lines.size());
      EXPECT_EQ(read_file(stage), six_lines);
      EXPECT_EQ(program.files(), "other_name stage_1_1");
    } else {
      EXPECT_EQ(program.err, not_saved +
                                 "the old stage is too large for its record, and its directory "
                                 "takes no new file for a copy\n");
      EXPECT_EQ(program.status, 1);
      EXPECT_EQ(fs::file_size(stage), old_size);
    }
  }
}

// A copy of the old stage that an earlier development build kept, or someone
// planted, under the name those builds used, is an ordinary file: never
// opened, read, put back or named, and the save goes on.
TEST(StageIdentity, AnEarlierBuildsCopyIsAnOrdinaryFile) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  program_run program;
  give(program.work(), 0, team, 02777);
  const fs::path stage = program.work() / "stage_1_1";
  write_file(stage, six_lines);
  give(stage, owner, team, 0664);
  const fs::path planted = program.work() / ".stage_1_1.old";
  write_file(planted, "speed: 60\n");
  give(planted, outsider, outsider, 0644);
  program.launch.wrapper = as_user(colleague, colleague, std::to_string(team));
  program.run(adding.input);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(read_file(stage), six_lines + bonuses);
  EXPECT_EQ(read_file(planted), "speed: 60\n");
}

}  // namespace

namespace {

// What a planted file is, as the test sees it before and after the runs:
// the same file, untouched, neither read nor written.
struct file_state {
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  uid_t uid = 0;
  nlink_t links = 0;
  struct timespec modified {};
  struct timespec accessed {};
  std::string bytes;  // a regular file's first bytes, read without touching its access time
};

file_state state_of(const fs::path& path) {
  file_state st;
  struct stat raw {};
  if (::lstat(path.c_str(), &raw) != 0) return st;
  st.inode = raw.st_ino;
  st.mode = raw.st_mode;
  st.size = raw.st_size;
  st.uid = raw.st_uid;
  st.links = raw.st_nlink;
  st.modified = raw.st_mtim;
  st.accessed = raw.st_atim;
  if (S_ISREG(raw.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      char first[256];
      const ssize_t n = ::read(fd, first, sizeof first);
      if (n > 0) st.bytes.assign(first, static_cast<std::size_t>(n));
      ::close(fd);
    }
  }
  return st;
}

void expect_untouched(const file_state& before, const fs::path& path) {
  const file_state after = state_of(path);
  EXPECT_EQ(after.inode, before.inode) << path << " is not the planted file any more";
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.size, before.size) << path << " was written";
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.bytes, before.bytes) << path << " was written";
  EXPECT_TRUE(after.modified.tv_sec == before.modified.tv_sec &&
              after.modified.tv_nsec == before.modified.tv_nsec)
      << path << " was written";
  EXPECT_TRUE(after.accessed.tv_sec == before.accessed.tv_sec &&
              after.accessed.tv_nsec == before.accessed.tv_nsec)
      << path << " was read";
}

// Sets a file's access time far back, before its change, so that any read
// of it moves the access time on even under relatime.
void age_access_time(const fs::path& path) {
  const struct timespec times[2] = {{978307200, 0}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Each kind of file someone may plant, as a shell command they run: $P is
// where, $M a private file of the saver's, $R a file of the planter's own
// outside the stage's directory.
struct planted_kind {
  const char* name;
  const char* command;
};
const planted_kind planted_kinds[] = {
    {"a 0644 file", "printf 'speed: 60\\n' > $P && chmod 0644 $P"},
    {"a 0600 file", "printf 'speed: 60\\n' > $P && chmod 0600 $P"},
    {"a 0000 file", "printf 'speed: 60\\n' > $P && chmod 0000 $P"},
    {"a 0666 file", "printf 'speed: 60\\n' > $P && chmod 0666 $P"},
    {"a 0200 file", "printf 'speed: 60\\n' > $P && chmod 0200 $P"},
    {"a link to the saver's file", "ln -s $M $P"},
    {"a dangling link", "ln -s nowhere $P"},
    {"a FIFO", "mkfifo -m 0666 $P"},
    {"a directory", "mkdir -m 0777 $P"},
    {"a hard link to the planter's file", "ln $R $P"},
    {"a 100 GB sparse file", "truncate -s 100G $P"},
};
// Every name the save may use beside the stage, and those earlier
// development builds used, which are ordinary files now.
const char* const planted_names[] = {".stage_1_1.lock", ".stage_1_1.old", ".stage_1_1.old-abc123",
                                     ".stage_1_1.new-abc123"};

std::string with_paths(std::string command, const fs::path& p, const fs::path& m,
                       const fs::path& r) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"$P", p.string()},
                                   {"$M", m.string()},
                                   {"$R", r.string()}}) {
    for (std::string::size_type at = command.find(key); at != std::string::npos;
         at = command.find(key, at + value.size()))
      command.replace(at, key.size(), "'" + value + "'");
  }
  return command;
}

// What a run said of the planted file `name`: nothing, or, for a name a
// save of this program's makes, one line naming it with its owner and what
// the user can do.
void expect_named_at_most_once(const std::string& err, const std::string& name) {
  const std::vector<std::string> told = lines_of(err);
  const bool a_saves_name =
      name.find(".new-") != std::string::npos || name.find(".old-") != std::string::npos;
  if (!a_saves_name) {
    EXPECT_EQ(err, "") << "an earlier build's file was named";
  }
  EXPECT_LE(told.size(), 1u) << err;
  EXPECT_EQ(err.find("may not take turns"), std::string::npos) << err;
  if (told.empty()) return;
  const std::string& line = told[0];
  EXPECT_NE(line.find(name + " (" + who(outsider) + "'s"), std::string::npos) << line;
  EXPECT_TRUE(line.find("remove it by hand") != std::string::npos ||
              line.find("otherwise remove it") != std::string::npos)
      << "no word on what to do: " << line;
}

// How the start of a run opens a file named as a save's leftover, to see
// whether a running save holds it: to read, following no link, waiting for
// no lease.
constexpr const char* probe_flags = "O_RDONLY|O_NOCTTY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC";

// What may be done through that open: a look, the lock tried, the close.
bool a_probes_call(const std::string& call) {
  return call == "statx" || call == "fstat" || call == "newfstatat" || call == "fcntl" ||
         call == "close";
}

// The calls of a trace that use the file `name` beside the stage beyond a
// look at it, its removal, and the one open of it that the start of a run
// makes to try its lock: an open, a read, a write, a rename, a new name,
// its rights, or any call but those through that open.
std::vector<std::string> uses_of(const std::vector<trace_line>& calls, const std::string& name) {
  std::vector<std::string> uses;
  const std::string quoted = "\"" + name + "\"";
  std::string probe_fd;  // the open the start of a run tries it through
  for (const trace_line& call : calls) {
    if (!probe_fd.empty() && !call.arguments.empty() && call.arguments[0] == probe_fd) {
      if (!a_probes_call(call.name)) uses.push_back(call.line);
      if (call.name == "close") probe_fd.clear();
      continue;
    }
    if (call.line.find(quoted) == std::string::npos) continue;
    if (call.name == "statx" || call.name == "newfstatat" || call.name == "lstat" ||
        call.name == "unlink" || call.name == "unlinkat" || call.name == "readlink")
      continue;
    if (call.name == "openat" && call.arguments.size() >= 3 && call.arguments[2] == probe_flags) {
      if (!call.result.empty() && call.result[0] != '-') probe_fd = call.result;
      continue;
    }
    uses.push_back(call.line);
  }
  return uses;
}

// Someone who may not write the stage plants a file of each kind under
// each name the save may use, in a world-writable sticky directory and in
// a sticky team directory. The stage's owner then replaces it and adds to
// it, and a member rewrites it in place and adds to it: every save goes
// through, the planted file is never read, written or put into the stage,
// nor opened but by a run's start, once, to try whether a running save
// holds it, and a run names it at most once, with its owner and what to do
// (an earlier build's name: never).
TEST(StageIdentity, APlantedFileNeverStopsOrBendsASave) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  const std::string in_team = std::to_string(team);
  const std::string owner_session = six_line_answers + "o\ny\ns\n20\n30\ne\n1\n95\nx\n";
  const std::string member_session = six_line_answers + adding.input;
  const std::string owner_out = start + required_dialogue + start + bonus_prompt +
                                bonus_kind_prompt + bonus_start_prompt + bonus_start_done +
                                bonus_appear_prompt + bonus_appear_done + start + edit_prompt +
                                speed_prompt + edit_done + start;
  const std::string member_out = start + required_dialogue + adding.out;
  int runs = 0, named = 0;
  for (mode_t directory_mode : {01777, 03775}) {
    for (const char* name : planted_names) {
      for (const planted_kind& kind : planted_kinds) {
        SCOPED_TRACE(std::string(kind.name) + " as " + name + " in a " +
                     (directory_mode == 01777 ? "1777" : "3775") + " directory");
        program_run program;
        give(program.work(), 0, directory_mode == 01777 ? 0 : team, directory_mode);
        const fs::path stage = program.work() / "stage_1_1";
        write_file(stage, old_stage);
        give(stage, owner, team, 0664);
        ASSERT_TRUE(set_acl(stage, "u:" + std::to_string(outsider) + ":r"))
            << "this file system takes no ACLs";
        const std::optional<std::string> acl = attribute(stage, "system.posix_acl_access");
        const fs::path mine = program.scratch("private");
        write_file(mine, "the saver's own file\n");
        give(mine, owner, owner, 0600);
        const fs::path planters = program.scratch("planters_own");
        write_file(planters, "the planter's own file\n");
        give(planters, outsider, outsider, 0644);
        const fs::path planted = program.work() / name;
        const std::string plant = command_line(as_user(outsider, outsider, in_team)) + " sh -c \"" +
                                  with_paths(kind.command, planted, mine, planters) + "\"";
        ASSERT_EQ(std::system(plant.c_str()), 0) << plant;
        age_access_time(planted);
        age_access_time(mine);
        const file_state before = state_of(planted);
        const file_state mine_before = state_of(mine);
        ASSERT_EQ(before.uid, outsider);

        // The owner's 'r' (a rename), 'o' and 'e'; then a member's 'r' (in
        // place) and 'o'.
        std::string stage_now = old_stage;
        struct run_case {
          uid_t uid;
          const std::string* input;
          const std::string* out;
          std::string after;
        } sessions[] = {
            {owner, &owner_session, &owner_out, six_lines + bonuses + edit_95},
            {colleague, &member_session, &member_out, six_lines + bonuses},
        };
        for (const run_case& r : sessions) {
          program.launch.wrapper = traced(program, {"-qq", "-e", "trace=%file,%desc"});
          const std::vector<std::string> user = as_user(r.uid, r.uid, in_team);
          program.launch.wrapper.insert(program.launch.wrapper.end(), user.begin(), user.end());
          program.run(*r.input);
          ++runs;
          EXPECT_EQ(program.status, 0) << program.err;
          EXPECT_EQ(program.out, *r.out);
          EXPECT_EQ(read_file(stage), r.after);
          expect_named_at_most_once(program.err, name);
          named += !program.err.empty();
          const std::vector<trace_line> calls = read_calls(program.scratch("trace"));
          for (const std::string& use : uses_of(calls, name))
            ADD_FAILURE() << "the planted file was used: " << use;
        }
        EXPECT_EQ(attribute(stage, "system.posix_acl_access"), acl) << "the stage's ACL";
        EXPECT_EQ(status_of(stage).st_uid, owner);
        EXPECT_FALSE(record_on(stage));
        expect_untouched(before, planted);
        expect_untouched(mine_before, mine);
        EXPECT_EQ(program.files(), std::string(name) + " stage_1_1");
        give(program.work(), 0, 0, 0755);
      }
    }
  }
  std::printf("%d saving sessions beside planted files, %d of them named the file\n", runs, named);
}

}  // namespace

namespace {

// Another member of the team, who runs the program after a save cut short.
constexpr uid_t carol = 1237;

// What 'r' says where the stage changed after its dialogue began.
const std::string replaced_line =
    "stage_1_1 had been changed by another program since this dialogue began; that change was "
    "replaced";

// The words that run a program as a member of the team.
std::vector<std::string> as_member(uid_t uid) { return as_user(uid, uid, std::to_string(team)); }

// A stage larger than any record holds: a rewrite in place keeps it in a
// copy beside the stage.
std::string large_stage() {
  std::string text = old_stage;
  while (text.size() < 8192) text += "bonuses: shields, 40-50, 1-1\n";
  return text;
}

// The copy a rewrite keeps beside the stage in `dir`, where there is one.
std::optional<fs::path> copy_in(const fs::path& dir) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(".stage_1_1.old-", 0) == 0) return entry.path();
  return std::nullopt;
}

// Runs `s` as `saver`, killed at the call `kill` (strace's inject syntax).
void run_killed(program_run& program, const std::vector<std::string>& saver, const session& s,
                const std::string& kill) {
  program.launch.wrapper =
      under_strace(program.scratch("trace"), {"-qq", "-e", "inject=" + kill + ":signal=SIGKILL"});
  program.launch.wrapper.insert(program.launch.wrapper.end(), saver.begin(), saver.end());
  program.run(s.input);
  EXPECT_EQ(program.status, 128 + SIGKILL) << "not killed at " << kill << ": " << program.err;
}

// The owner's stage `old` in a team directory, torn by a colleague's
// rewrite in place killed at its cut: its record on it, and for a large
// stage its copy beside it. Returns the stage's path.
fs::path leave_a_colleagues_torn_rewrite(program_run& dir, const std::string& old) {
  give(dir.work(), 0, team, 02775);
  fs::path stage = dir.work() / "stage_1_1";
  write_file(stage, old);
  give(stage, owner, team, 0664);
  run_killed(dir, as_member(colleague), replacing, "ftruncate:when=1");
  return stage;
}

// Whether `uid`, with the team's group, may read `path`: as the kernel
// judges it for a process of theirs.
bool may_read(uid_t uid, const fs::path& path) {
  return std::system((command_line(as_member(uid)) + " sh -c \"cat '" + path.string() +
                      "' > /dev/null 2>&1\"")
                         .c_str()) == 0;
}

// Whether `uid` may read the record on `stage`.
bool may_read_record(uid_t uid, const fs::path& stage) {
  return std::system((command_line(as_member(uid)) +
                      " getfattr --only-values -n user.stage_creator '" + stage.string() +
                      "' > /dev/null 2>&1")
                         .c_str()) == 0;
}

// What a save cut short keeps of the old stage shows it to no one the stage
// keeps out: a small stage lives in the record, which only the stage's
// readers may read, and no copy is made; a large one's copy has the
// stage's group, read rights and ACL. Once with an ACL entry that denies a
// member (u:rita:---), once with the ACL user:bob:rw group::--- other::---
// whose mask shows as group bits.
TEST(StageIdentity, WhatASaveKeepsShowsTheStageToNoOneTheStageKeepsOut) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  if (!works("getfattr --version")) GTEST_SKIP() << "needs getfattr (attr)";
  struct keep_case {
    const char* name;
    mode_t mode;
    std::string acl;
    uid_t saver;   // who may write, and saves
    uid_t reader;  // who may read
    uid_t denied;  // who may not read
  } cases[] = {
      {"u:rita:--- on a 0664 stage", 0664, "u:" + std::to_string(outsider) + ":---", colleague,
       carol, outsider},
      {"user:bob:rw group::--- other::---", 0600,
       "u:" + std::to_string(colleague) + ":rw,g::---,o::---", colleague, owner, carol},
  };
  for (const keep_case& c : cases) {
    for (bool large : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (large ? ", a large stage" : ", a small stage"));
      program_run program;
      give(program.work(), 0, team, 02775);
      const fs::path stage = program.work() / "stage_1_1";
      const std::string old = large ? large_stage() : old_stage;
      write_file(stage, old);
      give(stage, owner, team, c.mode);
      ASSERT_TRUE(set_acl(stage, c.acl)) << "this file system takes no ACLs";
      ASSERT_TRUE(may_read(c.reader, stage));
      ASSERT_FALSE(may_read(c.denied, stage));
      run_killed(program, as_member(c.saver), replacing, "ftruncate:when=1");
      ASSERT_TRUE(record_on(stage)) << "the kill left no record";
      EXPECT_FALSE(may_read_record(c.denied, stage)) << "the record shows the stage";
      EXPECT_TRUE(may_read_record(c.reader, stage));
      const std::optional<fs::path> copy = copy_in(program.work());
      if (!large) {
        EXPECT_FALSE(copy) << "a copy of a small stage";
      } else {
        ASSERT_TRUE(copy) << "no copy of a large stage";
        EXPECT_TRUE(read_file(*copy) == old) << "the copy is not the old stage";
        EXPECT_FALSE(may_read(c.denied, *copy)) << "the copy shows the stage";
        EXPECT_TRUE(may_read(c.reader, *copy));
        struct stat st = status_of(*copy);
        EXPECT_EQ(st.st_gid, team);
        EXPECT_EQ(st.st_mode & 0077 & ~status_of(stage).st_mode, 0u) << "more than the stage";
      }
      // The next run puts it back.
      program.launch.wrapper = as_member(owner);
      program.run("x\n");
      EXPECT_TRUE(
          tells_cut_short(program.err.substr(0, program.err.size() - 1), c.saver, put_back_end))
          << program.err;
      EXPECT_TRUE(read_file(stage) == old) << "the old stage was not put back";
      EXPECT_EQ(program.files(), "stage_1_1");
      give(program.work(), 0, 0, 0755);
    }
  }
}

// A save cut short left a record (and a copy) on the stage; another
// member's save then finds it under the stage's lock: it finishes it first,
// as the next run would, puts the old stage back and says so, then saves.
TEST(StageIdentity, ARecordLeftByAKilledSaveIsFinishedBeforeALaterSave) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  struct later_case {
    const char* name;
    std::string old;
    std::string answers;  // the later save's dialogue but its last answer
    std::string until_last;
    std::string last;
    std::string (*after)(const std::string& old);
  } cases[] = {
      {"a large stage, then 'o'", large_stage(), "o\ny\ns\n20\n", bonuses_until_last, "30\n",
       [](const std::string& old) { return old + bonuses; }},
      {"a small stage, then 'r'", old_stage,
       six_line_answers.substr(0, six_line_answers.size() - 2), required_until_last, "4\n",
       [](const std::string&) { return six_lines; }},
  };
  for (const later_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    give(dir.work(), 0, team, 02775);
    const fs::path stage = dir.work() / "stage_1_1";
    write_file(stage, c.old);
    give(stage, owner, team, 0664);
    launch_options how;
    how.wrapper = as_member(carol);
    live_program later(dir.work(), how);
    ASSERT_TRUE(later.send(c.answers));
    ASSERT_TRUE(later.wait_for(c.until_last));
    run_killed(dir, as_member(colleague), replacing, "ftruncate:when=1");
    ASSERT_TRUE(record_on(stage));
    ASSERT_TRUE(read_file(stage) != c.old) << "the kill left no torn stage";
    ASSERT_TRUE(later.send(c.last + "x\n"));
    later.close_input();
    const int status = later.wait_end(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> told = lines_of(later.err);
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(tells_cut_short(told[0], colleague, put_back_end)) << told[0];
    EXPECT_LE(told.size(), 2u) << later.err;
    if (told.size() == 2) {
      EXPECT_EQ(told[1], replaced_line) << "the only other word: it replaced the put-back stage";
    }
    EXPECT_TRUE(read_file(stage) == c.after(c.old)) << "not the later save's stage";
    EXPECT_FALSE(record_on(stage));
    EXPECT_EQ(dir.files(), "stage_1_1");
  }
}

// A member's rewrite of a large stage killed at its cut, the stage torn;
// its copy then given to another user, mode 0000. No run of a member's can
// put the stage back: each says so once a run, naming the copy, its owner
// and mode and who can finish the save; 'o', 'e' and a rewrite in place are
// refused, the stage, its record and the copy as they were. The owner's
// 'r' replaces the stage with a whole new one, and the copy goes as a
// leftover. Root, or the copy's owner once it may read it, puts the stage
// back. A copy whose reads fail is tried again by the next run instead.
TEST(StageIdentity, ATornStageWhoseCopyOnlyRootOrItsOwnerMayReadWaitsForThem) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  const std::string refused =
      "stage_1_1 was not saved and is unchanged: a save cut short may have torn it, and that save "
      "must be finished first, by one who may read its copy";
  enum class then { stays, saved, put_back, tried_again };
  struct copy_case {
    const char* name;
    std::optional<uid_t> runner;  // none: root
    const session* s;             // none: the next run alone
    unsigned copy_mode;           // given to the copy, with the outsider as its owner
    bool copy_read_fails;         // every read of the copy fails (EIO)
    then after;
  } cases[] = {
      {"a member's next run", carol, nullptr, 0000, false, then::stays},
      {"a member's 'o'", carol, &adding, 0000, false, then::stays},
      {"a member's 'e'", carol, &editing, 0000, false, then::stays},
      {"a member's 'r', in place", carol, &replacing, 0000, false, then::stays},
      {"the owner's 'r', a replace", owner, &replacing, 0000, false, then::saved},
      {"root's next run", std::nullopt, nullptr, 0000, false, then::put_back},
      {"the copy's owner, once it may read it", outsider, nullptr, 0400, false, then::put_back},
      {"a member's next run, the copy's reads failing", carol, nullptr, 0644, true,
       then::tried_again},
  };
  for (const copy_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    const std::string old = large_stage();
    const fs::path stage = leave_a_colleagues_torn_rewrite(dir, old);
    const std::optional<std::string> record = record_on(stage);
    const std::optional<fs::path> copy = copy_in(dir.work());
    ASSERT_TRUE(record && copy) << "the kill left no record and copy";
    const std::string torn = read_file(stage);
    ASSERT_NE(torn, old);
    give(*copy, outsider, outsider, c.copy_mode);
    const std::string copy_name = copy->filename().string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.copy_mode);
    const std::string forbidden_middle =
        " UTC of the new stage ('r') was cut short, and the stage may be torn; the copy of the old "
        "stage it kept, " +
        copy_name + " (" + who(outsider) + "'s, mode " + mode +
        "), may not be read by this user (Permission denied): root, or " + who(outsider) +
        " once they may read it, can finish that save by running this program; or, once the "
        "stage has been checked, its record can be removed by hand: setfattr -x "
        "user.stage_creator stage_1_1";
    const auto forbidden = [&](const std::string& line) {
      const std::string begin = "stage_1_1: a save by " + who(colleague) + " on ";
      return line.rfind(begin, 0) == 0 && line.size() > forbidden_middle.size() &&
             line.compare(line.size() - forbidden_middle.size(), forbidden_middle.size(),
                          forbidden_middle) == 0;
    };
    dir.launch = launch_options{};
    // Only the calls on the copy's path are failed, none of setpriv's.
    if (c.copy_read_fails)
      dir.launch.wrapper = under_strace(
          dir.scratch("trace"), {"-qq", "-P", copy->string(), "-e", "inject=pread64:error=EIO"});
    if (c.runner) {
      const std::vector<std::string> as = as_member(*c.runner);
      dir.launch.wrapper.insert(dir.launch.wrapper.end(), as.begin(), as.end());
    }
    dir.run(c.s ? c.s->input : "x\n");
    const std::vector<std::string> told = lines_of(dir.err);
    ASSERT_FALSE(told.empty());
    switch (c.after) {
      case then::stays: {
        EXPECT_EQ(dir.status, c.s ? 1 : 0) << dir.err;
        // Told at the start, and again by a save that finds the record.
        EXPECT_EQ(told.size(), c.s ? 3u : 1u) << dir.err;
        const std::size_t forbidden_lines = c.s ? told.size() - 1 : told.size();
        for (std::size_t i = 0; i < forbidden_lines; ++i)
          EXPECT_TRUE(forbidden(told[i])) << told[i];
        if (c.s) {
          EXPECT_EQ(told.back(), refused);
        }
        EXPECT_EQ(read_file(stage), torn) << "saved into a torn stage";
        EXPECT_EQ(record_on(stage), record) << "the record went";
        EXPECT_TRUE(fs::exists(*copy)) << "the copy went";
        continue;
      }
      case then::saved:
        EXPECT_EQ(dir.status, 0) << dir.err;
        EXPECT_TRUE(forbidden(told[0])) << told[0];
        EXPECT_EQ(told.size(), 1u) << dir.err;
        EXPECT_EQ(read_file(stage), six_lines);
        EXPECT_FALSE(record_on(stage));
        // The copy no record names is now a leftover, which the owner may
        // not open to see whether a running save holds it: it is named and
        // left, and root's run, which may, removes it.
        dir.launch = launch_options{};
        dir.launch.wrapper = as_member(owner);
        dir.run("x\n");
        EXPECT_EQ(dir.err, "stage_1_1: left " + copy_name + " (" + who(outsider) +
                               "'s), named as a save's leftover, which this user may not open "
                               "to see whether a running save holds it: Permission denied; it "
                               "never stops a save: the next run of one who may read it removes "
                               "it, or its owner may remove it by hand\n");
        EXPECT_EQ(dir.files(), copy_name + " stage_1_1");
        dir.launch = launch_options{};
        dir.run("x\n");
        EXPECT_EQ(dir.err, "");
        EXPECT_EQ(dir.files(), "stage_1_1");
        continue;
      case then::put_back:
        EXPECT_EQ(dir.status, 0) << dir.err;
        EXPECT_EQ(told.size(), 1u) << dir.err;
        EXPECT_TRUE(tells_cut_short(told[0], colleague, put_back_end)) << told[0];
        EXPECT_TRUE(read_file(stage) == old) << "the old stage was not put back";
        EXPECT_FALSE(record_on(stage));
        EXPECT_EQ(dir.files(), "stage_1_1");
        continue;
      case then::tried_again:
        EXPECT_EQ(dir.status, 0) << dir.err;
        EXPECT_EQ(told.size(), 1u) << dir.err;
        EXPECT_TRUE(tells_cut_short(told[0], colleague,
                                    " was cut short, and putting the old stage back failed; the "
                                    "next run tries again: Input/output error"))
            << told[0];
        EXPECT_EQ(read_file(stage), torn);
        EXPECT_EQ(record_on(stage), record);
        EXPECT_TRUE(fs::exists(*copy));
        continue;
    }
  }
}

// While a member's rewrite in place is held at its cut, the stage torn and
// its record on it, another member starts the program: their run leaves
// the live save alone, says nothing and changes nothing, whatever is
// planted as the lock file; their own save waits for the live one, says so,
// and adds to the stage that save made.
TEST(StageIdentity, NoPutBackLandsOnALiveSave) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  for (const char* planted : {"", "printf x > $P && chmod 0200 $P", "mkdir $P"}) {
    SCOPED_TRACE(*planted ? std::string("a lock file planted by: ") + planted : "nothing planted");
    program_run dir;
    give(dir.work(), 0, team, 03775);
    const fs::path stage = dir.work() / "stage_1_1";
    write_file(stage, old_stage);
    give(stage, owner, team, 0664);
    if (*planted) {
      const std::string plant =
          command_line(as_member(outsider)) + " sh -c \"" +
          with_paths(planted, dir.work() / ".stage_1_1.lock", fs::path(), fs::path()) + "\"";
      ASSERT_EQ(std::system(plant.c_str()), 0);
    }
    launch_options how;
    how.wrapper =
        under_strace(dir.scratch("trace"), {"-qq", "-e", "inject=ftruncate:delay_enter=3000000"});
    const std::vector<std::string> member = as_member(colleague);
    how.wrapper.insert(how.wrapper.end(), member.begin(), member.end());
    live_program live(dir.work(), how);
    ASSERT_TRUE(live.send(replacing.input));
    live.close_input();
    // Until the live save has written its new bytes and waits at the cut.
    std::string torn;
    for (int tries = 0; tries < 300; ++tries) {
      torn = read_file(stage);
      if (record_on(stage) && torn != old_stage) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(torn, old_stage) << "the live save never wrote";
    ASSERT_TRUE(record_on(stage));

    dir.launch.wrapper = as_member(carol);
    dir.run("x\n");
    EXPECT_EQ(dir.status, 0);
    EXPECT_EQ(dir.err, "") << "a run spoke of a live save";
    EXPECT_EQ(read_file(stage), torn) << "a run changed the stage under a live save";
    EXPECT_TRUE(record_on(stage)) << "a run took the live save's record";

    dir.run(adding.input);
    EXPECT_EQ(dir.status, 0);
    const std::string waiting =
        "stage_1_1: waiting for another save of this program to end (process ";
    EXPECT_EQ(dir.err.rfind(waiting, 0), 0u) << dir.err;
    EXPECT_EQ(dir.err.find("may not take turns"), std::string::npos) << dir.err;
    EXPECT_EQ(lines_of(dir.err).size(), 1u) << dir.err;
    EXPECT_EQ(read_file(stage), six_lines + bonuses);
    const int status = live.wait_end(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(live.err, "");
    EXPECT_FALSE(record_on(stage));
  }
}

// A file of 3 GB beside the stage, or the stage itself grown to 3 GB, cannot
// hold up anyone's start: only the copy a record names is read, and only
// as long as the record says the old stage was; a stage longer than its
// record allows is left as it is. Each start ends within seconds, and says
// what it found.
TEST(StageIdentity, AHugeFileCannotHoldUpTheStart) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  const long long three_gb = 3LL << 30;
  struct huge_case {
    const char* name;
    // What is made huge once a member's rewrite of a large stage was
    // killed at its cut, leaving the stage torn, its record and its copy.
    void (*grow)(const fs::path& stage, const fs::path& copy, long long size);
    std::string told_end;  // how the start's one line ends
  } cases[] = {
      {"the copy its record names, by the copy's maker",
       [](const fs::path&, const fs::path& copy, long long size) {
         ASSERT_EQ(::truncate(copy.c_str(), size), 0);
       },
       ", cannot be used; the stage may be torn: compare it with what the 'r' dialogue would have "
       "written"},
      {"the torn stage, by a writer",
       [](const fs::path& stage, const fs::path&, long long size) {
         ASSERT_EQ(::truncate(stage.c_str(), size), 0);
       },
       " was cut short, and the stage has been changed since; it was left as it is: compare it "
       "with "
       "what the 'r' dialogue would have written"},
      {"an earlier build's copy, by a member",
       [](const fs::path& stage, const fs::path&, long long size) {
         const fs::path old = stage.parent_path() / ".stage_1_1.old";
         write_file(old, "");
         ASSERT_EQ(::truncate(old.c_str(), size), 0);
         give(old, outsider, team, 0664);
       },
       put_back_end},
  };
  for (const huge_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    const fs::path stage = leave_a_colleagues_torn_rewrite(program, large_stage());
    const std::optional<fs::path> copy = copy_in(program.work());
    ASSERT_TRUE(copy && record_on(stage)) << "the kill left no copy and record";
    c.grow(stage, *copy, three_gb);
    program.launch.wrapper = as_member(carol);
    const auto begun = std::chrono::steady_clock::now();
    program.run("x\n", 60);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the start read a huge file";
    EXPECT_EQ(program.status, 0);
    const std::vector<std::string> told = lines_of(program.err);
    ASSERT_EQ(told.size(), 1u) << program.err;
    EXPECT_TRUE(tells_cut_short(told[0], colleague, c.told_end) ||
                (told[0].find(c.told_end) != std::string::npos &&
                 told[0].rfind("stage_1_1: a save by " + who(colleague), 0) == 0))
        << told[0];
    EXPECT_FALSE(record_on(stage));
    EXPECT_LE(static_cast<long long>(fs::file_size(stage)), three_gb);
    give(program.work(), 0, 0, 0755);
  }
}

// Ctrl-C ends a put-back at the start: the program says that the old stage
// was being put back and that the next run does it again, the record stays,
// and the next run puts the stage back, whole.
TEST(StageIdentity, CtrlCEndsAPutBackThatTheNextRunFinishes) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  program_run dir;
  const std::string old = large_stage();
  const fs::path stage = leave_a_colleagues_torn_rewrite(dir, old);
  ASSERT_TRUE(record_on(stage));
  // The put-back's first write held for two seconds, and Ctrl-C meanwhile.
  launch_options how;
  how.wrapper = under_strace(dir.scratch("put_back_trace"),
                             {"-qq", "-e", "inject=pwrite64:delay_enter=2000000:when=1"});
  const std::vector<std::string> member = as_member(carol);
  how.wrapper.insert(how.wrapper.end(), member.begin(), member.end());
  live_program start(dir.work(), how);
  ASSERT_TRUE(start.send("x\n"));
  const pid_t program = traced_child(start.pid());
  ASSERT_GT(program, 0);
  std::string seen;
  bool held = false;
  for (int tries = 0; tries < 500 && !(held = held_inside(program, SYS_pwrite64, &seen)); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held) << "no put-back was seen held; last seen in " << seen;
  ASSERT_EQ(kill(program, SIGINT), 0);
  const int status = start.wait_end(std::chrono::seconds(10));
  EXPECT_TRUE(died_by(status, SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 130))
      << status;
  EXPECT_EQ(start.err,
            "Interrupted while the old stage_1_1 was put back after a save cut short; the next "
            "run puts it back.\n");
  EXPECT_TRUE(record_on(stage)) << "the record went before the stage was whole";

  dir.launch.wrapper = as_member(carol);
  dir.run("x\n");
  EXPECT_EQ(dir.status, 0);
  // The write that was held may have put every old byte back already: the
  // next run then finds the old stage, and says it may have been put back.
  const std::string line = dir.err.substr(0, dir.err.empty() ? 0 : dir.err.size() - 1);
  EXPECT_TRUE(tells_cut_short(line, colleague, put_back_end) ||
              tells_cut_short(line, colleague, not_begun_end))
      << dir.err;
  EXPECT_TRUE(read_file(stage) == old) << "the old stage was not put back";
  EXPECT_FALSE(record_on(stage));
  EXPECT_EQ(dir.files(), "stage_1_1");
}

// What a killed save left beside the stage goes with the next run of any
// other writer, where the directory lets them remove it (2775); in a sticky
// one (3775) it is named, once, with its owner and what to do, and its
// maker's own next run removes it. A new stage killed between its name and
// its rename has the stage's own rights meanwhile.
TEST(StageIdentity, AKilledSavesLeftoversGoWithAnotherWritersRun) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!strace_works()) GTEST_SKIP() << "needs strace";
  struct leftover_case {
    const char* name;
    uid_t saver;
    bool large;
    const char* kill;
    const char* prefix;  // of what the kill leaves
  } cases[] = {
      {"the owner's 'r' killed at its rename", owner, false, "rename:when=1", ".stage_1_1.new-"},
      {"a member's rewrite killed as its copy goes", colleague, true, "unlink:when=1",
       ".stage_1_1.old-"},
  };
  for (const leftover_case& c : cases) {
    for (mode_t directory_mode : {02775, 03775}) {
      SCOPED_TRACE(std::string(c.name) + " in a " + (directory_mode == 02775 ? "2775" : "3775") +
                   " directory");
      program_run program;
      give(program.work(), 0, team, directory_mode);
      const fs::path stage = program.work() / "stage_1_1";
      write_file(stage, c.large ? large_stage() : old_stage);
      give(stage, owner, team, 0664);
      run_killed(program, as_member(c.saver), replacing, c.kill);
      std::optional<fs::path> left;
      for (const fs::directory_entry& entry : fs::directory_iterator(program.work()))
        if (entry.path().filename().string().rfind(c.prefix, 0) == 0) left = entry.path();
      ASSERT_TRUE(left) << "the kill left nothing: " << program.files();
      const struct stat left_status = status_of(*left);
      EXPECT_EQ(left_status.st_mode & 0777 & ~(status_of(stage).st_mode & 0777), 0u)
          << "more rights than the stage";
      const std::string name = left->filename().string();

      program.launch.wrapper = as_member(carol);
      program.run("x\n");
      EXPECT_EQ(program.status, 0);
      if (directory_mode == 02775) {
        EXPECT_EQ(program.err, "");
        EXPECT_EQ(program.files(), "stage_1_1");
      } else {
        // Named.
        auto left_line = [&c](const std::string& what) {
          return "stage_1_1: left " + what + " (" + who(c.saver) +
                 "'s), named as a save's leftover, which this user may not remove here; it "
                 "never stops a save: its owner or the directory's owner may remove it by hand";
        };
        const std::vector<std::string> told = lines_of(program.err);
        EXPECT_NE(std::find(told.begin(), told.end(), left_line(name)), told.end()) << program.err;
        for (const std::string& line : told) EXPECT_EQ(line, left_line(name));
        EXPECT_TRUE(fs::exists(fs::symlink_status(*left)));
        program.launch.wrapper = as_member(c.saver);
        program.run("x\n");
        EXPECT_EQ(program.err, "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(*left))) << "its maker's run left it";
      }
      const std::string now = read_file(stage);
      EXPECT_TRUE(now == six_lines || now == (c.large ? large_stage() : old_stage));
      give(program.work(), 0, 0, 0755);
    }
  }
}

// Holds an OFD write lock on the file at `path`, as a running save holds
// its new stage, in a process of its own, until let_go(): the start of a
// run meets it as another program's.
class live_save_file {
 public:
  explicit live_save_file(const fs::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(done_[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const char said = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 'y' : 'n';
      if (::write(ready[1], &said, 1) != 1) std::_Exit(1);
      // Until the other end closes, whatever a read says.
      char ignored = 0;
      std::_Exit(::read(done_[0], &ignored, 1) == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(done_[0]);
    char said = 'n';
    held_ = holder_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  ~live_save_file() { let_go(); }
  live_save_file(const live_save_file&) = delete;
  live_save_file& operator=(const live_save_file&) = delete;
  bool held() const { return held_; }
  void let_go() {
    if (holder_ <= 0) return;
    ::close(done_[1]);
    int status = 0;
    ::waitpid(holder_, &status, 0);
    holder_ = -1;
  }

 private:
  pid_t holder_ = -1;
  int done_[2] = {-1, -1};
  bool held_ = false;
};

// A member's run starts beside three files named as new stages: one a
// running save holds (an OFD lock, held by another process), one a killed
// save left, which no one holds, and one this member may not open. The
// first stays, unnamed, until its holder lets go; the second goes; the
// third stays, named, and goes with its maker's run.
TEST(StageIdentity, ARunsStartLeavesWhatARunningSaveHolds) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  program_run program;
  give(program.work(), 0, team, 02775);
  const fs::path stage = program.work() / "stage_1_1";
  write_file(stage, old_stage);
  give(stage, owner, team, 0664);
  const std::string live = ".stage_1_1.new-live01", killed = ".stage_1_1.new-dead02",
                    shut = ".stage_1_1.new-shut03";
  for (const std::string& name : {live, killed, shut}) {
    write_file(program.work() / name, "a new stage\n");
    give(program.work() / name, colleague, team, name == shut ? 0600 : 0664);
  }
  live_save_file holder(program.work() / live);
  ASSERT_TRUE(holder.held()) << "no OFD lock here";
  program.launch.wrapper = as_member(carol);
  program.run("x\n");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.err, "stage_1_1: left " + shut + " (" + who(colleague) +
                             "'s), named as a save's leftover, which this user may not open to "
                             "see whether a running save holds it: Permission denied; it never "
                             "stops a save: the next run of one who may read it removes it, or "
                             "its owner may remove it by hand\n");
  EXPECT_EQ(program.files(), live + " " + shut + " stage_1_1");

  holder.let_go();
  program.run("x\n");
  EXPECT_EQ(program.files(), shut + " stage_1_1") << "left once no one held it";
  program.launch.wrapper = as_member(colleague);
  program.run("x\n");
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.files(), "stage_1_1");
  EXPECT_EQ(read_file(stage), old_stage);
  give(program.work(), 0, 0, 0755);
}

}  // namespace

namespace {

// Whatever someone who may not write the stage plants as the lock file of
// earlier development builds, in a 1777 or a 3775 directory, saves still take turns
// on the stage's own lock: with the test holding it, a member's rewrite in
// place waits, blocked, and changes nothing; once it is let go the save
// goes through, having said only that it waited. All the directories at
// once, so that the waits overlap.
TEST(StageIdentity, SavesTakeTurnsWhateverIsPlantedAsTheLockFile) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  if (!lock_waits_visible()) GTEST_SKIP() << "needs /proc/locks to see a save wait";
  struct one {
    std::string name;
    std::unique_ptr<program_run> dir;
    std::unique_ptr<save_lock> lock;
    std::unique_ptr<live_program> program;
  };
  std::vector<one> all;
  for (mode_t directory_mode : {01777, 03775}) {
    for (const planted_kind& kind : planted_kinds) {
      one o;
      o.name = std::string(kind.name) + " in a " + (directory_mode == 01777 ? "1777" : "3775") +
               " directory";
      o.dir = std::make_unique<program_run>();
      const fs::path work = o.dir->work();
      give(work, 0, directory_mode == 01777 ? 0 : team, directory_mode);
      write_file(work / "stage_1_1", old_stage);
      give(work / "stage_1_1", owner, team, 0664);
      const fs::path planters = o.dir->scratch("planters_own");
      write_file(planters, "the planter's own file\n");
      give(planters, outsider, outsider, 0644);
      const std::string plant =
          command_line(as_user(outsider, outsider, std::to_string(team))) + " sh -c \"" +
          with_paths(kind.command, work / ".stage_1_1.lock", o.dir->scratch("private"), planters) +
          "\"";
      ASSERT_EQ(std::system(plant.c_str()), 0) << plant;
      launch_options how;
      how.wrapper = as_member(colleague);
      o.program = std::make_unique<live_program>(work, how);
      ASSERT_TRUE(o.program->send(six_line_answers.substr(0, six_line_answers.size() - 2)));
      all.push_back(std::move(o));
    }
  }
  for (one& o : all) {
    ASSERT_TRUE(o.program->wait_for(required_until_last)) << o.name;
    o.lock = std::make_unique<save_lock>(o.dir->work());
    ASSERT_TRUE(o.lock->held()) << o.name;
    ASSERT_TRUE(o.program->send("4\nx\n"));
    o.program->close_input();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (one& o : all) {
    SCOPED_TRACE(o.name);
    bool waiting = false;
    while (!(waiting = waits_for_save_lock(*o.program)) && !o.program->ended() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waiting) << "the save did not wait for the stage's lock";
    EXPECT_EQ(read_file(o.dir->work() / "stage_1_1"), old_stage) << "a save went on meanwhile";
  }
  for (one& o : all) o.lock->release();
  for (one& o : all) {
    SCOPED_TRACE(o.name);
    const int status = o.program->wait_end(std::chrono::seconds(15));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Nothing is said but the wait, and the planted file stays.
    EXPECT_EQ(o.program->err, waiting_line(getpid()));
    EXPECT_TRUE(fs::exists(fs::symlink_status(o.dir->work() / ".stage_1_1.lock")));
    EXPECT_EQ(read_file(o.dir->work() / "stage_1_1"), six_lines);
    give(o.dir->work(), 0, 0, 0755);
  }
}

// A lock file of earlier development builds that its planter holds (fcntl's,
// on a file anyone may open) is an ordinary file: the save neither waits for
// it nor says anything of it, and leaves it as it was.
TEST(StageIdentity, AHeldLockFileOfEarlierBuildsDelaysNoSave) {
  SKIP_UNLESS_ROOT_WITH_SETPRIV();
  for (const std::string& answers : {adding.input, required_session}) {
    SCOPED_TRACE(answers);
    program_run dir;
    give(dir.work(), 0, 0, 01777);
    const fs::path stage = dir.work() / "stage_1_1";
    write_file(stage, old_stage);
    give(stage, owner, team, 0664);
    const fs::path lock_file = dir.work() / ".stage_1_1.lock";
    ASSERT_EQ(
        std::system((command_line(as_user(outsider, outsider)) + " sh -c \"printf 'theirs' > '" +
                     lock_file.string() + "' && chmod 0666 '" + lock_file.string() + "'\"")
                        .c_str()),
        0);
    lock_holder holder(lock_file, lock_holder::kind::fcntl_write, outsider, outsider);
    ASSERT_TRUE(holder.held()) << holder.why_not();
    program_run& program = dir;
    program.launch.wrapper = as_member(colleague);
    const auto sent = std::chrono::steady_clock::now();
    program.run(answers);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.err, "");
    EXPECT_LT(took, std::chrono::seconds(3)) << "the save waited";
    EXPECT_EQ(read_file(stage), answers[0] == 'o' ? old_stage + bonuses : six_lines);
    EXPECT_EQ(read_file(lock_file), "theirs");
    EXPECT_FALSE(record_on(stage));
  }
}

}  // namespace
