// What the real disk tells of a program that holds a lock on the stage, and
// what a save that waits for it says, run as a whole program: a copy of the
// test's own (this program, as the disk running in the test sees it),
// another program (sleep) as another user, and an open file description's
// lock, which the system names no process for.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include "stage/real_disk.h"
#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace expected;

// A user id with no account, for a holder that runs as another user.
constexpr uid_t no_account = 4243;

// A process of the test's that holds a read lock on a file, as long as the
// object lives: an fcntl lock, its process's own, or an open file
// description's (F_OFD_SETLK). Where `runs_sleep`, it runs another program,
// sleep, once it holds the lock, which goes with it; as `uid` where that is
// not this one's (root only).
class read_lock_holder {
 public:
  enum class kind { process, open_file_description };
  read_lock_holder(const fs::path& file, kind how, bool runs_sleep, uid_t uid) {
    const std::string path = file.string();
    const char* const sleep_argv[] = {"sleep", "3600", nullptr};
    const char* sleep_path = access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec. The lock's
      // descriptor stays open through exec, and so does the lock.
      close(ready[0]);
      const int fd = open(path.c_str(), O_RDONLY);
      struct flock whole {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;
      const int command = how == kind::process ? F_SETLK : F_OFD_SETLK;
      if (fd < 0 || fcntl(fd, command, &whole) != 0) _exit(1);
      if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                               setresuid(uid, uid, uid) != 0))
        _exit(1);
      const char held = '1';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      if (runs_sleep) execv(sleep_path, const_cast<char* const*>(sleep_argv));
      for (;;) pause();
    }
    close(ready[1]);
    // Told once it holds the lock; the pipe ends once it runs sleep (the
    // pipe closes on exec), or once it ends.
    char held = '0';
    held_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == '1';
    if (runs_sleep) {
      char more = 0;
      held_ = held_ && read(ready[0], &more, 1) == 0;
    }
    close(ready[0]);
  }
  ~read_lock_holder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  read_lock_holder(const read_lock_holder&) = delete;
  read_lock_holder& operator=(const read_lock_holder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

std::string own_command() {
  std::ifstream comm("/proc/self/comm");
  std::string command;
  std::getline(comm, command);
  return command;
}

// The holder's user: another, with no account, where the test may run a
// process as one.
uid_t other_user() {
  return geteuid() == 0 && getpwuid(no_account) == nullptr ? no_account : geteuid();
}

struct holder_row {
  const char* name;
  read_lock_holder::kind how;
  bool runs_sleep;
};

const holder_row this_program = {"a copy of this program", read_lock_holder::kind::process, false};
const holder_row another_program = {"another program, as another user",
                                    read_lock_holder::kind::process, true};
const holder_row open_file_description = {"an open file description's lock",
                                          read_lock_holder::kind::open_file_description, false};

// A write lock meets the read lock; the disk tells its process, that
// process's name and user, and whether it runs this program, as the system
// tells them, or that the system names no process.
TEST(LockHolders, TheRealDiskTellsWhatTheSystemSaysOfThem) {
  for (const holder_row& row : {this_program, another_program, open_file_description}) {
    SCOPED_TRACE(row.name);
    program_run dir;
    dir.write_stage(long_stage);
    const fs::path stage = dir.work() / "stage_1_1";
    read_lock_holder holder(stage, row.how, row.runs_sleep, other_user());
    ASSERT_TRUE(holder.held());
    real_disk d;
    disk::handle writing = 0;
    std::string err;
    ASSERT_EQ(d.open(stage.string(), disk::access::write, &writing, &err), disk::opened::done)
        << err;
    disk::holder who;
    EXPECT_EQ(d.try_lock(writing, &who, &err), disk::locked::held) << err;
    d.close(writing, &err);
    if (row.how == read_lock_holder::kind::open_file_description) {
      EXPECT_TRUE(who.unnamed);
      EXPECT_EQ(who.process, 0);
      EXPECT_EQ(who.command, "");
      EXPECT_FALSE(who.this_program);
      continue;
    }
    EXPECT_FALSE(who.unnamed);
    EXPECT_EQ(who.process, holder.pid());
    EXPECT_EQ(who.command, row.runs_sleep ? "sleep" : own_command());
    EXPECT_EQ(who.user, other_user());
    EXPECT_EQ(who.this_program, !row.runs_sleep);
  }
}

// The program waits for another program's read lock, or an open file
// description's, and says so in those words; Ctrl-C's note says the same.
TEST(LockHolders, ASaveNamesTheProgramThatHoldsTheStage) {
  for (const holder_row& row : {another_program, open_file_description}) {
    SCOPED_TRACE(row.name);
    program_run dir;
    dir.write_stage(long_stage);
    read_lock_holder holder(dir.work() / "stage_1_1", row.how, row.runs_sleep, other_user());
    ASSERT_TRUE(holder.held());
    const passwd* account = getpwuid(other_user());
    const std::string user =
        account != nullptr ? account->pw_name : "user " + std::to_string(other_user());
    const std::string line =
        "stage_1_1: waiting for another program to let go of its lock on it (" +
        (row.runs_sleep ? "process " + std::to_string(holder.pid()) + " (sleep) of " + user
                        : std::string("the system does not say which process: an open file "
                                      "description lock")) +
        ")\n";
    live_program program(dir.work());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send("o\ny\ns\n20\n30\n"));
    ASSERT_TRUE(program.told(line, std::chrono::seconds(5))) << program.err;
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    const int status = program.wait_end(std::chrono::seconds(3));
    EXPECT_TRUE(died_by(status, SIGINT)) << status;
    EXPECT_EQ(program.err, line + interrupted_waiting);
    EXPECT_EQ(dir.stage(), long_stage);
  }
}

}  // namespace
