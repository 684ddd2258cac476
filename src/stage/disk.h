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

  // Checks that the existing file at `path` can be written, changing nothing.
  virtual bool check_writable(const std::string& path, std::string* err) = 0;

  // Checks that a new file can be made beside `path`, leaving nothing behind.
  virtual bool check_can_create(const std::string& path, std::string* err) = 0;

  // Waits until no other program is saving into the directory of `path`,
  // and keeps others out until unlock(). The system lets go of it should
  // the program die, so that no lock is ever left behind.
  virtual bool lock(const std::string& path, std::string* err) = 0;
  virtual void unlock() = 0;

  // Makes a new, empty file with a unique name beside `path`: the
  // temporary that a new stage is written to before it takes the stage's
  // place.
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

  // Gives `file` the permission bits of the file at `path` (and its owner
  // and group, where the program may set them).
  virtual bool copy_permissions(const std::string& path, handle file, std::string* err) = 0;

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

// The name of a temporary beside `path`: ".stage_1_1.X" for "stage_1_1",
// with `unique` as X. It begins with a dot, as unfinished files do.
std::string temporary_path(const std::string& path, std::string_view unique);

// Six letters and digits for the next temporary's name, from `state`, which
// it moves on; seeded differently in each program, so that two programs
// saving at once seldom try the same name.
std::string next_unique_name(unsigned long long* state);
