// The real disk on POSIX systems: one system call for each operation where
// the system has one. Linux gives more than POSIX asks, and where it does
// the disk uses it: statx (a file's attributes, append-only and immutable
// among them), O_TMPFILE and linkat through /proc (a file with no name
// until it is complete), renameat2 (a rename that does not replace),
// extended attributes (the save's record), syncfs. Other systems get the
// plain forms: lstat, no unnamed files, link and unlink, no records.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <vector>

#include "stage/real_disk.h"

namespace {

// The save's record: a user attribute, which the system lets only those
// set who may write the file, and read who may read it.
constexpr const char record_attribute[] = "user.stage_creator";
// The most a record, or any attribute, can hold (Linux's XATTR_SIZE_MAX).
constexpr std::size_t largest_attribute = 65536;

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

#ifdef __linux__
void fill_facts(const struct statx& st, disk::facts* found) {
  const mode_t mode = st.stx_mode;
  found->what = S_ISREG(mode)   ? disk::kind::regular
                : S_ISDIR(mode) ? disk::kind::directory
                : S_ISLNK(mode) ? disk::kind::link
                                : disk::kind::other;
  found->size = st.stx_size;
  found->mode = static_cast<unsigned>(mode & 07777);
  found->owner = st.stx_uid;
  found->group = st.stx_gid;
  found->names = st.stx_nlink;
  found->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  found->inode = st.stx_ino;
  found->changed =
      static_cast<std::int64_t>(st.stx_ctime.tv_sec) * 1000000000 + st.stx_ctime.tv_nsec;
  auto has = [&st](std::uint64_t attribute) {
    return (st.stx_attributes_mask & attribute) != 0 && (st.stx_attributes & attribute) != 0;
  };
  found->append_only = has(STATX_ATTR_APPEND);
  found->immutable = has(STATX_ATTR_IMMUTABLE);
}
#endif

void fill_facts(const struct stat& st, disk::facts* found) {
  found->what = S_ISREG(st.st_mode)   ? disk::kind::regular
                : S_ISDIR(st.st_mode) ? disk::kind::directory
                : S_ISLNK(st.st_mode) ? disk::kind::link
                                      : disk::kind::other;
  found->size = static_cast<std::uint64_t>(st.st_size);
  found->mode = static_cast<unsigned>(st.st_mode & 07777);
  found->owner = st.st_uid;
  found->group = st.st_gid;
  found->names = static_cast<unsigned>(st.st_nlink);
  found->device = static_cast<std::uint64_t>(st.st_dev);
  found->inode = static_cast<std::uint64_t>(st.st_ino);
  found->changed = static_cast<std::int64_t>(st.st_ctime) * 1000000000;
}

// What is at `path` (a link not followed), or what `fd` is open as when
// `path` is empty.
bool look_at(int fd, const char* path, disk::facts* found, std::string* err) {
  *found = disk::facts{};
#ifdef __linux__
  struct statx st;
  const int flags = *path == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(fd, path, flags, STATX_BASIC_STATS, &st) == 0) {
    fill_facts(st, found);
    return true;
  }
  if (errno != ENOSYS) {
    if (errno == ENOENT && *path != '\0') return true;
    return failed(err);
  }
#endif
  struct stat plain;
  const int done = *path == '\0' ? ::fstat(fd, &plain) : ::lstat(path, &plain);
  if (done != 0) {
    if (errno == ENOENT && *path != '\0') return true;
    return failed(err);
  }
  fill_facts(plain, found);
  return true;
}

#ifdef __linux__
// The names of `fd`'s extended attributes.
bool attribute_names(int fd, std::vector<std::string>* names, std::string* err) {
  names->clear();
  std::vector<char> list(1024);
  ssize_t size = ::flistxattr(fd, list.data(), list.size());
  if (size < 0 && errno == ERANGE) {
    size = ::flistxattr(fd, nullptr, 0);
    if (size >= 0) {
      list.resize(static_cast<std::size_t>(size) + 1);
      size = ::flistxattr(fd, list.data(), list.size());
    }
  }
  if (size < 0) {
    if (errno == ENOTSUP) return true;
    return failed(err);
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    names->emplace_back(list.data() + at);
    at += names->back().size() + 1;
  }
  return true;
}

// Why an attribute could not be set, from errno.
disk::set set_failure(std::string* err) {
  const int error_number = errno;
  failed(err, error_number);
  switch (error_number) {
    case EEXIST: return disk::set::exists;
    case ENOTSUP: return disk::set::unsupported;
    case ENOSPC:
    case E2BIG:
    case ERANGE: return disk::set::too_large;
    default: return disk::set::failed;
  }
}

// One attribute's value; false with ENODATA where there is none.
bool read_xattr(int fd, const char* name, std::string* value, std::string* err) {
  value->resize(4096);
  ssize_t size = ::fgetxattr(fd, name, value->data(), value->size());
  if (size < 0 && errno == ERANGE) {
    value->resize(largest_attribute);
    size = ::fgetxattr(fd, name, value->data(), value->size());
  }
  if (size < 0) return failed(err);
  value->resize(static_cast<std::size_t>(size));
  return true;
}
#endif

// Whether the process whose /proc directory is `proc`, called `command`,
// runs this program: its program file is this one's, or, where it is
// another (another build) or this program may not look at it (another
// user's process), its name is this one's.
bool runs_this_program(const std::string& proc, const std::string& command) {
  struct stat theirs {};
  struct stat mine {};
  if (::stat((proc + "/exe").c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &mine) == 0 &&
      theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino)
    return true;
  std::ifstream own("/proc/self/comm");
  std::string name;
  return std::getline(own, name) && !name.empty() && name == command;
}

// What the system tells of the holder of a lock on `fd` that keeps the lock
// `wanted` off. F_GETLK gives its process id: -1 where an open file
// description holds it (an OFD lock), 0 where the process is not one this
// program can see (another PID namespace). /proc gives that process's
// name, its user (the owner of its directory) and its program file.
disk::holder lock_holder(int fd, short wanted) {
  disk::holder who;
  struct flock probe {};
  probe.l_type = wanted;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return who;
  who.unnamed = probe.l_pid == -1;
  if (probe.l_pid <= 0) return who;
  who.process = probe.l_pid;
  const std::string proc = "/proc/" + std::to_string(probe.l_pid);
  std::ifstream comm(proc + "/comm");
  std::getline(comm, who.command);
  struct stat st {};
  if (::stat(proc.c_str(), &st) == 0) who.user = st.st_uid;
  who.this_program = runs_this_program(proc, who.command);
  return who;
}

// One try at a lock of `type` on the whole of `fd`; a lock it meets tells
// what the system says of its holder.
disk::locked try_whole_lock(int fd, short type, disk::holder* who, std::string* err) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_SETLK, &whole) == 0) return disk::locked::taken;
    if (errno == EINTR) continue;
    if (errno == EACCES || errno == EAGAIN) {
      *who = lock_holder(fd, type);
      return disk::locked::held;
    }
    failed(err);
    return disk::locked::failed;
  }
}

// Waits for a lock of `type` on the whole of `fd`.
bool wait_whole_lock(int fd, short type, std::string* err) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  int done = -1;
  do done = ::fcntl(fd, F_SETLKW, &whole);
  while (done != 0 && errno == EINTR);
  if (done != 0) return failed(err);
  return true;
}

// One try, without waiting, at `lock` on the open file `fd` itself: an OFD
// lock, which is the open file's own, so that only what the program opened
// it as holds it, and no other open of it in the same program lets go of
// it; fcntl's own, the program's, where the system has none.
int lock_open_file(int fd, struct flock lock) {
  int done = -1;
#ifdef F_OFD_SETLK
  lock.l_pid = 0;
  do done = ::fcntl(fd, F_OFD_SETLK, &lock);
  while (done != 0 && errno == EINTR);
  if (done == 0 || errno != EINVAL) return done;
#endif
  do done = ::fcntl(fd, F_SETLK, &lock);
  while (done != 0 && errno == EINTR);
  return done;
}

}  // namespace

real_disk::real_disk() {
  user_ = static_cast<long long>(::geteuid());
  group_ = static_cast<long long>(::getegid());
  int count = ::getgroups(0, nullptr);
  std::vector<gid_t> mine(static_cast<std::size_t>(count > 0 ? count : 0));
  count = ::getgroups(static_cast<int>(mine.size()), mine.data());
  for (int i = 0; i < count; ++i) groups_.push_back(mine[static_cast<std::size_t>(i)]);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  mask_ = static_cast<unsigned>(mask);
#if defined(__linux__) && defined(O_TMPFILE)
  // An unnamed file is named through /proc/self/fd.
  unnamed_files_ = ::access("/proc/self/fd", X_OK) == 0;
#endif
}

disk::abilities real_disk::can() const { return abilities{}; }

bool real_disk::look(const std::string& path, facts* found, std::string* err) {
  return look_at(AT_FDCWD, path.c_str(), found, err);
}

bool real_disk::look_open(handle file, facts* found, std::string* err) {
  return look_at(as_fd(file), "", found, err);
}

bool real_disk::read_link(const std::string& path, std::string* target, std::string* err) {
  std::vector<char> text(PATH_MAX + 1);
  ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) return failed(err);
  if (static_cast<std::size_t>(n) >= text.size()) return failed(err, ENAMETOOLONG);
  target->assign(text.data(), static_cast<std::size_t>(n));
  return true;
}

bool real_disk::may(const std::string& path, use how, std::string* err) {
  int bits = 0;
  switch (how) {
    case use::read: bits = R_OK; break;
    case use::write: bits = W_OK; break;
    case use::read_and_write: bits = R_OK | W_OK; break;
    case use::make_names: bits = W_OK | X_OK; break;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), bits, AT_EACCESS) != 0) return failed(err);
  return true;
}

bool real_disk::in_group(long long group) {
  return group == group_ || std::find(groups_.begin(), groups_.end(), group) != groups_.end();
}

bool real_disk::list(const std::string& dir, const std::string& prefix, std::size_t most,
                     std::vector<std::string>* names, bool* complete, std::string* err) {
  names->clear();
  *complete = false;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return failed(err);
  errno = 0;
  std::size_t read = 0;
  const struct dirent* entry = nullptr;
  while (read < most && (entry = ::readdir(listing)) != nullptr) {
    ++read;
    std::string one = entry->d_name;
    if (one.compare(0, prefix.size(), prefix) == 0) names->push_back(std::move(one));
  }
  *complete = read < most;
  int error_number = errno;
  ::closedir(listing);
  if (error_number != 0) return failed(err, error_number);
  return true;
}

disk::opened real_disk::open(const std::string& path, access how, handle* file, std::string* err) {
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (how) {
    case access::read: flags |= O_RDONLY; break;
    case access::write: flags |= O_WRONLY; break;
    case access::append: flags |= O_WRONLY | O_APPEND; break;
    case access::read_and_write: flags |= O_RDWR; break;
  }
  int fd = open_retrying(path.c_str(), flags);
  if (fd >= 0) {
    *file = fd;
    return opened::done;
  }
  const int error_number = errno;
  switch (error_number) {
    case ENOENT: return opened::missing;
    // A lease: the system has asked its holder to let go.
    case EWOULDBLOCK: return opened::busy;
    // A FIFO with no reader.
    case ENXIO: *err = not_a_regular_file; return opened::failed;
    // No right to it: its mode, its access list, or a flag (chattr +i).
    case EACCES:
    case EPERM: failed(err, error_number); return opened::denied;
    case ELOOP: {
      // The last part a link, or too many links on the way; where the look
      // that tells fails, its own reason is the one told.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        failed(err);
        return opened::failed;
      }
      if (S_ISLNK(st.st_mode)) return opened::link;
      break;
    }
    default: break;
  }
  failed(err, error_number);
  return opened::failed;
}

bool real_disk::read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                        std::size_t* got, std::string* err) {
  for (;;) {
    ssize_t n = ::pread(as_fd(file), into, size, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) return failed(err);
  }
}

bool real_disk::write_at(handle file, std::uint64_t offset, std::string_view bytes,
                         std::string* err) {
  off_t at = static_cast<off_t>(offset);
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(as_fd(file), bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(err);
    }
    // More than it was given is no count a write can report: nothing
    // after it can be trusted.
    if (n == 0 || static_cast<std::size_t>(n) > bytes.size()) return failed(err, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

bool real_disk::append(handle file, std::string_view bytes, std::string* err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(as_fd(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(err);
    }
    if (n == 0 || static_cast<std::size_t>(n) > bytes.size()) return failed(err, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool real_disk::truncate(handle file, std::uint64_t size, std::string* err) {
  int done = -1;
  do done = ::ftruncate(as_fd(file), static_cast<off_t>(size));
  while (done != 0 && errno == EINTR);
  if (done != 0) return failed(err);
  return true;
}

bool real_disk::sync(handle file, std::string* err) {
  if (::fsync(as_fd(file)) != 0) return failed(err);
  return true;
}

bool real_disk::close(handle file, std::string* err) {
  // On failure the descriptor is gone all the same; it is never retried.
  if (::close(as_fd(file)) != 0) return failed(err);
  return true;
}

disk::locked real_disk::try_lock(handle file, holder* who, std::string* err) {
  return try_whole_lock(as_fd(file), F_WRLCK, who, err);
}

disk::locked real_disk::try_shared_lock(handle file, holder* who, std::string* err) {
  return try_whole_lock(as_fd(file), F_RDLCK, who, err);
}

bool real_disk::wait_shared_lock(handle file, std::string* err) {
  return wait_whole_lock(as_fd(file), F_RDLCK, err);
}

bool real_disk::wait_lock(handle file, std::string* err) {
  return wait_whole_lock(as_fd(file), F_WRLCK, err);
}

// No system here keeps marks of programs that wait for a lock.
bool real_disk::mark_waiting(handle, bool) { return false; }

bool real_disk::others_waiting(handle) { return false; }

bool real_disk::unlock(handle file, std::string* err) {
  struct flock whole = {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(as_fd(file), F_SETLK, &whole) != 0) return failed(err);
  return true;
}

// An open file keeps no name from being renamed over or removed.
bool real_disk::kept_open(const std::string&) { return false; }

bool real_disk::hold_as_own(handle file, bool own, std::string* err) {
  struct flock whole {};
  whole.l_type = own ? F_WRLCK : F_UNLCK;
  whole.l_whence = SEEK_SET;
  if (lock_open_file(as_fd(file), whole) != 0) return failed(err);
  return true;
}

// A read lock tried, which a save's write lock refuses, and let go of as
// the file is closed.
disk::own_lock real_disk::probe_own_lock(const std::string& path, facts* opened_as,
                                         std::string* err) {
  const int fd =
      open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return own_lock::missing;
    failed(err);
    return own_lock::failed;
  }
  own_lock found = own_lock::failed;
  if (look_at(fd, "", opened_as, err)) {
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (lock_open_file(fd, whole) == 0)
      found = own_lock::free;
    else if (errno == EAGAIN || errno == EACCES)
      found = own_lock::held;
    else
      failed(err);
  }
  ::close(fd);
  return found;
}

disk::record real_disk::read_record(handle file, std::string* bytes, std::string* err) {
#ifdef __linux__
  if (read_xattr(as_fd(file), record_attribute, bytes, err)) return record::found;
  if (errno == ENODATA) return record::none;
  if (errno == ENOTSUP) return record::unsupported;
  return record::failed;
#else
  static_cast<void>(file);
  static_cast<void>(bytes);
  static_cast<void>(err);
  return record::unsupported;
#endif
}

disk::set real_disk::write_record(handle file, std::string_view bytes, std::string* err) {
#ifdef __linux__
  if (::fsetxattr(as_fd(file), record_attribute, bytes.data(), bytes.size(), XATTR_CREATE) == 0)
    return set::done;
  return set_failure(err);
#else
  static_cast<void>(file);
  static_cast<void>(bytes);
  static_cast<void>(err);
  return set::unsupported;
#endif
}

bool real_disk::remove_record(handle file, std::string* err) {
#ifdef __linux__
  if (::fremovexattr(as_fd(file), record_attribute) == 0 || errno == ENODATA || errno == ENOTSUP)
    return true;
  return failed(err);
#else
  static_cast<void>(file);
  static_cast<void>(err);
  return true;
#endif
}

bool real_disk::list_attributes(handle file, std::vector<std::string>* names, std::string* err) {
  names->clear();
#ifdef __linux__
  if (!attribute_names(as_fd(file), names, err)) return false;
  names->erase(std::remove(names->begin(), names->end(), record_attribute), names->end());
#else
  static_cast<void>(file);
  static_cast<void>(err);
#endif
  return true;
}

disk::attribute real_disk::read_attribute(handle file, const std::string& name, std::string* value,
                                          std::string* err) {
#ifdef __linux__
  if (read_xattr(as_fd(file), name.c_str(), value, err)) return attribute::found;
  if (errno == ENODATA) return attribute::none;
  if (errno == ENOTSUP) return attribute::unsupported;
  return attribute::failed;
#else
  static_cast<void>(file);
  static_cast<void>(name);
  static_cast<void>(value);
  static_cast<void>(err);
  return attribute::unsupported;
#endif
}

disk::set real_disk::write_attribute(handle file, const std::string& name, std::string_view value,
                                     std::string* err) {
#ifdef __linux__
  if (::fsetxattr(as_fd(file), name.c_str(), value.data(), value.size(), 0) == 0) return set::done;
  return set_failure(err);
#else
  static_cast<void>(file);
  static_cast<void>(name);
  static_cast<void>(value);
  static_cast<void>(err);
  return set::unsupported;
#endif
}

bool real_disk::remove_attribute(handle file, const std::string& name, std::string* err) {
#ifdef __linux__
  if (::fremovexattr(as_fd(file), name.c_str()) != 0) return failed(err);
  return true;
#else
  static_cast<void>(file);
  static_cast<void>(name);
  return failed(err, ENOTSUP);
#endif
}

disk::made real_disk::make_unnamed(const std::string& dir, unsigned mode, handle* file,
                                   std::string* err) {
#if defined(__linux__) && defined(O_TMPFILE)
  if (!unnamed_files_) return made::unsupported;
  int fd = open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) {
    *file = fd;
    return made::done;
  }
  // A file system that makes none.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return made::unsupported;
  failed(err);
  return made::failed;
#else
  static_cast<void>(dir);
  static_cast<void>(mode);
  static_cast<void>(file);
  static_cast<void>(err);
  return made::unsupported;
#endif
}

disk::named real_disk::give_name(handle file, const std::string& path, std::string* err) {
#ifdef AT_EMPTY_PATH
  // Through the descriptor itself, which Linux allows the program that
  // opened the file (from 6.10; before, only with CAP_DAC_READ_SEARCH), and
  // otherwise through /proc: the same call, with a path to walk first.
  if (::linkat(as_fd(file), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return named::done;
  if (errno == EEXIST) return named::taken;
#endif
  const std::string self = "/proc/self/fd/" + std::to_string(as_fd(file));
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return named::done;
  if (errno == EEXIST) return named::taken;
  failed(err);
  return named::failed;
}

disk::named real_disk::make_named(const std::string& path, handle* file, std::string* err) {
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    *file = fd;
    return named::done;
  }
  if (errno == EEXIST) return named::taken;
  failed(err);
  return named::failed;
}

// Root may give a file any owner; others may give a file of their own a
// group they are in.
bool real_disk::set_owner(handle file, long long owner, long long group, std::string* err) {
  if (::fchown(as_fd(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0)
    return failed(err);
  return true;
}

bool real_disk::set_mode(handle file, unsigned mode, std::string* err) {
  if (::fchmod(as_fd(file), static_cast<mode_t>(mode)) != 0) return failed(err);
  return true;
}

bool real_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(err);
  return true;
}

disk::named real_disk::rename_to_new(const std::string& from, const std::string& to,
                                     std::string* err) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned no_replace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), no_replace) == 0)
    return named::done;
  if (errno == EEXIST) return named::taken;
  if (errno != EINVAL && errno != ENOSYS) {
    failed(err);
    return named::failed;
  }
#endif
  // A second name, which fails where `to` is taken, then the first one gone.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return named::taken;
    failed(err);
    return named::failed;
  }
  ::unlink(from.c_str());
  return named::done;
}

bool real_disk::remove(const std::string& path, std::string* err) {
  if (::unlink(path.c_str()) != 0) return failed(err);
  return true;
}

disk::flushed real_disk::sync_directory(const std::string& dir, std::string* err) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failed(err);
    return errno == EACCES ? flushed::unreadable : flushed::failed;
  }
  const int done = ::fsync(fd);
  const int error_number = errno;
  ::close(fd);
  if (done == 0) return flushed::done;
  failed(err, error_number);
  return error_number == EINVAL || error_number == ENOTSUP ? flushed::unsupported : flushed::failed;
}

bool real_disk::sync_file_system(handle file, std::string* err) {
#ifdef __linux__
  if (::syncfs(as_fd(file)) != 0) return failed(err);
#else
  static_cast<void>(file);
  static_cast<void>(err);
  ::sync();
#endif
  return true;
}
