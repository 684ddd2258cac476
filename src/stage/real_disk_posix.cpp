// The real disk on POSIX systems. Linux gives more than POSIX asks, and
// where it does the save uses it: a file opened as a name alone (O_PATH)
// and its path read back from /proc, an unnamed probe file (O_TMPFILE), the
// file attributes and one-call looks of statx, syncfs. Other systems get
// the plain forms: links are followed step by step, the stage is opened
// through its path and then checked to be the file looked at, the probe is
// a named file removed at once, and no append-only or immutable flag is
// seen.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "stage/real_disk.h"
#include "stage/save_guard.h"
#include "stage/temporary_names.h"

namespace {

// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

// Why a link is not followed, where the system says no more than EACCES.
constexpr const char* owner_not_kept = "a new file cannot be given the stage's owner and group";
constexpr const char* lock_not_ours =
    "the lock file is not a regular file with one name that only the stage's writers may open";

// How long a save waits quietly for another program's before it says so.
constexpr auto quiet_wait = std::chrono::seconds(1);
constexpr auto lock_retry = std::chrono::milliseconds(10);
// How many tries a lock file that refuses this user gets: its maker gives
// it its rights just after making it.
constexpr int refused_lock_tries = 50;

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

#ifdef O_PATH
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
#endif

// Follows the links from `name` one by one, to find where a dangling one
// ends: the file a new stage is made as.
bool follow_links(disk& d, const std::string& name, std::string* path,
                  std::vector<disk::link_step>* links, std::string* err) {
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
    disk::link_step step;
    step.name = p;
    step.owner = st.st_uid;
    if (!d.look(directory_of(p), &step.directory, err)) return false;
    links->push_back(std::move(step));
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

// Opens the existing regular file at `path` with `flags`, which must still
// be the file `expected` describes (any file, where it describes none).
// The name is first opened only as a name (O_PATH), the last link not
// followed: a link or another file that took its place is seen, and
// nothing blocks on a FIFO or breaks another program's lease. Once it is
// known to be the file, it is opened for real through that same opened
// name, without waiting first; where another program holds a lease on it,
// `waiting` is called and the open then waits, as the system lets it, for
// the holder to let go.
bool open_bound(const std::string& path, int flags, const disk::facts& expected,
                const disk::waiting_call& waiting, int* fd, std::string* err) {
#ifndef O_PATH
  // Opened for real at once, never blocking, and then checked.
  static_cast<void>(waiting);
  int opened = open_retrying(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return failed(err);
  struct stat now;
  if (::fstat(opened, &now) != 0 || !S_ISREG(now.st_mode) ||
      (expected.what != disk::kind::missing &&
       (now.st_dev != expected.device || now.st_ino != expected.inode))) {
    ::close(opened);
    *err = stage_replaced;
    return false;
  }
  *fd = opened;
  return true;
#else
  int named = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (named < 0) return failed(err);
  struct stat st;
  if (::fstat(named, &st) != 0) {
    int error_number = errno;
    ::close(named);
    return failed(err, error_number);
  }
  bool checked = expected.what != disk::kind::missing;
  if (checked && (st.st_dev != expected.device || st.st_ino != expected.inode)) {
    ::close(named);
    *err = stage_replaced;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(named);
    *err = not_a_regular_file;
    return false;
  }
  std::string same_file = "/proc/self/fd/" + std::to_string(named);
  int opened = open_retrying(same_file.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0 && errno == EWOULDBLOCK) {
    // The first try asked the holder to let go. The open is tried again
    // until it has, or until the system breaks the lease, and gives up
    // should Ctrl-C or the like come meanwhile, though the save holds it.
    if (waiting) waiting("");
    while (opened < 0 && errno == EWOULDBLOCK && !save_guard::signal_waiting()) {
      std::this_thread::sleep_for(lock_retry);
      opened = open_retrying(same_file.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
  }
  // Without /proc, through the path again, never blocking: it must then be
  // the same file.
  bool again = opened < 0 && errno == ENOENT;
  if (again)
    opened = open_retrying(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error_number = errno;
  ::close(named);
  if (opened < 0) return failed(err, error_number);
  struct stat now;
  if (again && (::fstat(opened, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    ::close(opened);
    *err = stage_replaced;
    return false;
  }
  *fd = opened;
  return true;
#endif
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
  ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0 && errno == ERANGE) {
    size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size) + 1);
      size = ::llistxattr(path.c_str(), names.data(), names.size());
    }
  }
  if (size < 0) {
    if (errno == ENOTSUP) return true;
    return failed(err);
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const char* attribute = names.data() + at;
    at += std::strlen(attribute) + 1;
    ssize_t length = ::lgetxattr(path.c_str(), attribute, nullptr, 0);
    if (length < 0) return failed(err);
    std::vector<char> value(static_cast<std::size_t>(length) + 1);
    length = ::lgetxattr(path.c_str(), attribute, value.data(), value.size());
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

bool real_disk::resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
                        std::string* err) {
  links->clear();
  struct stat st;
  bool found = ::lstat(name.c_str(), &st) == 0;
  if (!found && errno != ENOENT) return failed(err);
  if (!found || !S_ISLNK(st.st_mode)) {
    *path = name;
    return true;
  }
  // Every link on the way is told; the links' own targets then decide.
  std::string end;
  if (!follow_links(*this, name, &end, links, err)) return false;
#ifndef O_PATH
  *path = end;
  return true;
#else
  // A link is opened through its name, so that the system follows it as it
  // does for this user; the stage is then the file the opened descriptor
  // names.
  int fd = open_retrying(name.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    bool known = true;
    bool named = path_of(fd, path, &known, err);
    ::close(fd);
    if (named || known) return named;
    *path = end;
    return true;
  }
  // A link the system does not follow for this user (EACCES) is told as
  // followed step by step, for the caller to judge.
  if (errno == ENOENT || errno == EACCES) {
    *path = end;
    return true;
  }
  return failed(err);
#endif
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

namespace {

void fill_facts(const struct stat& st, disk::facts* found) {
  found->link = S_ISLNK(st.st_mode);
  found->what = S_ISREG(st.st_mode)   ? disk::kind::regular
                : S_ISDIR(st.st_mode) ? disk::kind::directory
                                      : disk::kind::other;
  found->size = static_cast<std::uint64_t>(st.st_size);
  found->mode = static_cast<unsigned>(st.st_mode & 07777);
  found->owner = st.st_uid;
  found->group = st.st_gid;
  found->names = static_cast<unsigned>(st.st_nlink);
  found->device = static_cast<std::uint64_t>(st.st_dev);
  found->inode = static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

bool real_disk::look(const std::string& path, facts* found, std::string* err) {
  *found = facts{};
#if defined(__linux__) && defined(STATX_ATTR_APPEND) && defined(STATX_ATTR_IMMUTABLE)
  // One call tells all, whether the file takes only additions or no change
  // (chattr +a, +i) among it.
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0) {
    struct stat plain {};
    plain.st_mode = st.stx_mode;
    plain.st_size = static_cast<off_t>(st.stx_size);
    plain.st_uid = st.stx_uid;
    plain.st_gid = st.stx_gid;
    plain.st_nlink = st.stx_nlink;
    plain.st_dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    plain.st_ino = st.stx_ino;
    fill_facts(plain, found);
    auto has = [&st](std::uint64_t attribute) {
      return (st.stx_attributes_mask & attribute) != 0 && (st.stx_attributes & attribute) != 0;
    };
    found->append_only = has(STATX_ATTR_APPEND);
    found->immutable = has(STATX_ATTR_IMMUTABLE);
    return true;
  }
  if (errno != ENOSYS) {
    if (errno != ENOENT) return failed(err);
    return true;
  }
#endif
  struct stat st2;
  if (::lstat(path.c_str(), &st2) != 0) {
    if (errno != ENOENT) return failed(err);
    return true;
  }
  fill_facts(st2, found);
  return true;
}

bool real_disk::may_write(long long owner, const facts& file) {
  if (owner == 0 || owner == file.owner) return true;
  if ((file.mode & S_IWGRP) == 0) return false;
  // This user's own groups are known without asking the user database,
  // which may not list it (a container's user, say).
  if (owner == static_cast<long long>(::geteuid())) {
    if (static_cast<long long>(::getegid()) == file.group) return true;
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> mine(static_cast<std::size_t>(count > 0 ? count : 0));
    count = ::getgroups(count, mine.data());
    for (int i = 0; i < count; ++i)
      if (static_cast<long long>(mine[static_cast<std::size_t>(i)]) == file.group) return true;
  }
  // A member of the file's group, by the user's own group or its others.
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(owner), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  if (static_cast<long long>(entry.pw_gid) == file.group) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::any_of(groups.begin(), groups.end(),
                     [&](gid_t g) { return static_cast<long long>(g) == file.group; });
}

long long real_disk::user() { return static_cast<long long>(::geteuid()); }

bool real_disk::names_beside(const std::string& path, const std::string& prefix,
                             std::vector<std::string>* names, std::string* err) {
  names->clear();
  const std::string dir = directory_of(path);
  const std::string start = base_name_of(prefix);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return failed(err);
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing)) {
    std::string one = entry->d_name;
    if (one.compare(0, start.size(), start) == 0) names->push_back(path_in(dir, one));
  }
  int error_number = errno;
  ::closedir(listing);
  if (error_number != 0) return failed(err, error_number);
  std::sort(names->begin(), names->end());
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

namespace {

// Who holds the lock on `fd`, as "process 1234 (stage_creator)"; empty
// where the system does not tell.
std::string lock_holder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) return "";
  std::string holder = "process " + std::to_string(probe.l_pid);
  std::ifstream comm("/proc/" + std::to_string(probe.l_pid) + "/comm");
  std::string command;
  if (std::getline(comm, command) && !command.empty()) holder += " (" + command + ")";
  return holder;
}

// Takes the write lock on `fd`, waiting for its holder; `waiting` is told
// once the wait has lasted a while. False, with errno, when the file
// system gives no lock.
bool lock_waiting(int fd, const disk::waiting_call& waiting) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::fcntl(fd, F_SETLK, &whole) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return false;
    if (!waiting) return false;
    if (std::chrono::steady_clock::now() - start < quiet_wait) {
      std::this_thread::sleep_for(lock_retry);
      continue;
    }
    waiting(lock_holder(fd));
    int locked = -1;
    do locked = ::fcntl(fd, F_SETLKW, &whole);
    while (locked != 0 && errno == EINTR);
    return locked == 0;
  }
}

// The rights a lock file gets: only to be written, by those who may write
// the stage at `path` (or any new file, where there is none yet).
mode_t lock_rights(const struct stat* stage) {
  mode_t writers = stage != nullptr ? stage->st_mode : new_file_mode();
  return (writers & 0222) | S_IWUSR;
}

}  // namespace

namespace {

// Why a lock file that was there already is not used: nothing but the
// stage's writers may hold up its saves.
const char* not_a_writers_lock(disk& d, const struct stat& lock, const std::string& path) {
  disk::facts stage;
  std::string ignored;
  bool known = d.look(path, &stage, &ignored) && stage.what == disk::kind::regular;
  if (!S_ISREG(lock.st_mode) || lock.st_nlink != 1 || (lock.st_mode & 0444) != 0 ||
      (known && ((lock.st_mode & 0222 & ~(stage.mode | S_IWUSR)) != 0 ||
                 !d.may_write(static_cast<long long>(lock.st_uid), stage))))
    return lock_not_ours;
  return nullptr;
}

}  // namespace

bool real_disk::take_lock(const std::string& path, const waiting_call& waiting, handle* lock,
                          std::string* name, std::string* why) {
  // A lock file beside the stage, which only those who may write the stage
  // can open: it has no read rights, so that no reader can hold a lock on
  // it and keep saves waiting. The system lets go of the lock when the
  // program dies; unlock() removes the file while still holding the lock,
  // and a save that took the lock of a file no longer so named tries again.
  *lock = no_lock;
  *name = lock_path(path);
  why->clear();
  // A directory that gives up no name would keep the lock file for ever:
  // there, as where no new file can be made, the save goes on without a
  // lock, with nothing to tell (*why stays empty).
  if (append_only(directory_of(path))) return false;
  int refused = 0;
  for (;;) {
    struct stat held;
    int fd =
        open_retrying(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) {
      fd = open_retrying(name->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // Its maker gives it its rights just after making it.
      if (fd < 0 && errno == EACCES && ++refused < refused_lock_tries) {
        std::this_thread::sleep_for(lock_retry);
        continue;
      }
      if (fd < 0 && errno == ENOENT) continue;
      if (fd < 0) return failed(why);
    } else if (!created) {
      // No room for a lock file: nothing to tell.
      if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG)
        return false;
      return failed(why);
    }
    // Where no lock comes of it, a lock file this save made goes again.
    auto give_up = [&](int error_number) {
      save_guard::no_lock_file();
      if (created) ::unlink(name->c_str());
      ::close(fd);
      return failed(why, error_number);
    };
    if (::fstat(fd, &held) != 0) return give_up(errno);
    if (created) {
      // Its group and rights are the stage's writers'. Where the group
      // cannot be given, the lock stays its maker's alone.
      struct stat stage;
      bool has_stage = ::stat(path.c_str(), &stage) == 0 && S_ISREG(stage.st_mode);
      bool grouped = has_stage && (held.st_gid == stage.st_gid ||
                                   ::fchown(fd, static_cast<uid_t>(-1), stage.st_gid) == 0);
      mode_t rights = !has_stage ? lock_rights(nullptr) : grouped ? lock_rights(&stage) : S_IWUSR;
      if (rights != S_IWUSR) ::fchmod(fd, rights);
    } else if (const char* reason = not_a_writers_lock(*this, held, path)) {
      ::close(fd);
      *why = reason;
      return false;
    }
    save_guard::lock_file(fd, name->c_str());
    if (!lock_waiting(fd, waiting)) {
      if (!waiting && (errno == EACCES || errno == EAGAIN)) {
        // Held by another save, which removes the file itself.
        save_guard::no_lock_file();
        ::close(fd);
        return false;
      }
      return give_up(errno);
    }
    struct stat named;
    const bool looked = ::lstat(name->c_str(), &named) == 0;
    if (looked && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      *lock = fd;
      return true;
    }
    // A name that cannot be looked at gives no lock.
    if (!looked && errno != ENOENT) return give_up(errno);
    // Its holder removed it as it let go: the lock is the file now so named.
    save_guard::no_lock_file();
    ::close(fd);
  }
}

void real_disk::drop_lock(handle lock, const std::string& name) {
  ::unlink(name.c_str());
  save_guard::no_lock_file();
  ::close(as_fd(lock));
}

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

bool real_disk::open_for_append(const std::string& path, const facts& expected,
                                const waiting_call& waiting, handle* file, std::uint64_t* size,
                                std::string* err) {
  int fd = -1;
  if (!open_bound(path, O_WRONLY | O_APPEND, expected, waiting, &fd, err)) return false;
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

bool real_disk::open_existing(const std::string& path, const facts& expected, access how,
                              const waiting_call& waiting, handle* file, std::string* err) {
  int fd = -1;
  if (!open_bound(path, how == access::read ? O_RDONLY : O_RDWR, expected, waiting, &fd, err))
    return false;
  *file = fd;
  return true;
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
  return write_all_at(as_fd(file), bytes, static_cast<off_t>(offset), err);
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

bool real_disk::give_identity(const std::string& path, const facts& stage, handle file,
                              std::string* err) {
  int fd = as_fd(file);
  if (stage.what == kind::missing) {
    if (::fchmod(fd, new_file_mode()) != 0) return failed(err);
    return true;
  }
  const uid_t owner = static_cast<uid_t>(stage.owner);
  const gid_t group = static_cast<gid_t>(stage.group);
  // The owner first: changing it clears the set-user-ID and set-group-ID
  // bits. Only root may hand a file to another user; a member of the
  // stage's group may still give it that group.
  struct stat made;
  if (::fstat(fd, &made) != 0) return failed(err);
  if (made.st_uid != owner || made.st_gid != group) {
    if (::fchown(fd, owner, group) != 0) {
      if (errno != EPERM) return failed(err);
      if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM) return failed(err);
    }
    if (::fstat(fd, &made) != 0) return failed(err);
    if (made.st_uid != owner || made.st_gid != group) {
      *err = owner_not_kept;
      return false;
    }
  }
  if ((made.st_mode & 07777) != (stage.mode & 07777) && ::fchmod(fd, stage.mode & 07777) != 0)
    return failed(err);
  return copy_attributes(path, fd, err);
}

bool real_disk::give_copy_rights(const facts& stage, handle file, std::string* err) {
  int fd = as_fd(file);
  struct stat made;
  if (::fstat(fd, &made) != 0) return failed(err);
  const gid_t group = static_cast<gid_t>(stage.group);
  if (made.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    if (errno != EPERM) return failed(err);
    // Not the stage's group: the copy stays this user's alone.
    return true;
  }
  mode_t rights = (static_cast<mode_t>(stage.mode) & 0444) | S_IWUSR | S_IRUSR;
  if ((made.st_mode & 07777) != rights && ::fchmod(fd, rights) != 0) return failed(err);
  return true;
}

bool real_disk::replace(const std::string& from, const std::string& to, bool* moved,
                        std::string* err) {
  // The new name is on the disk once its directory is flushed.
  *moved = false;
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(err);
  *moved = true;
  return sync_directory(directory_of(to), err);
}

bool real_disk::remove(const std::string& path, std::string* err) {
  if (::unlink(path.c_str()) != 0) return failed(err);
  return true;
}

bool real_disk::retire(const std::string& path, bool* gone, std::string* err) {
  // The name's removal is on the disk once its directory is flushed.
  *gone = false;
  if (!remove(path, err)) return false;
  *gone = true;
  return sync_directory(directory_of(path), err);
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
    // flushed: its whole file system is, through the lock beside the stage.
#ifdef __linux__
    if (lock_ != no_lock) {
      if (::syncfs(as_fd(lock_)) != 0) return failed(err);
      return true;
    }
#endif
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
