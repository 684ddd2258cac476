// The host of a POSIX system: the names of its users and groups, the
// clock, and whether someone at a terminal watches the program's waits.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

#include "stage/real_disk.h"

std::string real_host::name_of_user(long long user) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (user >= 0 &&
      ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr)
    return found->pw_name;
  return "user " + std::to_string(user);
}

std::string real_host::name_of_group(long long group) {
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (group >= 0 &&
      ::getgrgid_r(static_cast<gid_t>(group), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr)
    return found->gr_name;
  return host::name_of_group(group);
}

bool real_host::watched() {
  if (::isatty(STDERR_FILENO) == 0) return false;
  const pid_t foreground = ::tcgetpgrp(STDERR_FILENO);
  return foreground != -1 && foreground == ::getpgrp();
}

std::int64_t real_host::now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void real_host::pause(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }
