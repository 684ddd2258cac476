#pragma once

#include <string>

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

#ifdef _WIN32
  // Ctrl-C runs its handler on a thread of its own, which could end the
  // program in the middle of a save. The handler calls hold_saves() first:
  // it waits for a save that runs to end and keeps any other from
  // starting. Both give how many saves of the program have ended, so that
  // the handler can tell whether the dialogue it interrupts saved already.
  static unsigned long hold_saves();
  static unsigned long saves_ended();
#endif

 private:
  void release_lock();

  handle lock_ = -1;               // what holds the lock, while it is held
  unsigned long long unique_ = 0;  // feeds the temporaries' names
};
