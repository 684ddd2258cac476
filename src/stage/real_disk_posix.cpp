// The real disk on POSIX systems.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "stage/real_disk.h"

namespace {

// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

// Why a link is not followed, where the system says no more than EACCES.
constexpr const char* protected_link =
    "a symbolic link in a sticky, world-writable directory, owned by someone else, which the "
    "system does not follow for you: Permission denied";
constexpr const char* owner_not_kept = "a new file cannot be given the stage's owner and group";

bool failed(std::string* err, int error_number = errno) {
  *err = std::strerror(error_number);
  return false;
}

int as_fd(disk::handle file) { return static_cast<int>(file); }

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a directory to lock or flush it.
int open_directory(const std::string& dir) {
  return open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the system's rule for links in shared directories
// (fs.protected_symlinks) keeps this user from following the link `name`:
// it is in a sticky, world-writable directory, and neither this user nor
// the directory's owner owns it.
bool protected_from_us(const std::string& name) {
  struct stat link;
  struct stat dir;
  if (::lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (::stat(directory_of(name).c_str(), &dir) != 0) return false;
  bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != geteuid() && link.st_uid != dir.st_uid;
}

// The path of the file that `fd` names, as the system has it, from the
// working directory where it is below it. *known is false where the system
// does not tell (no /proc).
bool path_of(int fd, std::string* path, bool* known, std::string* err) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  *known = n >= 0 || errno != ENOENT;
  if (n < 0) return failed(err);
  if (static_cast<std::size_t>(n) >= target.size() || target[0] != '/')
    return failed(err, ENAMETOOLONG);
  path->assign(target.data(), static_cast<std::size_t>(n));
  std::vector<char> here(PATH_MAX + 1);
  if (::getcwd(here.data(), here.size()) != nullptr) {
    std::string prefix = std::string(here.data()) + "/";
    if (prefix != "//" && path->compare(0, prefix.size(), prefix) == 0)
      path->erase(0, prefix.size());
  }
  return true;
}

// Follows the links from `name` one by one, to find where a dangling one
// ends: the file a new stage is made as.
bool follow_links(const std::string& name, std::string* path, std::string* err) {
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

bool write_all_at(int fd, std::string_view bytes, off_t at, std::string* err) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(err);
    }
    if (n == 0) return failed(err, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

bool read_all(int fd, std::string* bytes, std::string* err) {
  bytes->clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(err);
    }
    if (n == 0) return true;
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
}

// Opens the existing regular file at `path` with `flags`. It is first only
// named (O_PATH), which neither blocks on a FIFO that took its place nor
// breaks a lease another program holds on it; once it is known to be a
// regular file, it is opened for real through that name, which waits, as
// the system lets it, for a lease holder to let go.
bool open_regular(const std::string& path, int flags, int* fd, std::string* err) {
  int named = open_retrying(path.c_str(), O_PATH | O_CLOEXEC);
  if (named < 0) return failed(err);
  struct stat st;
  if (::fstat(named, &st) != 0) {
    int error_number = errno;
    ::close(named);
    return failed(err, error_number);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(named);
    *err = not_a_regular_file;
    return false;
  }
  std::string same_file = "/proc/self/fd/" + std::to_string(named);
  int opened = open_retrying(same_file.c_str(), flags | O_NOCTTY | O_CLOEXEC);
  // Without /proc, through the path again, never blocking: it must then be
  // the same file.
  bool again = opened < 0 && errno == ENOENT;
  if (again) opened = open_retrying(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error_number = errno;
  ::close(named);
  if (opened < 0) return failed(err, error_number);
  struct stat now;
  if (again && (::fstat(opened, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    ::close(opened);
    *err = not_a_regular_file;
    return false;
  }
  *fd = opened;
  return true;
}

// Whether the directory `dir` only takes new names and gives none up
// (chattr +a): a temporary made there could never be renamed or removed.
bool append_only(const std::string& dir) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
  struct statx st;
  if (::statx(AT_FDCWD, dir.c_str(), 0, 0, &st) != 0) return false;
  return (st.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (st.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
  static_cast<void>(dir);
  return false;
#endif
}

// The permissions a new file gets: 0666 less the umask.
mode_t new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

#ifdef __linux__
// Copies every extended attribute of `path` (the access lists among them)
// to `fd`; false when one cannot be set.
bool copy_attributes(const std::string& path, int fd, std::string* err) {
  // Most stages have few attributes, or none: one call reads their names.
  std::vector<char> names(1024);
  ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size < 0 && errno == ERANGE) {
    size = ::listxattr(path.c_str(), nullptr, 0);
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size) + 1);
      size = ::listxattr(path.c_str(), names.data(), names.size());
    }
  }
  if (size < 0) {
    if (errno == ENOTSUP) return true;
    return failed(err);
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const char* attribute = names.data() + at;
    at += std::strlen(attribute) + 1;
    ssize_t length = ::getxattr(path.c_str(), attribute, nullptr, 0);
    if (length < 0) return failed(err);
    std::vector<char> value(static_cast<std::size_t>(length) + 1);
    length = ::getxattr(path.c_str(), attribute, value.data(), value.size());
    if (length < 0) return failed(err);
    if (::fsetxattr(fd, attribute, value.data(), static_cast<std::size_t>(length), 0) != 0)
      return failed(err);
  }
  return true;
}
#else
bool copy_attributes(const std::string&, int, std::string*) { return true; }
#endif

}  // namespace

bool real_disk::resolve(const std::string& name, std::string* path, std::string* err) {
  struct stat st;
  bool found = ::lstat(name.c_str(), &st) == 0;
  if (!found && errno != ENOENT) return failed(err);
  if (!found || !S_ISLNK(st.st_mode)) {
    *path = name;
    return true;
  }
  // A link is opened through its name, so that the system follows it as it
  // does for this user; the stage is then the file the opened descriptor
  // names.
  int fd = open_retrying(name.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    bool known = true;
    bool named = path_of(fd, path, &known, err);
    ::close(fd);
    if (named || known) return named;
    return follow_links(name, path, err);
  }
  if (errno == ENOENT) return follow_links(name, path, err);
  if (errno == EACCES && protected_from_us(name)) {
    *err = protected_link;
    return false;
  }
  return failed(err);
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
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return failed(err);
  return true;
}

bool real_disk::check_readable(const std::string& path, std::string* err) {
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return failed(err);
  return true;
}

bool real_disk::probe_directory(const std::string& dir, bool* checked, std::string* err) {
  *checked = false;
  if (append_only(dir)) return failed(err, EPERM);
#ifdef O_TMPFILE
  // An unnamed file: nothing to remove afterwards, and nothing left behind
  // should the program die here.
  int fd = open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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

bool real_disk::take_lock(const std::string& path, handle* lock, std::string*) {
  // The directory itself is locked: a lock file could be left behind, and
  // a lock on the stage file would not outlive its replacement by rename.
  // Where the directory cannot be opened, or its file system cannot lock
  // (some network file systems), the stage itself is locked, which keeps
  // additions and rewrites in place apart; failing that, the save goes on
  // without a lock.
  for (const std::string& what : {directory_of(path), path}) {
    int fd = what == path
                 ? open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                 : open_directory(what);
    if (fd < 0) continue;
    int locked = -1;
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      *lock = fd;
      return true;
    }
    ::close(fd);
  }
  *lock = no_lock;
  return true;
}

void real_disk::drop_lock(handle lock) { ::close(as_fd(lock)); }

real_disk::made real_disk::make_new_file(const std::string& name, bool, handle* file,
                                         std::string* err) {
  if (append_only(directory_of(name))) {
    failed(err, EPERM);
    return made::failed;
  }
  // Open to its owner alone: it gets the stage's permissions before a byte
  // is written to it.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  int fd = -1;
  if (!open_regular(path, O_WRONLY | O_APPEND, &fd, err)) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error_number = errno;
    ::close(fd);
    return failed(err, error_number);
  }
  *file = fd;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool real_disk::open_for_rewrite(const std::string& path, handle* file, std::string* old,
                                 std::string* err) {
  int fd = -1;
  if (!open_regular(path, O_RDWR, &fd, err)) return false;
  if (!read_all(fd, old, err)) {
    ::close(fd);
    return false;
  }
  *file = fd;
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

bool real_disk::overwrite(handle file, std::string_view bytes, translation, std::string* err) {
  // A line end is one byte here: text and bytes are written alike.
  return write_all_at(as_fd(file), bytes, 0, err) &&
         truncate(file, static_cast<std::uint64_t>(bytes.size()), err);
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

bool real_disk::give_identity(const std::string& path, handle file, std::string* err) {
  int fd = as_fd(file);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed(err);
    if (::fchmod(fd, new_file_mode()) != 0) return failed(err);
    return true;
  }
  if (st.st_nlink > 1) {
    *err = other_names;
    return false;
  }
  // The owner first: changing it clears the set-user-ID and set-group-ID
  // bits. Only root may hand a file to another user; a member of the
  // stage's group may still give it that group.
  struct stat made;
  if (::fstat(fd, &made) != 0) return failed(err);
  if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (errno != EPERM) return failed(err);
      if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
        return failed(err);
    }
    if (::fstat(fd, &made) != 0) return failed(err);
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) {
      *err = owner_not_kept;
      return false;
    }
  }
  if ((made.st_mode & 07777) != (st.st_mode & 07777) && ::fchmod(fd, st.st_mode & 07777) != 0)
    return failed(err);
  return copy_attributes(path, fd, err);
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
  int done = -1;
  int error_number = 0;
  if (fd >= 0) {
    done = ::fsync(fd);
    error_number = errno;
    ::close(fd);
  } else if (errno == EACCES) {
    // A directory that may be written but not read cannot be opened to be
    // flushed: everything is, instead.
    ::sync();
    return true;
  } else {
    return failed(err);
  }
  // Some file systems cannot flush a directory, and need not.
  if (done != 0 && error_number != EINVAL && error_number != ENOTSUP)
    return failed(err, error_number);
  return true;
}
