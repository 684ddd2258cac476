#pragma once

// POSIX systems only.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/live_program.h"

// The lock saves of stage_1_1 take turns on, held by a test as another
// program saving there holds it: a write lock (fcntl's) on the whole of the
// stage's own file. A stage that is not there has no lock to hold.
class save_lock {
 public:
  // Takes it at once, or not at all (held() tells).
  explicit save_lock(const std::filesystem::path& dir);
  ~save_lock() { release(); }
  save_lock(const save_lock&) = delete;
  save_lock& operator=(const save_lock&) = delete;
  bool held() const { return held_; }
  // Lets go of it, as a save's end does: the stage is closed.
  void release();

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Whether this system shows, in /proc/locks, which processes wait for a
// lock: without it no test can tell that a save waited for another.
bool lock_waits_visible();

// Whether the save of `program` waits for its turn on a lock that another
// process holds: blocked on it (fcntl's), as /proc/locks shows it ("->
// POSIX ... pid ..."), where a terminal watches the wait; where none does
// (the tests' pipes), it tries the lock again and again for a bounded
// time, and this tells once it has said that it waits. A save tries for
// its lock for about a second before either, and says so as it starts.
bool waits_for_save_lock(live_program& program);

// The line a save tells on standard error once it has waited a while for
// the lock that process `holder` holds, a process of the test's
// (waiting_for()).
std::string waiting_line(pid_t holder);

// A process of its own that holds a lock on a file for as long as the
// object lives, as another user of the machine: it runs as `uid` and `gid`
// with no other groups, opens the file as that user may, takes the lock,
// and only then tells the test that it holds it. The destructor ends it by
// its process id.
class lock_holder {
 public:
  enum class kind {
    fcntl_read,   // a read lock (F_RDLCK) on the whole file, open to read
    fcntl_write,  // a write lock (F_WRLCK) on the whole file, open to write
    flock_shared,
    flock_exclusive,
  };
  lock_holder(const std::filesystem::path& path, kind what, uid_t uid, gid_t gid);
  ~lock_holder();
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;

  // Whether it holds the lock; why not, where it does not.
  bool held() const { return held_; }
  const std::string& why_not() const { return why_not_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  std::string why_not_;
};
