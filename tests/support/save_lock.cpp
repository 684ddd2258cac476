#include "tests/support/save_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

save_lock::save_lock(const std::filesystem::path& dir)
    : name_((dir / ".stage_1_1.lock").string()),
      fd_(open(name_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0200)) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &whole) == 0;
}

void save_lock::release() {
  if (fd_ < 0) return;
  unlink(name_.c_str());
  close(fd_);
  fd_ = -1;
  held_ = false;
}

bool waits_for_save_lock(pid_t pid) {
  // A blocked waiter shows in /proc/locks as "-> POSIX ... pid ...".
  std::ifstream locks("/proc/locks");
  const std::string process = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> POSIX") != std::string::npos && line.find(process) != std::string::npos)
      return true;
  return false;
}

bool tries_for_save_lock(pid_t pid) {
  if (waits_for_save_lock(pid)) return true;
  std::error_code ignored;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ignored);
    if (target.filename() == ".stage_1_1.lock") return true;
  }
  return false;
}

std::string waiting_line(pid_t holder) {
  std::ifstream comm("/proc/" + std::to_string(holder) + "/comm");
  std::string command;
  std::getline(comm, command);
  return "stage_1_1: waiting for another program's save to end (process " + std::to_string(holder) +
         " (" + command + "))\n";
}
