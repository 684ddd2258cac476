#pragma once

#include <string>

#ifndef _WIN32
#include <csignal>
#endif

#include "stage/disk.h"

// The file system the program really saves to: POSIX calls, or the Windows
// API on Windows.
class real_disk : public disk {
 public:
  real_disk();
  ~real_disk() override;
  real_disk(const real_disk&) = delete;
  real_disk& operator=(const real_disk&) = delete;

  bool resolve(const std::string& name, std::string* path, std::string* err) override;
  bool stat(const std::string& path, kind* what, std::string* err) override;
  bool check_writable(const std::string& path, std::string* err) override;
  bool check_can_create(const std::string& path, std::string* err) override;
  bool lock(const std::string& path, std::string* err) override;
  void unlock() override;
  bool create_temporary(const std::string& path, handle* file, std::string* temporary,
                        std::string* err) override;
  bool open_for_append(const std::string& path, handle* file, std::uint64_t* size,
                       std::string* err) override;
  bool write(handle file, std::string_view text, std::string* err) override;
  bool sync(handle file, std::string* err) override;
  bool truncate(handle file, std::uint64_t size, std::string* err) override;
  bool close(handle file, std::string* err) override;
  bool copy_permissions(const std::string& path, handle file, std::string* err) override;
  bool rename(const std::string& from, const std::string& to, std::string* err) override;
  bool remove(const std::string& path, std::string* err) override;
  bool sync_directory(const std::string& dir, std::string* err) override;

  // A save is never cut short by Ctrl-C and the like: from lock() to
  // unlock() their handler waits. saves_ended() counts the saves that got
  // to their unlock(), so that the handler can tell whether the dialogue it
  // interrupts saved already.
  static unsigned long saves_ended();
#ifdef _WIN32
  // Ctrl-C runs its handler on a thread of its own. It calls hold_saves()
  // first, which waits for a save that runs to end and keeps any other from
  // starting; it gives saves_ended().
  static unsigned long hold_saves();
#else
  // SIGINT, SIGTERM and SIGHUP, held back from lock() to unlock().
  static sigset_t held_signals();
#endif

 private:
  void release_lock();

  handle lock_ = -1;  // what holds the lock, while it is held
#ifndef _WIN32
  sigset_t unheld_;  // the signal mask to go back to at unlock()
#endif
  unsigned long long unique_ = 0;  // feeds the temporaries' names
};
