#pragma once

#include <set>
#include <string>
#include <vector>
#ifdef _WIN32
#include <map>
#endif

#include "stage/disk.h"
#include "stage/host.h"

// The system's own clock, user database and sleep.
class real_host final : public host {
 public:
  std::int64_t now() override;
  std::string name_of_user(long long user) override;
#ifndef _WIN32
  std::string name_of_group(long long group) override;
#endif
  void pause(std::chrono::milliseconds how_long) override;
  bool watched() override;
  std::set<std::string>& unstored_names() override { return unstored_; }

 private:
  std::set<std::string> unstored_;
};

// The file system the program really saves to: the system's own calls,
// one for each operation where the system has one (real_disk_posix.cpp,
// real_disk_windows.cpp). What it learns once, at its start (who the
// program runs as, its groups, its umask), it keeps.
class real_disk : public disk {
 public:
  real_disk();
  ~real_disk() override = default;
  real_disk(const real_disk&) = delete;
  real_disk& operator=(const real_disk&) = delete;

  abilities can() const override;
  bool look(const std::string& path, facts* found, std::string* err) override;
  bool look_open(handle file, facts* found, std::string* err) override;
  bool read_link(const std::string& path, std::string* target, std::string* err) override;
  bool may(const std::string& path, use how, std::string* err) override;
  long long user() override { return user_; }
  long long user_group() override { return group_; }
  bool in_group(long long group) override;
  unsigned new_file_mask() override { return mask_; }
  bool list(const std::string& dir, const std::string& prefix, std::size_t most,
            std::vector<std::string>* names, bool* complete, std::string* err) override;
  opened open(const std::string& path, access how, handle* file, std::string* err) override;
  bool read_at(handle file, std::uint64_t offset, char* into, std::size_t size, std::size_t* got,
               std::string* err) override;
  bool write_at(handle file, std::uint64_t offset, std::string_view bytes,
                std::string* err) override;
  bool append(handle file, std::string_view bytes, std::string* err) override;
  bool truncate(handle file, std::uint64_t size, std::string* err) override;
  bool sync(handle file, std::string* err) override;
  bool close(handle file, std::string* err) override;
  locked try_lock(handle file, holder* who, std::string* err) override;
  locked try_shared_lock(handle file, holder* who, std::string* err) override;
  bool wait_shared_lock(handle file, std::string* err) override;
  bool wait_lock(handle file, std::string* err) override;
  record read_record(handle file, std::string* bytes, std::string* err) override;
  set write_record(handle file, std::string_view bytes, std::string* err) override;
  bool remove_record(handle file, std::string* err) override;
  made make_unnamed(const std::string& dir, unsigned mode, handle* file, std::string* err) override;
  named give_name(handle file, const std::string& path, std::string* err) override;
  named make_named(const std::string& path, handle* file, std::string* err) override;
  bool set_owner(handle file, long long owner, long long group, std::string* err) override;
  bool set_mode(handle file, unsigned mode, std::string* err) override;
  bool list_attributes(handle file, std::vector<std::string>* names, std::string* err) override;
  attribute read_attribute(handle file, const std::string& name, std::string* value,
                           std::string* err) override;
  set write_attribute(handle file, const std::string& name, std::string_view value,
                      std::string* err) override;
  bool remove_attribute(handle file, const std::string& name, std::string* err) override;
  bool rename(const std::string& from, const std::string& to, std::string* err) override;
  named rename_to_new(const std::string& from, const std::string& to, std::string* err) override;
  bool remove(const std::string& path, std::string* err) override;
  flushed sync_directory(const std::string& dir, std::string* err) override;
  bool sync_file_system(handle file, std::string* err) override;
  bool mark_waiting(handle file, bool waiting) override;
  bool others_waiting(handle file) override;
  bool unlock(handle file, std::string* err) override;
  bool kept_open(const std::string& path) override;
  bool hold_as_own(handle file, bool own, std::string* err) override;
  own_lock probe_own_lock(const std::string& path, facts* opened_as, std::string* err) override;

 private:
  long long user_ = no_id;
  long long group_ = no_id;        // the program's own group
  std::vector<long long> groups_;  // and its others
  unsigned mask_ = 022;
  bool unnamed_files_ = false;  // whether an unnamed file can be given a name
#ifdef _WIN32
  // The full path each open file was opened by: a file's streams, its
  // record among them, are opened by its path, and an access list is set
  // with the inheritance its folder gives through it.
  std::map<handle, std::wstring> paths_;
#endif
};
