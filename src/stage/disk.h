#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Everything the save does to the file system, one system call (or the
// nearest a system has) at a time, so that the save can run in memory and
// any of its steps be made to fail. A disk reports facts and makes calls;
// it decides nothing: what a save does with them is the stage file's
// (stage_file.h describes the whole save). The program uses
// real_disk; the tests and the fuzzer use memory_disk, which follows it.
//
// Bytes are written as they are given: line ends are made above the disk.
// An operation that can fail returns false (or its enum's `failed`) and
// puts the reason, as the system words it, in *err.
class disk {
 public:
  virtual ~disk() = default;

  // An open file.
  using handle = std::intptr_t;

  // Where a system has no user ids (Windows), owner and group are no_id.
  static constexpr long long no_id = -1;

  // What a name is, its last link not followed.
  enum class kind { missing, regular, directory, link, other };

  struct facts {
    kind what = kind::missing;
    std::uint64_t size = 0;    // bytes
    unsigned mode = 0;         // permission bits, set-id and sticky bits
    long long owner = no_id;   // user id
    long long group = no_id;   // group id
    unsigned names = 1;        // hard links of a regular file
    std::uint64_t device = 0;  // with `inode`: which file it is
    std::uint64_t inode = 0;
    std::int64_t changed = 0;  // when its status last changed, in ns since an epoch
    bool append_only = false;  // takes only additions (chattr +a)
    bool immutable = false;    // takes no change at all (chattr +i)
  };

  // What the system does that the save must decide by: reported by the
  // disk, so that the save's modules hold no test of the platform.
  struct abilities {
    // A symbolic link the stage's name is may be followed to the stage.
    bool follows_links = true;
    // Two renames over one name at once each put one whole file there,
    // whichever comes last: replaces may share their turn.
    bool replaces_share_turns = true;
    // A lock is the handle's own, and keeps the program's other handles of
    // the file out.
    bool locks_per_handle = false;
    // A program may hold a file open so that no other may rename over it
    // or remove it until it lets go (sharing modes), and a file renamed
    // into place must not be open; kept_open() tells of such a holder.
    bool sharing_modes = false;
    // A replace by another program takes the old stage away a moment
    // before the new one has its name (Wine's ReplaceFileW).
    bool replace_leaves_gap = false;
    // A program may mark that it waits for a file's lock, and the holder
    // see it (mark_waiting(), others_waiting()).
    bool waiting_marks = false;
    // A rename over a file gives the new one the old one's record (Windows'
    // ReplaceFileW keeps the old file's streams), where POSIX leaves it with
    // the old file.
    bool replace_keeps_record = false;
    // The attribute that holds a file's access list (list_attributes()).
    const char* access_list = "system.posix_acl_access";
    // Whether a file's permission bits are its own, beside its access
    // list, which then holds Linux's entries (access_list.h); where not
    // (Windows), its mode is read from its access list and attributes, and
    // the access list is bytes that can only be copied whole.
    bool permission_bits = true;
  };
  virtual abilities can() const = 0;

  // -- Facts -----------------------------------------------------------

  // What the name `path` itself is.
  virtual bool look(const std::string& path, facts* found, std::string* err) = 0;
  // What the open `file` is.
  virtual bool look_open(handle file, facts* found, std::string* err) = 0;
  // What the symbolic link at `path` holds.
  virtual bool read_link(const std::string& path, std::string* target, std::string* err) = 0;

  // Whether this program may use the existing `path` so, as the system
  // judges it for this program (owner, groups, access lists): a file's
  // bytes read or written, or a directory's names made or taken away.
  enum class use { read, write, read_and_write, make_names };
  virtual bool may(const std::string& path, use how, std::string* err) = 0;

  // The user the program runs as (no_id where the system has none), the
  // group a file it makes gets where the directory does not give its own
  // (no_id where the system has none), and whether the program is in
  // `group`.
  virtual long long user() = 0;
  virtual long long user_group() = 0;
  virtual bool in_group(long long group) = 0;
  // The permission bits the system takes from a new file's (the umask).
  virtual unsigned new_file_mask() = 0;

  // Up to `most` names of directory `dir` are read, in the system's order;
  // those that begin with `prefix` go to *names, and *complete tells
  // whether the directory had no more.
  virtual bool list(const std::string& dir, const std::string& prefix, std::size_t most,
                    std::vector<std::string>* names, bool* complete, std::string* err) = 0;

  // -- Files -----------------------------------------------------------

  // Opens the existing file at `path`, its last part not followed and
  // nothing waited for: `missing` where there is no such name, `link` where
  // it is a symbolic link, `busy` where another program must let go of it
  // first (a lease on POSIX, a sharing mode on Windows), `denied` where the
  // system gives this program no right to open it so (EACCES, EPERM;
  // ERROR_ACCESS_DENIED on Windows), which trying again does not change.
  // What it opened may be a FIFO or a device: look_open() tells.
  // `append`: every write goes to the end, and the file may still be cut
  // back (truncate()), as a failed addition is.
  enum class access { read, write, append, read_and_write };
  enum class opened { done, missing, link, busy, denied, failed };
  virtual opened open(const std::string& path, access how, handle* file, std::string* err) = 0;

  virtual bool read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                       std::size_t* got, std::string* err) = 0;
  virtual bool write_at(handle file, std::uint64_t offset, std::string_view bytes,
                        std::string* err) = 0;
  // Writes all of `bytes` at the end of a file opened to append.
  virtual bool append(handle file, std::string_view bytes, std::string* err) = 0;
  virtual bool truncate(handle file, std::uint64_t size, std::string* err) = 0;
  // Puts the file's bytes, and what is known of it (its record among it),
  // on stable storage.
  virtual bool sync(handle file, std::string* err) = 0;
  // Lets go of the file, and of its lock; on failure it is gone all the same.
  virtual bool close(handle file, std::string* err) = 0;

  // -- The lock saves take turns on -------------------------------------

  // What the system tells of the program that holds a lock a try met. The
  // save words it (stage_lock.h).
  struct holder {
    long long process = 0;   // its process id; 0 where the system names none
    std::string command;     // that process's name ("python3"), where told
    long long user = no_id;  // the user that process runs as, where told
    // That process runs this program: the same program file, or the same
    // name (another build of it, or a file this program may not look at).
    // On Windows, where no process is named, a lock on the lock's own place,
    // which only this program's saves take.
    bool this_program = false;
    // The system says that no process holds it, but an open file
    // description, which any number of processes may share (an OFD lock).
    bool unnamed = false;
  };

  // A write lock on the whole of the open `file`, which only a program that
  // has it open to write can take: taken now, or held by another program
  // (*who tells what the system says of it).
  enum class locked { taken, held, failed };
  virtual locked try_lock(handle file, holder* who, std::string* err) = 0;
  // A read lock on the whole of the open `file`, which a program that has it
  // open to read can take, and which no save's lock lets it have: taken
  // where no save runs on it now.
  virtual locked try_shared_lock(handle file, holder* who, std::string* err) = 0;
  virtual bool wait_shared_lock(handle file, std::string* err) = 0;
  // Waits until the lock is taken; a signal ends the wait, as it ends the
  // program.
  virtual bool wait_lock(handle file, std::string* err) = 0;

  // Where the system lets a program see that others wait for the lock of
  // a file (abilities::waiting_marks; Windows: a read lock on the byte
  // beside the lock's own), a save that ends lets those that waited for it
  // go first.
  //
  // Marks, through the open `file`, that this program waits for its lock,
  // or with `waiting` false that it no longer does: false where it could
  // not be set.
  virtual bool mark_waiting(handle file, bool waiting) = 0;
  // Whether another program is marked as waiting for the lock of the open
  // `file`.
  virtual bool others_waiting(handle file) = 0;
  // Lets go of the lock of the open `file`, which stays open.
  virtual bool unlock(handle file, std::string* err) = 0;

  // -- The record a save keeps on the stage ------------------------------

  // One byte string kept with a file, which the system lets only those set
  // who may write the file, and read who may read it (a user extended
  // attribute on POSIX, a stream on Windows); not among its attributes.
  enum class record { found, none, unsupported, failed };
  virtual record read_record(handle file, std::string* bytes, std::string* err) = 0;
  // Sets it where the file has none: `exists` where it has one already,
  // `too_large` where the file system keeps no record that long.
  enum class set { done, exists, too_large, unsupported, failed };
  virtual set write_record(handle file, std::string_view bytes, std::string* err) = 0;
  // Removes it; true where there is none.
  virtual bool remove_record(handle file, std::string* err) = 0;

  // -- New files and names ----------------------------------------------

  // A new file with no name yet in directory `dir`, open to write and
  // read, with `mode` less what the system takes from new files:
  // `unsupported` where the system makes none (then make_named()).
  enum class made { done, unsupported, failed };
  virtual made make_unnamed(const std::string& dir, unsigned mode, handle* file,
                            std::string* err) = 0;
  // Names the unnamed `file` `path`: `taken` where that name exists.
  enum class named { done, taken, failed };
  virtual named give_name(handle file, const std::string& path, std::string* err) = 0;
  // Makes the new file `path`, open to write and read, which only its
  // owner may read or write: `taken` where the name exists.
  virtual named make_named(const std::string& path, handle* file, std::string* err) = 0;

  // Gives `file` the owner `owner` and the group `group`, where either is
  // not no_id (no_id leaves it as it is); where the system has no owners
  // (Windows), this does nothing.
  virtual bool set_owner(handle file, long long owner, long long group, std::string* err) = 0;
  // Gives `file` the permission bits `mode`, exactly.
  virtual bool set_mode(handle file, unsigned mode, std::string* err) = 0;

  // -- A file's attributes ------------------------------------------------

  // What the system keeps with a file beyond its bytes, its owner and its
  // permission bits, by name: on Linux its extended attributes (its access
  // list among them: abilities::access_list), on Windows its access list
  // and its attribute bits. The save's record is not among them.
  //
  // The names of the attributes `file` has, in the system's order; none
  // where the file system keeps none.
  virtual bool list_attributes(handle file, std::vector<std::string>* names, std::string* err) = 0;
  // The value of the attribute `name` of `file`.
  enum class attribute { found, none, unsupported, failed };
  virtual attribute read_attribute(handle file, const std::string& name, std::string* value,
                                   std::string* err) = 0;
  // Sets the attribute `name` of `file`, whether it has one or not: never
  // `exists`.
  virtual set write_attribute(handle file, const std::string& name, std::string_view value,
                              std::string* err) = 0;
  // Removes the attribute `name`, which `file` has.
  virtual bool remove_attribute(handle file, const std::string& name, std::string* err) = 0;

  // Puts the file named `from` in the place of the existing `to`, which it
  // replaces: one call, which may fail part-way where the system's replace
  // is two steps (Windows' ReplaceFileW moves the old file away first, and
  // may leave the new one under its own name). Where `to` is missing it may
  // fail (Windows); rename_to_new() puts a file where none is.
  virtual bool rename(const std::string& from, const std::string& to, std::string* err) = 0;
  // The same where `to` must not exist: `taken` where it does.
  virtual named rename_to_new(const std::string& from, const std::string& to, std::string* err) = 0;
  virtual bool remove(const std::string& path, std::string* err) = 0;
  // Puts the names of directory `dir` on stable storage: `unreadable`
  // where the directory cannot be opened to read (one that may be written
  // but not read), `unsupported` where the file system, or the system,
  // flushes no directory (Windows; EINVAL or ENOTSUP).
  enum class flushed { done, unreadable, unsupported, failed };
  virtual flushed sync_directory(const std::string& dir, std::string* err) = 0;
  // Puts all of the file system that the open `file` is on on stable
  // storage.
  virtual bool sync_file_system(handle file, std::string* err) = 0;

  // Whether another program holds the file at `path` open in a way that
  // keeps it from being renamed over or removed until it lets go: a
  // sharing mode (abilities::sharing_modes). An open file never keeps a
  // name on POSIX systems.
  virtual bool kept_open(const std::string& path) = 0;

  // -- A running save's own files beside the stage ----------------------

  // Holds the new `file` (a new stage or a copy), open to write through
  // this handle, as a running save's own, or with `own` false lets go of
  // it: a write lock of the open file itself (an OFD lock; fcntl's own
  // where the system has none), on Windows one byte beyond its end
  // (LockFileEx). Closing the handle lets go of it too.
  virtual bool hold_as_own(handle file, bool own, std::string* err) = 0;
  // Whether another handle holds the file at `path` as its own
  // (hold_as_own()): `held`, or `free`, tried without waiting through an
  // open of its own that follows no link, waits for no lease, reads
  // nothing (O_RDONLY|O_NOFOLLOW|O_NONBLOCK; on Windows sharing
  // everything) and is closed again, *opened_as what it opened; `missing`
  // where there is no such name; `failed`, with why, where it could not be
  // opened or tried.
  enum class own_lock { free, held, missing, failed };
  virtual own_lock probe_own_lock(const std::string& path, facts* opened_as, std::string* err) = 0;
};

// Why a FIFO, a device or a socket cannot hold the stage: no error number
// says it.
inline constexpr const char* not_a_regular_file = "Not a regular file";

// Whether two looks found the same file.
inline bool same_file(const disk::facts& a, const disk::facts& b) {
  return a.what == b.what && a.device == b.device && a.inode == b.inode;
}

// The directory part of `path`: "." when it has none.
std::string directory_of(const std::string& path);

// The last part of `path`.
std::string base_name_of(const std::string& path);

// `name` inside directory `dir`, where "." adds nothing.
std::string path_in(const std::string& dir, const std::string& name);
