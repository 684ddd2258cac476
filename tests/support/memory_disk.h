#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stage/disk.h"

// A disk held in memory, for the tests and the fuzzer: paths are plain
// strings, "." is the working directory, and any operation can be told to
// fail with a chosen reason. Writes reach a file at once, as on a real disk.
class memory_disk : public disk {
 public:
  // What is at a path.
  struct node {
    kind what = kind::regular;
    std::string bytes;   // a regular file's content
    std::string target;  // a symbolic link's target (then `what` is unused)
    bool link = false;
    unsigned mode = 0644;
    int links = 1;  // names of a regular file, this one among them
  };

  void put_file(const std::string& path, const std::string& bytes, unsigned mode = 0644,
                int links = 1);
  void put_directory(const std::string& path);
  void put_link(const std::string& path, const std::string& target);
  // A FIFO, a device or a socket: neither a regular file nor a directory.
  void put_other(const std::string& path);

  // The content of the regular file at `path` (links not followed), or
  // nothing when there is none.
  std::optional<std::string> file(const std::string& path) const;
  const node* at(const std::string& path) const;
  // Every path held, sorted.
  std::vector<std::string> paths() const;

  // Makes the `nth` operation from now on fail with `reason`, whichever it
  // is (1 is the next one).
  void fail_operation(int nth, const std::string& reason);
  // Makes the `nth` call of the named operation from now on fail.
  void fail(const std::string& operation, const std::string& reason, int nth = 1);
  // The operations called so far, by name, in order.
  const std::vector<std::string>& log() const { return log_; }
  // For each operation of log(): whether a save's guard held the signals
  // back at the time.
  const std::vector<bool>& held_log() const { return held_log_; }
  bool locked() const { return locked_; }

  bool resolve(const std::string& name, std::string* path, std::string* err) override;
  bool stat(const std::string& path, kind* what, std::string* err) override;
  bool check_writable(const std::string& path, std::string* err) override;
  bool check_readable(const std::string& path, std::string* err) override;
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
  bool give_identity(const std::string& path, handle file, std::string* err) override;
  bool open_for_rewrite(const std::string& path, handle* file, std::string* old,
                        std::string* err) override;
  bool overwrite(handle file, std::string_view bytes, translation how, std::string* err) override;
  bool rename(const std::string& from, const std::string& to, std::string* err) override;
  bool remove(const std::string& path, std::string* err) override;
  bool sync_directory(const std::string& dir, std::string* err) override;

 private:
  // Logs the operation; true (with the reason in *err) when it is to fail.
  bool fails(const char* operation, std::string* err);
  // The regular file behind an open handle, or nothing (with the reason).
  node* open_file(handle file, std::string* err);
  bool directory_exists(const std::string& dir) const;
  // Opens the existing regular file at `path`.
  bool open_existing(const std::string& path, handle* file, std::string* err);

  std::map<std::string, node> nodes_;
  std::map<handle, std::string> open_;  // handle -> path of the file
  handle next_handle_ = 3;
  int next_temporary_ = 0;
  bool locked_ = false;

  std::vector<std::string> log_;
  std::vector<bool> held_log_;
  int calls_ = 0;
  std::map<int, std::string> fail_at_call_;  // call number -> reason
  struct planned_failure {
    std::string operation, reason;
    int nth;
  };
  std::vector<planned_failure> planned_;
};
