#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stage/disk.h"

// A disk held in memory, for the tests and the fuzzer: paths are plain
// strings, "." is the working directory, and any operation can be told to
// fail with a chosen reason. What is written is seen in the file at once,
// as the system shows it; a failing operation changes nothing (a real write
// may fail part-way). A directory whose mode has no write bit takes no new
// names and gives up none.
//
// What a power cut keeps follows the rules that ext4 (data=ordered) and xfs
// keep, read conservatively, as POSIX promises them:
//  - A regular file's bytes and mode are on stable storage as of its last
//    sync(); a new file's, as it was created: empty. Until the next sync
//    succeeds, a cut finds the file as it was stored, or as it is now, or
//    torn between the two, as written back one block of `block_size` bytes
//    at a time, each block whole or not at all:
//    - a file only added to keeps its stored bytes and a part of the
//      addition that ends at a block's end: the length reaches the disk no
//      sooner than the bytes it covers (ordered data on ext4, size updates
//      at the end of writeback on xfs);
//    - a file rewritten may have its first blocks new and the rest old, and
//      its length old or new, as a rewrite in place leaves it (other orders
//      of the blocks tear it just as much; these stand for them).
//    A sync that fails may have stored any of those forms, so after it every
//    one of them stays possible until a sync succeeds.
//  - A name made, replaced (rename) or removed is on stable storage once
//    sync_directory() of its directory succeeds. Until then a cut finds the
//    directory's names as at its last sync or as after any of the changes
//    since, in order, as the journal commits them. On ext4 a file's sync in
//    practice also commits its new name, and a rename over a file flushes
//    the new one's bytes first (auto_da_alloc); POSIX promises neither, so
//    a cut here may still lose that name, and those bytes.
//  - What a test puts on the disk (put_file() and the like) was there when
//    the power last came on.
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
    int inode = 0;  // which file a regular one is: a rename keeps it
    long long owner = memory_disk::this_user;
    long long group = memory_disk::this_user;
    bool append_only = false;
  };

  // The user the program runs as here, and another one.
  static constexpr long long this_user = 1000;
  static constexpr long long someone_else = 1001;

  // How much of a file the system writes back to the disk at a time.
  static constexpr std::size_t block_size = 4096;

  void put_file(const std::string& path, const std::string& bytes, unsigned mode = 0644,
                int links = 1);
  // With `mode` 0555, say, the directory takes no new names.
  void put_directory(const std::string& path, unsigned mode = 0755);
  void put_link(const std::string& path, const std::string& target);
  // A FIFO, a device or a socket: neither a regular file nor a directory.
  void put_other(const std::string& path);
  // Gives the file at `path` another owner and group.
  void give(const std::string& path, long long owner, long long group);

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

  // Calls `call` before every operation from now on, as the disk is between
  // that one and the one before: where a power cut may fall.
  void call_between_operations(std::function<void()> call) { between_ = std::move(call); }
  // Every disk a power cut at this instant may leave, as it is found when
  // the power comes back: no file open, nothing locked, no failures planned,
  // and everything on it stored.
  std::vector<memory_disk> after_power_cut() const;

  bool look(const std::string& path, facts* found, std::string* err) override;
  bool may_write(long long owner, const facts& file) override;
  long long user() override { return this_user; }
  bool resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
               std::string* err) override;
  bool stat(const std::string& path, kind* what, std::string* err) override;
  // Logged as "check_writable", "check_readable" or "check_can_create".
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

  // The two steps of replace() and retire(), logged each as an operation of
  // its own: a name put in another's place, and the directory's names put on
  // stable storage.
  virtual bool rename(const std::string& from, const std::string& to, std::string* err);
  virtual bool sync_directory(const std::string& dir, std::string* err);

 private:
  // Logs the operation; true (with the reason in *err) when it is to fail.
  bool fails(const char* operation, std::string* err);
  // The regular file behind an open handle, or nothing (with the reason).
  node* open_file(handle file, std::string* err);
  bool directory_exists(const std::string& dir) const;
  // What look() tells of `path`.
  facts facts_of(const std::string& path) const;
  // Whether names can be made in, or taken out of, directory `dir`.
  bool takes_names(const std::string& dir, std::string* err) const;
  // A file's bytes and mode, as they are or as they are stored.
  struct file_state {
    std::string bytes;
    unsigned mode = 0;
    bool operator==(const file_state& other) const {
      return bytes == other.bytes && mode == other.mode;
    }
  };
  // What a regular file holds now, by inode, named or not.
  file_state written(int inode) const;
  // Every form a cut may find the regular file `inode` in.
  std::vector<file_state> stored_forms(int inode) const;
  // Puts `n` at `path`, stored as it is now.
  void put(const std::string& path, node n);
  // Keeps the names of `dir` as they are before and after a change, so that
  // a cut can find any of them; note_unnamed() keeps a file that loses its
  // last name.
  void before_name_change(const std::string& dir);
  void after_name_change(const std::string& dir);
  void note_unnamed(const node& n);
  std::map<std::string, node> names_in(const std::string& dir) const;
  // Whether the file at `path` has any of the permission `bits`.
  bool allows(const std::string& path, unsigned bits, std::string* err) const;
  // Opens the existing regular file at `path`, which must be `expected`
  // where that describes a file.
  bool open_named(const std::string& path, const facts& expected, handle* file, std::string* err);

  std::map<std::string, node> nodes_;
  std::map<handle, std::string> open_;  // handle -> path of the file
  handle next_handle_ = 3;
  int next_temporary_ = 0;
  bool locked_ = false;
  int next_inode_ = 1;

  // By inode: every form a regular file may be found in on stable storage;
  // one once a sync succeeded, more after a sync that failed.
  std::map<int, std::vector<file_state>> stored_;
  // By inode: what a regular file held when it lost its last name, which a
  // cut may give back.
  std::map<int, file_state> unnamed_;
  // For each directory whose names changed since its last sync: its names
  // as at that sync, then after each change since.
  std::map<std::string, std::vector<std::map<std::string, node>>> name_history_;
  std::function<void()> between_;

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

// Whether Ctrl-C and the like are held back at this moment, as a save's
// guard holds them: read from the signal mask. Windows has no mask to read:
// there it is always false.
bool signals_held_back();
