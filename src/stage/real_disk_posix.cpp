// The real disk on POSIX systems.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "stage/real_disk.h"

namespace {

// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

bool failed(std::string* err, int error_number = errno) {
  *err = std::strerror(error_number);
  return false;
}

int as_fd(disk::handle file) { return static_cast<int>(file); }

// Opens a directory to lock or flush it.
int open_directory(const std::string& dir) {
  int fd = -1;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool real_disk::resolve(const std::string& name, std::string* path, std::string* err) {
  std::string p = name;
  for (int hops = 0; hops <= link_limit; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed(err);
      *path = p;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *path = p;
      return true;
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return failed(err);
    if (static_cast<std::size_t>(n) >= target.size()) return failed(err, ENAMETOOLONG);
    std::string to(target.data(), static_cast<std::size_t>(n));
    p = !to.empty() && to[0] == '/' ? to : path_in(directory_of(p), to);
  }
  return failed(err, ELOOP);
}

bool real_disk::stat(const std::string& path, kind* what, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed(err);
    *what = kind::missing;
    return true;
  }
  *what = S_ISREG(st.st_mode) ? kind::regular : S_ISDIR(st.st_mode) ? kind::directory : kind::other;
  return true;
}

bool real_disk::check_writable(const std::string& path, std::string* err) {
  // Opening for writing changes neither the bytes nor the times. Never
  // blocks, should a FIFO have taken the file's place meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(err);
  ::close(fd);
  return true;
}

bool real_disk::probe_directory(const std::string& dir, bool* checked, std::string* err) {
  *checked = false;
#ifdef O_TMPFILE
  // An unnamed file: nothing to remove afterwards, and nothing left behind
  // should the program die here.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    *checked = true;
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(err);
#endif
  return true;
}

bool real_disk::discard_probe(handle probe, const std::string& name, std::string* err) {
  ::close(as_fd(probe));
  if (::unlink(name.c_str()) != 0) return failed(err);
  return true;
}

bool real_disk::take_lock(const std::string& path, handle* lock, std::string* err) {
  // The directory itself is locked: a lock file could be left behind, and
  // a lock on the stage file would not outlive its replacement by rename.
  int fd = open_directory(directory_of(path));
  if (fd < 0) return failed(err);
  int locked = -1;
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error_number = errno;
    ::close(fd);
    return failed(err, error_number);
  }
  *lock = fd;
  return true;
}

void real_disk::drop_lock(handle lock) { ::close(as_fd(lock)); }

real_disk::made real_disk::make_new_file(const std::string& name, bool, handle* file,
                                         std::string* err) {
  // 0666 less the umask: a new stage gets the permissions any new file gets.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    *file = fd;
    return made::file;
  }
  if (errno == EEXIST || errno == EINTR) return made::name_taken;
  failed(err);
  return made::failed;
}

bool real_disk::open_for_append(const std::string& path, handle* file, std::uint64_t* size,
                                std::string* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(err);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error_number = errno;
    ::close(fd);
    return failed(err, error_number);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = not_a_regular_file;
    return false;
  }
  *file = fd;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool real_disk::write(handle file, std::string_view text, std::string* err) {
  while (!text.empty()) {
    ssize_t n = ::write(as_fd(file), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(err);
    }
    if (n == 0) return failed(err, EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool real_disk::sync(handle file, std::string* err) {
  if (::fsync(as_fd(file)) != 0) return failed(err);
  return true;
}

bool real_disk::truncate(handle file, std::uint64_t size, std::string* err) {
  int done = -1;
  do done = ::ftruncate(as_fd(file), static_cast<off_t>(size));
  while (done != 0 && errno == EINTR);
  if (done != 0) return failed(err);
  return true;
}

bool real_disk::close(handle file, std::string* err) {
  // On failure the descriptor is gone all the same; it is never retried.
  if (::close(as_fd(file)) != 0) return failed(err);
  return true;
}

bool real_disk::copy_permissions(const std::string& path, handle file, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failed(err);
  // The owner first: changing it clears the set-user-ID and set-group-ID
  // bits. Only the owner's own programs, or root, may hand a file over;
  // for anyone else the new stage belongs to whoever saved it.
  if (::fchown(as_fd(file), st.st_uid, st.st_gid) != 0 && errno != EPERM) return failed(err);
  if (::fchmod(as_fd(file), st.st_mode & 07777) != 0) return failed(err);
  return true;
}

bool real_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(err);
  return true;
}

bool real_disk::remove(const std::string& path, std::string* err) {
  if (::unlink(path.c_str()) != 0) return failed(err);
  return true;
}

bool real_disk::sync_directory(const std::string& dir, std::string* err) {
  int fd = open_directory(dir);
  if (fd < 0) return failed(err);
  int done = ::fsync(fd);
  int error_number = errno;
  ::close(fd);
  // Some file systems cannot flush a directory, and need not.
  if (done != 0 && error_number != EINVAL && error_number != ENOTSUP)
    return failed(err, error_number);
  return true;
}
