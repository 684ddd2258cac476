#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Everything the stage file does to the file system, one small operation at
// a time, so that the way a stage is saved can be run in memory and any of
// its steps made to fail. The program uses real_disk; the tests and the
// fuzzer use memory_disk.
//
// Every operation that can fail returns false and puts the reason, as the
// system words it, in *err.
class disk {
 public:
  virtual ~disk() = default;

  // An open file.
  using handle = std::intptr_t;

  // What a path names, once symbolic links are followed.
  enum class kind { missing, regular, directory, other };

  // What the system tells of the one name `path`, links not followed. Where
  // a system has no user ids (Windows), owner and group are no_id.
  static constexpr long long no_id = -1;
  struct facts {
    kind what = kind::missing;
    bool link = false;         // a symbolic link (then `what` is unused)
    std::uint64_t size = 0;    // bytes
    unsigned mode = 0;         // permission bits, set-id and sticky bits
    long long owner = no_id;   // user id
    long long group = no_id;   // group id
    unsigned names = 1;        // hard links of a regular file
    std::uint64_t device = 0;  // with `inode`: which file it is
    std::uint64_t inode = 0;
    bool append_only = false;  // takes only additions (chattr +a)
    bool immutable = false;    // takes no change at all (chattr +i)
  };
  virtual bool look(const std::string& path, facts* found, std::string* err) = 0;

  // Whether the user `owner` may write a file with the facts `file`: its
  // owner, root, or a member of a group that it lets write. Always true
  // where the system has no user ids.
  virtual bool may_write(long long owner, const facts& file) = 0;

  // The user the program runs as; no_id where the system has none.
  virtual long long user() = 0;

  // A symbolic link that resolve() followed: its name, its owner, and what
  // the directory it is in is.
  struct link_step {
    std::string name;
    long long owner = no_id;
    facts directory;
  };

  // Follows symbolic links from `name` to the path of the file they end at,
  // which may not exist yet (a dangling link gives its target's path), as
  // the system follows them for this user. *links gets each link followed,
  // in order, for the caller to judge.
  virtual bool resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
                       std::string* err) = 0;

  // What `path` is.
  virtual bool stat(const std::string& path, kind* what, std::string* err) = 0;

  // Checks, as the program's own rights allow and changing nothing anyone
  // can see, that the existing file at `path` can be written, or read,
  // without opening it (no one watching it sees a thing); or that a new
  // file can be made beside it, leaving nothing behind.
  enum class need { write, read, create };
  virtual bool check(const std::string& path, need what, std::string* err) = 0;

  // Waits until no other program is saving the stage at `path`, and keeps
  // others out until unlock(). Only a user who may write the stage can take
  // the lock or hold it up. The system lets go of it should the program
  // die, and unlock() removes what it made. Once the wait has lasted about
  // a second, `waiting` is called once, with the holder where the system
  // tells it ("process 1234 (stage_creator)"), or else an empty text.
  // False where no lock can be had; the save then goes on without one. *why
  // says why, or stays empty where there is no room for a lock beside the
  // stage (a directory that takes no new files), which is nothing to tell.
  // With no `waiting` call given, it does not wait: false, *why empty, where
  // another program holds the lock.
  using waiting_call = std::function<void(const std::string& holder)>;
  virtual bool lock(const std::string& path, const waiting_call& waiting, std::string* why) = 0;
  virtual void unlock() = 0;

  // The names beside `path` in its directory that begin with `prefix`.
  virtual bool names_beside(const std::string& path, const std::string& prefix,
                            std::vector<std::string>* names, std::string* err) = 0;

  // Makes a new, empty file with a unique name beside `path`, open to its
  // owner only: the temporary that a new stage is written to before it
  // takes the stage's place.
  virtual bool create_temporary(const std::string& path, handle* file, std::string* temporary,
                                std::string* err) = 0;

  // Opens the existing regular file at `path` to add to its end; *size is
  // its length on disk. It must still be the file `expected` describes: a
  // name that another file, or a link, took meanwhile is refused. An open
  // that must wait for another program to let go of the file (a lease)
  // calls `waiting` first.
  virtual bool open_for_append(const std::string& path, const facts& expected,
                               const waiting_call& waiting, handle* file, std::uint64_t* size,
                               std::string* err) = 0;

  // Writes all of `text`, in text mode: each "\n" becomes the platform's
  // line end.
  virtual bool write(handle file, std::string_view text, std::string* err) = 0;

  // Puts what was written to `file` on stable storage.
  virtual bool sync(handle file, std::string* err) = 0;

  // Cuts `file` back to `size` bytes.
  virtual bool truncate(handle file, std::uint64_t size, std::string* err) = 0;

  virtual bool close(handle file, std::string* err) = 0;

  // Gives the temporary `file` all that the stage at `path`, described by
  // `stage`, is to its users: its owner, its group, its permissions, its
  // access lists and extended attributes; with no stage (kind::missing),
  // the permissions any new file gets. False when any of it cannot be given.
  virtual bool give_identity(const std::string& path, const facts& stage, handle file,
                             std::string* err) = 0;

  // Gives the temporary `file` the stage's group and read rights, and write
  // rights for its owner alone: what a copy of the old stage may have, so
  // that any user who may write the stage can put it back.
  virtual bool give_copy_rights(const facts& stage, handle file, std::string* err) = 0;

  // Opens the existing regular file at `path` to be read, or read and
  // rewritten in place. As open_for_append(), it must still be `expected`.
  enum class access { read, rewrite };
  virtual bool open_existing(const std::string& path, const facts& expected, access how,
                             const waiting_call& waiting, handle* file, std::string* err) = 0;

  // Reads up to `size` bytes at `offset` into `into`; *got is 0 at the end.
  virtual bool read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                       std::size_t* got, std::string* err) = 0;

  // Writes all of `bytes`, as they are, at `offset`.
  virtual bool write_at(handle file, std::uint64_t offset, std::string_view bytes,
                        std::string* err) = 0;

  // Makes `file` hold exactly `bytes`, written from its start: in text mode
  // (each "\n" the platform's line end), or as they are.
  enum class translation { text, none };
  virtual bool overwrite(handle file, std::string_view bytes, translation how,
                         std::string* err) = 0;

  // Puts `from` in the place of `to`, in one step, and on stable storage:
  // once it returns true, a power cut finds `to` as `from` was. False with
  // *moved set where `from` took the place but may not survive a power cut.
  virtual bool replace(const std::string& from, const std::string& to, bool* moved,
                       std::string* err) = 0;

  virtual bool remove(const std::string& path, std::string* err) = 0;

  // Removes `path` so that no power cut brings it back: once it returns
  // true, the name is gone from stable storage too. False with the name
  // gone from the directory but perhaps not from the disk sets *gone.
  virtual bool retire(const std::string& path, bool* gone, std::string* err) = 0;
};

// Why a FIFO, a device or a socket cannot hold the stage: no error number
// says it.
inline constexpr const char* not_a_regular_file = "Not a regular file";

// Why a save stops when the name it checked now names another file.
inline constexpr const char* stage_replaced = "another file took the stage's name during the save";

// Whether two looks found the same file.
inline bool same_file(const disk::facts& a, const disk::facts& b) {
  return a.what == b.what && a.link == b.link && a.device == b.device && a.inode == b.inode;
}

// The directory part of `path`: "." when it has none.
std::string directory_of(const std::string& path);

// The last part of `path`.
std::string base_name_of(const std::string& path);

// `name` inside directory `dir`, where "." adds nothing.
std::string path_in(const std::string& dir, const std::string& name);
