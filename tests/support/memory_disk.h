#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stage/access_list.h"
#include "stage/disk.h"
#include "stage/host.h"

// A disk held in memory, for the tests and the fuzzer, that follows the
// real one (a table of cases runs against both: memory_disk_test.cpp).
// Paths are plain strings, "." is the working directory; files are kept by
// inode, so that a file keeps its bytes, its record and its lock whatever
// its names do, and one with no name yet (make_unnamed()) or no longer is
// still there for those who have it open. Any operation can be told to
// fail with a chosen reason; a failing operation changes nothing.
//
// Users: the program runs as this_user, in this_user's group alone (more
// with join_group()); a file's owner, group and "other" bits decide what
// may() says, a directory's write bit whether it takes and gives up names,
// and its read bit whether it can be listed. Another program can be made
// to hold a file's lock, a read lock on it, or a lease on it, for a number
// of tries.
//
// What a power cut keeps follows journaling file systems (ext4 with
// data=ordered, xfs, btrfs), read conservatively:
//  - A file's bytes and what is known of it (its mode, owner, group,
//    access list and record) change in steps, each write, cut, record or
//    mode change one step. A cut finds each file as it was at its last
//    sync(), or as after any step since, or torn between two steps that
//    follow each other, with some of the later step's bytes, written back
//    one block of `block_size` bytes at a time, each block whole or not:
//    - a file added to keeps its bytes and a part of the addition that
//      ends at a block's end, with what was known of it at the earlier
//      step: ordered data reaches the disk before the length that covers
//      it, and the journal stores metadata in order, so a record set
//      before an addition is found with any part of it;
//    - a file rewritten may have its first blocks new and the rest old,
//      and its length old or new, with what was known of it at any step
//      since the last sync: bytes written over others are written back
//      whenever the system likes, ahead of any metadata not yet stored.
//      A record must be stored before a rewrite in place begins.
//    - and, on top of any of those forms, each block wholly inside the
//      length the file had at its last successful sync() that was written
//      over since, and not cut off whole in between, may come back as it
//      was then, as far as the form's length reaches, each on its own:
//      ordered data covers only newly allocated blocks, and a block written
//      over in place may reach the disk after metadata changed later (a
//      record removed, say). Only a sync() that succeeds stores them.
//      Bytes added past that length keep the model above.
//    A sync that fails may have stored any of those forms, so after it
//    every one stays possible until a sync succeeds.
//  - A name made, replaced or removed is on stable storage once
//    sync_directory() of its directory succeeds. Until then a cut finds the
//    directory's names as at its last sync or as after any of the changes
//    since, in order. A file that no name leads to after the cut is gone.
//  - What a test puts on the disk (put_file() and the like) was there when
//    the power last came on.
class memory_disk : public disk, public host {
 public:
  // The user the program runs as here, and another one.
  static constexpr long long this_user = 1000;
  static constexpr long long someone_else = 1001;
  // The umask: what new files lose.
  static constexpr unsigned umask_bits = 022;
  // How much of a file the system writes back to the disk at a time.
  static constexpr std::size_t block_size = 4096;
  // The longest record the file systems here keep.
  static constexpr std::size_t largest_record = 4096;

  // What a name is, as a test sees it.
  struct view {
    kind what = kind::missing;
    std::string bytes;   // a regular file's
    std::string target;  // a link's
    unsigned mode = 0;
    long long owner = this_user;
    long long group = this_user;
    unsigned names = 1;  // of a regular file
    int inode = 0;
    std::optional<std::string> record;
    // The named entries of its access list, as put_access_list() takes them.
    std::string access_list;
  };

  void put_file(const std::string& path, const std::string& bytes, unsigned mode = 0644,
                int names = 1);
  // Another name for the file at `existing`.
  void put_hard_link(const std::string& path, const std::string& existing);
  // With `mode` 0555, say, the directory takes no new names.
  void put_directory(const std::string& path, unsigned mode = 0755);
  void put_link(const std::string& path, const std::string& target);
  // A FIFO, a device or a socket: neither a regular file nor a directory.
  void put_other(const std::string& path);
  // Gives what is at `path` another owner and group.
  void give(const std::string& path, long long owner, long long group);
  void put_record(const std::string& path, const std::string& bytes);
  // An access list's named entries, as "user:1002:rw,group:1003:r", with
  // the entries of the file's permission bits, the mask its group's, as
  // setfacl makes them: kept as the system keeps an access list, in an
  // attribute (abilities::access_list), in Linux's form.
  void put_access_list(const std::string& path, const std::string& list);
  // A user attribute of the file at `path`.
  void put_attribute(const std::string& path, const std::string& name, const std::string& value);
  // New files in `dir` get `list` as their access list.
  void put_default_access_list(const std::string& dir, const std::string& list);
  void set_append_only(const std::string& path, bool on = true);
  void set_immutable(const std::string& path, bool on = true);
  void join_group(long long group) { groups_.push_back(group); }
  // No file system here keeps records, nor any other attribute.
  void keep_no_records() { records_ = false; }
  // No file is made without a name (make_unnamed() is unsupported), as on
  // Windows; the save's own tests use such files on every system.
  void make_no_unnamed_files() { unnamed_files_ = false; }
  // Another save of this program, as the disk tells of it: process 4242
  // (stage_creator), run by this_user.
  static disk::holder another_save();
  // Another program holds the lock of the file at `path` for the next
  // `tries` tries (wait_lock() then finds it let go), and the tries that
  // find it held tell of it as `who`.
  void hold_lock_elsewhere(const std::string& path, int tries,
                           const disk::holder& who = another_save());
  // Another program holds a read lock on the file at `path` for the next
  // `tries` tries of its lock, which it keeps from the program; read locks
  // it lets the program have.
  void hold_read_lock_elsewhere(const std::string& path, int tries,
                                const disk::holder& who = another_save());
  // Another program holds a lease on the file at `path`: the next `tries`
  // opens find it busy.
  void hold_lease_elsewhere(const std::string& path, int tries);
#ifdef _WIN32
  // Another program's save waits for the lock of the file at `path`, and
  // shows it, until this program has looked for such saves `tries` times
  // more (others_waiting()); Windows shows them, as a read lock on the
  // byte beside the lock's own.
  void wait_elsewhere(const std::string& path, int tries);
  // Whether one of this program's handles of the file `inode` (at()'s)
  // marks it as waited for.
  bool marks_waiting(int inode) const;
#endif

  // The bytes of the regular file at `path` (links not followed), or
  // nothing when there is none.
  std::optional<std::string> file(const std::string& path) const;
  std::optional<view> at(const std::string& path) const;
  // Every path held, sorted.
  std::vector<std::string> paths() const;
  // Whether the program holds the lock of any file, or a read lock.
  bool holds_a_lock() const;
  // Whether it holds the lock of the file `inode` (at()'s).
  bool holds_lock_of(int inode) const;
  int open_files() const { return static_cast<int>(open_.size()); }

  // Makes the `nth` operation from now on fail with `reason`, whichever it
  // is (1 is the next one).
  void fail_operation(int nth, const std::string& reason);
  // Makes the `nth` call of the named operation from now on fail.
  void fail(const std::string& operation, const std::string& reason, int nth = 1);
  // Makes the `nth` write_at() from now on report all its bytes written,
  // though its first `lost` bytes (all of them, where it has no more) never
  // reach the file: a write a disk reports done that was not, as strace
  // makes one (inject=pwrite64:retval=N) and the real disk's next call
  // writes the rest.
  void lose_write(std::size_t lost, int nth = 1) { lost_writes_.push_back({lost, nth}); }
  // The operations called so far, by name, in order.
  const std::vector<std::string>& log() const { return log_; }
  // For each operation of log(): whether a save's guard held signals then.
  const std::vector<bool>& held_log() const { return held_log_; }

  // Calls `call` before every operation from now on, as the disk is between
  // that one and the one before: where a power cut may fall.
  void call_between_operations(std::function<void()> call) { between_ = std::move(call); }
  // The program killed at this instant: every handle it had closed, so
  // that its locks go; what it wrote stays, stored or not.
  void end_program();
  // Every disk a power cut at this instant may leave, as it is found when
  // the power comes back: no file open, nothing locked, no failures planned,
  // and everything on it stored.
  std::vector<memory_disk> after_power_cut() const;

  // As the real disk of the platform the tests are built for.
  abilities can() const override;
  bool look(const std::string& path, facts* found, std::string* err) override;
  bool look_open(handle file, facts* found, std::string* err) override;
  bool read_link(const std::string& path, std::string* target, std::string* err) override;
  bool may(const std::string& path, use how, std::string* err) override;
  long long user() override { return this_user; }
  long long user_group() override { return this_user; }
  bool in_group(long long group) override;
  unsigned new_file_mask() override { return umask_bits; }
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
  disk::locked try_lock(handle file, holder* who, std::string* err) override;
  disk::locked try_shared_lock(handle file, holder* who, std::string* err) override;
  bool wait_shared_lock(handle file, std::string* err) override;
  bool wait_lock(handle file, std::string* err) override;

  // The host's: a fixed time, the names of this_user and someone_else, and
  // pauses that take no time.
  std::int64_t now() override { return 1798372800; }  // 2026-12-27 00:00 UTC
  std::string name_of_user(long long user) override;
  void pause(std::chrono::milliseconds) override {}
  bool watched() override { return watched_; }
  // Whether someone watches the program's waits, as a terminal would.
  void watch(bool on) { watched_ = on; }
  std::set<std::string>& unstored_names() override { return unstored_names_; }
  bool mark_waiting(handle file, bool waiting) override;
  bool others_waiting(handle file) override;
  bool unlock(handle file, std::string* err) override;
  bool kept_open(const std::string& path) override;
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
  // A file held as a save's own is held by the handle that took it, as an
  // OFD lock is, and by no other: closing another handle of it keeps it.
  // Another program's lock (hold_lock_elsewhere()) holds it too.
  bool hold_as_own(handle file, bool own, std::string* err) override;
  own_lock probe_own_lock(const std::string& path, facts* opened_as, std::string* err) override;

 private:
  // A file's bytes and what is known of it: what a cut may find.
  struct state {
    std::string bytes;
    unsigned mode = 0644;
    long long owner = this_user;
    long long group = this_user;
    std::optional<std::string> record;
    std::map<std::string, std::string> attributes;  // its access list among them
    bool operator==(const state& o) const {
      return bytes == o.bytes && mode == o.mode && owner == o.owner && group == o.group &&
             record == o.record && attributes == o.attributes;
    }
  };
  struct inode {
    state now;
    std::vector<state> stored;  // the forms on stable storage: one after a sync
    std::vector<state> steps;   // each state since, the last one `now`
    // The bytes at the last sync() that succeeded, the least length since,
    // and the blocks wholly inside those bytes written over since and never
    // cut off whole in between: each may come back as it was then, as far
    // as the file reaches into it.
    std::string synced;
    std::size_t least_since_sync = 0;
    std::set<std::size_t> written_over;
    int hidden_names = 0;  // names outside this disk's view
    bool append_only = false;
    bool immutable = false;
    int changes = 0;  // its status change time
    // Locks are the program's, whichever of its handles took them, and go
    // when it closes any handle of the file, as POSIX locks do; where locks
    // are the handle's own (Windows), they are what its handles hold.
    bool locked = false;            // the program holds its lock
    bool shared = false;            // or a read lock on it
    int held_elsewhere = 0;         // tries another program still holds it for
    int read_elsewhere = 0;         // tries another program still holds a read lock for
    disk::holder holder_elsewhere;  // what the tries that find them held are told of it
    int leased = 0;                 // opens still busy
    int waiting_elsewhere = 0;      // looks that still find another program waiting for it
  };
  // What a name leads to.
  struct entry {
    kind what = kind::regular;
    int ino = 0;         // a regular file's
    std::string target;  // a link's
    unsigned mode = 0755;
    long long owner = this_user;
    long long group = this_user;
    bool append_only = false;
    std::string default_access_list;  // a directory's, for new files
    bool operator==(const entry& o) const {
      return what == o.what && ino == o.ino && target == o.target && mode == o.mode &&
             owner == o.owner && group == o.group && append_only == o.append_only &&
             default_access_list == o.default_access_list;
    }
  };
  struct open_file {
    int ino = 0;
    access how = access::read;
    bool marks_waiting = false;  // marked as waiting for the file's lock
    // Where locks are the handle's own: this one holds the lock, or a read
    // lock on it.
    bool locks = false;
    bool shares = false;
    bool own = false;  // holds the file as a save's own (hold_as_own())
  };

  // Logs the operation; true (with the reason in *err) when it is to fail.
  bool fails(const char* operation, std::string* err);
  inode* file_of(handle file, std::string* err);
  bool other_handle_holds(handle file, bool exclusive_only) const;
  // The file's lock, as its handles hold it.
  void locks_of_handles(int ino);
  bool directory_exists(const std::string& dir) const;
  // Whether `path` is a directory; where not, why in *err.
  bool is_directory(const std::string& path, std::string* err) const;
  // Whether what is at `path` keeps its name, immutable or append-only
  // (*err says so).
  bool stays(const std::string& path, std::string* err) const;
  const entry* entry_at(const std::string& path) const;
  // Whether names can be made in, or taken out of, directory `dir`.
  bool takes_names(const std::string& dir, std::string* err) const;
  // The permission bits of `mode` that apply to this user, for one owned
  // by `owner` with group `group`.
  unsigned bits_for(unsigned mode, long long owner, long long group) const;
  unsigned names_of(int ino) const;
  // The attribute that holds a file's access list, and whether an access
  // list changes the permission bits and they it, as on Linux.
  std::string access_list_name() const { return can().access_list; }
  bool lists_follow_modes() const { return can().permission_bits; }
  // Gives state `s` the access list `entries`, as the system sets one: the
  // permission bits follow it, and one that says no more than they do is
  // not kept.
  void give_access_list(state* s, const std::vector<access_entry>& entries) const;
  facts facts_of(const entry& e) const;
  // A change of the file `ino`: one step more.
  void changed(int ino);
  int new_inode(const state& s);
  // Every form a cut may find the file `ino` in.
  std::vector<state> forms_after_cut(int ino) const;
  // `forms` with each block of the file `ino` written over since its last
  // sync() that succeeded back as it was then, or not, each on its own.
  std::vector<state> with_blocks_written_back_late(int ino, const std::vector<state>& forms) const;
  // Keeps the names of `dir` as they are before and after a change, so
  // that a cut can find any of them.
  void before_name_change(const std::string& dir);
  void after_name_change(const std::string& dir);
  std::map<std::string, entry> names_in(const std::string& dir) const;
  void put(const std::string& path, const entry& e);

  std::map<std::string, entry> names_;
  std::map<int, inode> inodes_;
  std::map<handle, open_file> open_;
  handle next_handle_ = 3;
  int next_inode_ = 1;
  std::vector<long long> groups_{this_user};
  bool records_ = true;
  bool unnamed_files_ = true;

  // For each directory whose names changed since its last sync: its names
  // as at that sync, then after each change since.
  std::map<std::string, std::vector<std::map<std::string, entry>>> name_history_;
  std::set<std::string> unstored_names_;  // the host's, kept with the disk
  bool watched_ = true;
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
  struct lost_write {
    std::size_t lost;
    int nth;
  };
  std::vector<lost_write> lost_writes_;
};

// Whether signals wait at this moment, as a save's guard holds them.
bool signals_held_back();
