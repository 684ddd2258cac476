#pragma once

// POSIX systems only.

#include <sys/types.h>

#include <filesystem>
#include <string>

// A lock on the stage's own file, as saves take turns on it (fcntl's, on
// the whole file), held by a process of its own that the test starts: a
// write lock as another program's save holds it, or a read lock as a
// reader may. Being another process, it is not let go when the test opens
// and closes the stage meanwhile, as a lock of the test's own would be.
class stage_lock_holder {
 public:
  enum class kind { write, read };
  // Takes it at once, or not at all (held() tells).
  explicit stage_lock_holder(const std::filesystem::path& stage, kind how = kind::write);
  ~stage_lock_holder() { release(); }
  stage_lock_holder(const stage_lock_holder&) = delete;
  stage_lock_holder& operator=(const stage_lock_holder&) = delete;

  bool held() const { return held_; }
  // The process that holds it.
  pid_t pid() const { return pid_; }
  // Lets go of it: the holding process ends.
  void release();

 private:
  pid_t pid_ = -1;
  int control_ = -1;  // the holder ends when this closes
  bool held_ = false;
};

// Whether process `pid` is blocked, waiting for an fcntl lock that another
// process holds (/proc/locks shows it with "->").
bool blocked_on_a_lock(pid_t pid);

// The line a save tells on standard error once it has waited a while for
// the lock that process `holder` holds, a process of the test's, which runs
// another program than the save's.
std::string waiting_for(pid_t holder);
