#pragma once

#include <string>

#include "stage/disk.h"

// The file system the program really saves to. What both platforms do
// alike (the temporaries' names and tries, the probe for a directory that
// takes new files, the lock's bookkeeping) is in real_disk.cpp; the calls
// of each system are in real_disk_posix.cpp and real_disk_windows.cpp.
class real_disk : public disk {
 public:
  real_disk();
  ~real_disk() override;
  real_disk(const real_disk&) = delete;
  real_disk& operator=(const real_disk&) = delete;

  bool look(const std::string& path, facts* found, std::string* err) override;
  bool may_write(long long owner, const facts& file) override;
  long long user() override;
  bool resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
               std::string* err) override;
  bool stat(const std::string& path, kind* what, std::string* err) override;
  bool check(const std::string& path, need what, std::string* err) override;
  bool lock(const std::string& path, const waiting_call& waiting, std::string* why) override;
  void unlock() override;
  bool names_beside(const std::string& path, const std::string& prefix,
                    std::vector<std::string>* names, std::string* err) override;
  bool create_temporary(const std::string& path, handle* file, std::string* temporary,
                        std::string* err) override;
  bool open_for_append(const std::string& path, const facts& expected, const waiting_call& waiting,
                       handle* file, std::uint64_t* size, std::string* err) override;
  bool write(handle file, std::string_view text, std::string* err) override;
  bool sync(handle file, std::string* err) override;
  bool truncate(handle file, std::uint64_t size, std::string* err) override;
  bool close(handle file, std::string* err) override;
  bool give_identity(const std::string& path, const facts& stage, handle file,
                     std::string* err) override;
  bool give_copy_rights(const facts& stage, handle file, std::string* err) override;
  bool open_existing(const std::string& path, const facts& expected, access how,
                     const waiting_call& waiting, handle* file, std::string* err) override;
  bool read_at(handle file, std::uint64_t offset, char* into, std::size_t size, std::size_t* got,
               std::string* err) override;
  bool write_at(handle file, std::uint64_t offset, std::string_view bytes,
                std::string* err) override;
  bool overwrite(handle file, std::string_view bytes, translation how, std::string* err) override;
  bool replace(const std::string& from, const std::string& to, bool* moved,
               std::string* err) override;
  bool remove(const std::string& path, std::string* err) override;
  bool retire(const std::string& path, bool* gone, std::string* err) override;

 private:
#ifndef _WIN32
  // Puts the list of names of the directory `dir` on stable storage.
  bool sync_directory(const std::string& dir, std::string* err);
#endif
  // The three checks of check(); each system's file has the first two.
  bool check_writable(const std::string& path, std::string* err);
  bool check_readable(const std::string& path, std::string* err);
  bool check_can_create(const std::string& path, std::string* err);
  // What each system's file provides beside the operations above.
  enum class made { file, name_taken, failed };
  // Makes the file `name`, which must not exist yet, open for writing. A
  // probe is made only to be discarded, and goes away by itself on systems
  // that can do that.
  made make_new_file(const std::string& name, bool probe, handle* file, std::string* err);
  bool discard_probe(handle probe, const std::string& name, std::string* err);
  // One temporary beside `path`, tried under new names until one is free.
  bool make_beside(const std::string& path, bool probe, handle* file, std::string* name,
                   std::string* err);
  // Checks, leaving nothing behind, that `dir` takes new files, where the
  // system has a way to; *checked tells whether it had.
  bool probe_directory(const std::string& dir, bool* checked, std::string* err);
  // Waits for the lock of the stage at `path`, which *lock then holds, made
  // under the name *name.
  bool take_lock(const std::string& path, const waiting_call& waiting, handle* lock,
                 std::string* name, std::string* why);
  void drop_lock(handle lock, const std::string& name);
  void release_lock();

  static constexpr handle no_lock = -1;
  handle lock_ = no_lock;          // what holds the lock, while it is held
  std::string lock_name_;          // the lock's file, removed when it is let go
  unsigned long long unique_ = 0;  // feeds the temporaries' names
};
