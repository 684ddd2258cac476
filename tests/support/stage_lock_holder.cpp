/*
 * Keeps a lock on the stage in a forked child, and reads /proc to tell who waits for a lock and
 * who holds one. The child reports over one pipe whether it got the lock, and the constructor
 * returns only after that. It then lives until the other pipe closes, which release() does before
 * reaping it.
 */
#include "tests/support/stage_lock_holder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

stage_lock_holder::stage_lock_holder(const std::filesystem::path& stage, kind how) {
  // Made before the fork, since allocating in the child could deadlock on a lock another thread
  // held.
  const std::string path = stage.string();
  int ready[2] = {-1, -1}, control[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(control, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe between fork and exec in a process that may
    // have threads.
    // It keeps none of the test's descriptors: a pipe to a program's input
    // it held would keep that input from ending.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1] && fd != control[0]) close(fd);
    const int fd = open(path.c_str(), how == kind::write ? O_WRONLY : O_RDONLY);
    // Zeroed l_start and l_len cover the file from its first byte to its end, however far it
    // grows.
    struct flock whole {};
    whole.l_type = how == kind::write ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    const char taken = fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 ? '1' : '0';
    if (write(ready[1], &taken, 1) != 1) _exit(1);
    char ignored = 0;
    // Ends at end of input, which comes only because the loop above closed the child's own copy of
    // control[1].
    while (read(control[0], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  // With this copy open, the read below would never end if the child died before reporting.
  close(ready[1]);
  close(control[0]);
  char taken = '0';
  if (pid_ > 0 && read(ready[0], &taken, 1) != 1) taken = '0';
  close(ready[0]);
  control_ = control[1];
  held_ = taken == '1';
  if (pid_ < 0) {
    close(control_);
    control_ = -1;
  }
}

void stage_lock_holder::release() {
  // Must come before waitpid, which would otherwise wait forever.
  if (control_ >= 0) close(control_);
  control_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  held_ = false;
}

bool blocked_on_a_lock(pid_t pid) {
  // "2: -> POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, type, advisory, mode, who;
    fields >> number >> arrow >> type >> advisory >> mode >> who;
    // A held lock's line has no arrow, so "POSIX" lands in `arrow` there.
    if (arrow == "->" && who == std::to_string(pid)) return true;
  }
  return false;
}

std::string waiting_for(pid_t holder) {
  const std::string proc = "/proc/" + std::to_string(holder);
  std::ifstream comm(proc + "/comm");
  std::string command;
  std::getline(comm, command);
  struct stat st {};
  std::string user = "someone";
  if (stat(proc.c_str(), &st) == 0) {
    const passwd* account = getpwuid(st.st_uid);
    user = account != nullptr ? account->pw_name : "user " + std::to_string(st.st_uid);
  }
  return "stage_1_1: waiting for another program to let go of its lock on it (process " +
         std::to_string(holder) + " (" + command + ") of " + user + ")\n";
}
