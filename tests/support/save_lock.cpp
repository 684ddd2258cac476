#include "tests/support/save_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "tests/support/stage_lock_holder.h"

// An fcntl lock belongs to the process, so closing any other descriptor of the same file in this
// process would drop it too.
save_lock::save_lock(const std::filesystem::path& dir)
    : fd_(open((dir / "stage_1_1").c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
  // The start and length stay zero, which covers the file to its end however far it grows.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &whole) == 0;
}

// Setting fd_ to -1 makes a second call, such as the destructor's, do nothing.
void save_lock::release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  held_ = false;
}

bool lock_waits_visible() {
  std::ifstream locks("/proc/locks");
  return static_cast<bool>(locks);
}

bool waits_for_save_lock(live_program& program) {
  // Another save of this program, or a lock of another program's.
  for (const char* waiting : {"stage_1_1: waiting for another save of this program to end",
                              "stage_1_1: waiting for another program to let go of its lock"})
    if (program.told(waiting)) return true;
  // A blocked waiter shows as "N: -> POSIX  ADVISORY  WRITE pid dev:inode 0 EOF".
  std::ifstream locks("/proc/locks");
  const std::string process = " " + std::to_string(program.pid()) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> POSIX") != std::string::npos && line.find(process) != std::string::npos)
      return true;
  return false;
}

std::string waiting_line(pid_t holder) { return waiting_for(holder); }

namespace {

// The holder's side, between fork and its end: only calls that are safe in
// a copy of a process that may have threads. It writes a zero byte once it
// holds the lock, or the error number that stopped it, and waits to be
// ended.
[[noreturn]] void hold(const char* path, lock_holder::kind what, uid_t uid, gid_t gid, int told) {
  auto give_up = [told](int error_number) {
    const unsigned char code = static_cast<unsigned char>(error_number);
    if (write(told, &code, 1) != 1) _exit(2);
    _exit(1);
  };
  // The groups and gid go first: once the uid is another user's, the right to change them is gone.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    give_up(errno);
  const bool reads = what == lock_holder::kind::fcntl_read ||
                     what == lock_holder::kind::flock_shared ||
                     what == lock_holder::kind::flock_exclusive;
  // fcntl needs a descriptor open to write for a write lock and to read for a read lock; flock
  // takes either.
  const int fd = open(path, (reads ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) give_up(errno);
  int done = -1;
  struct flock whole {};
  whole.l_whence = SEEK_SET;
  switch (what) {
    case lock_holder::kind::fcntl_read:
      whole.l_type = F_RDLCK;
      done = fcntl(fd, F_SETLK, &whole);
      break;
    case lock_holder::kind::fcntl_write:
      whole.l_type = F_WRLCK;
      done = fcntl(fd, F_SETLK, &whole);
      break;
    case lock_holder::kind::flock_shared: done = flock(fd, LOCK_SH | LOCK_NB); break;
    case lock_holder::kind::flock_exclusive: done = flock(fd, LOCK_EX | LOCK_NB); break;
  }
  if (done != 0) give_up(errno);
  const unsigned char held = 0;
  if (write(told, &held, 1) != 1) _exit(2);
  for (;;) pause();
}

}  // namespace

lock_holder::lock_holder(const std::filesystem::path& path, kind what, uid_t uid, gid_t gid) {
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) {
    why_not_ = std::strerror(errno);
    return;
  }
  const std::string where = path.string();
  pid_ = fork();
  if (pid_ == 0) {
    close(told[0]);
    hold(where.c_str(), what, uid, gid, told[1]);
  }
  // With this end closed, a child that dies early gives end of file, so read returns 0 and the
  // wait ends at once.
  close(told[1]);
  if (pid_ < 0) {
    why_not_ = std::strerror(errno);
    close(told[0]);
    return;
  }
  // Bounded: a holder that says nothing in five seconds holds nothing.
  pollfd ready{told[0], POLLIN, 0};
  unsigned char answer = 0;
  if (poll(&ready, 1, 5000) == 1 && read(told[0], &answer, 1) == 1) {
    held_ = answer == 0;
    if (!held_) why_not_ = std::strerror(answer);
  } else {
    why_not_ = "the holder did not answer";
  }
  close(told[0]);
}

lock_holder::~lock_holder() {
  // A failed fork leaves -1, which kill would take as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}
