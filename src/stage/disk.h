#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

  // Follows symbolic links from `name` to the path of the file they end at,
  // which may not exist yet (a dangling link gives its target's path).
  virtual bool resolve(const std::string& name, std::string* path, std::string* err) = 0;

  // What `path` is.
  virtual bool stat(const std::string& path, kind* what, std::string* err) = 0;

  // Check, as the program's own rights allow and without opening the file
  // (no one watching it sees a thing), that the existing file at `path` can
  // be written, or read.
  virtual bool check_writable(const std::string& path, std::string* err) = 0;
  virtual bool check_readable(const std::string& path, std::string* err) = 0;

  // Checks that a new file can be made beside `path`, leaving nothing behind.
  virtual bool check_can_create(const std::string& path, std::string* err) = 0;

  // Waits until no other program is saving into the directory of `path`,
  // and keeps others out until unlock(). The system lets go of it should
  // the program die, so that no lock is ever left behind. Where the system
  // cannot lock the directory, a lock on the stage itself, or none, serves.
  virtual bool lock(const std::string& path, std::string* err) = 0;
  virtual void unlock() = 0;

  // Makes a new, empty file with a unique name beside `path`, open to its
  // owner only: the temporary that a new stage is written to before it
  // takes the stage's place.
  virtual bool create_temporary(const std::string& path, handle* file, std::string* temporary,
                                std::string* err) = 0;

  // Opens the existing regular file at `path` to add to its end; *size is
  // its length on disk.
  virtual bool open_for_append(const std::string& path, handle* file, std::uint64_t* size,
                               std::string* err) = 0;

  // Writes all of `text`, in text mode: each "\n" becomes the platform's
  // line end.
  virtual bool write(handle file, std::string_view text, std::string* err) = 0;

  // Puts what was written to `file` on stable storage.
  virtual bool sync(handle file, std::string* err) = 0;

  // Cuts `file` back to `size` bytes.
  virtual bool truncate(handle file, std::uint64_t size, std::string* err) = 0;

  virtual bool close(handle file, std::string* err) = 0;

  // Gives the temporary `file` all that the stage at `path` is to its users:
  // its owner, its group, its permissions, its access lists and extended
  // attributes; with no stage at `path`, the permissions any new file gets.
  // False when any of it cannot be given, or when the stage has other names
  // (hard links), which its replacement would part from it.
  virtual bool give_identity(const std::string& path, handle file, std::string* err) = 0;

  // Opens the existing regular file at `path` to be rewritten in place; *old
  // gets its bytes as they are on disk.
  virtual bool open_for_rewrite(const std::string& path, handle* file, std::string* old,
                                std::string* err) = 0;

  // Makes `file` hold exactly `bytes`, written from its start: in text mode
  // (each "\n" the platform's line end), or as they are.
  enum class translation { text, none };
  virtual bool overwrite(handle file, std::string_view bytes, translation how,
                         std::string* err) = 0;

  // Puts `from` in the place of `to`, in one step.
  virtual bool rename(const std::string& from, const std::string& to, std::string* err) = 0;

  virtual bool remove(const std::string& path, std::string* err) = 0;

  // Puts the directory's list of names on stable storage, so that a rename
  // in it survives a power cut.
  virtual bool sync_directory(const std::string& dir, std::string* err) = 0;
};

// Why a FIFO, a device or a socket cannot hold the stage: no error number
// says it.
inline constexpr const char* not_a_regular_file = "Not a regular file";

// The directory part of `path`: "." when it has none.
std::string directory_of(const std::string& path);

// The last part of `path`.
std::string base_name_of(const std::string& path);

// `name` inside directory `dir`, where "." adds nothing.
std::string path_in(const std::string& dir, const std::string& name);
