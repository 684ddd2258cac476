#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

// The lock a save of stage_1_1 takes, held by a test as another program
// saving there holds it: a write lock on the lock file beside the stage.
class save_lock {
 public:
  // Takes it at once, or not at all (held() tells).
  explicit save_lock(const std::filesystem::path& dir);
  ~save_lock() { release(); }
  save_lock(const save_lock&) = delete;
  save_lock& operator=(const save_lock&) = delete;
  bool held() const { return held_; }
  // Lets go of it and removes the lock file, as a save does.
  void release();

 private:
  std::string name_;
  int fd_ = -1;
  bool held_ = false;
};

// Whether process `pid` is blocked waiting for a save's lock that another
// process holds: it is, once it has waited about a second and said so.
bool waits_for_save_lock(pid_t pid);

// Whether process `pid` has the lock file open without the lock: it waits
// for it, blocked or still trying again and again.
bool tries_for_save_lock(pid_t pid);

// The line a save tells on standard error once it has waited a while for
// the lock that process `holder` holds.
std::string waiting_line(pid_t holder);
