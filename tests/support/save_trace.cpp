/*
 * Turns the strace log of a run into a list of calls, each marked with what it does and which of
 * the save's files it does it to, and finds the stretch of that list that is the last save. The
 * kind of call comes from its name and flags alone; the file comes from its path or from a table
 * of open descriptors. That table is built up as the calls are read, so they must be taken in the
 * trace's order. Names beside the stage are sorted by their prefix and a six-character ending.
 */
#include "tests/support/save_trace.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>

namespace {

namespace fs = std::filesystem;

bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// The length test keeps a lone quote from counting as both ends. A string that strace cut short
// ends in dots after its quote, so it is not quoted here.
bool is_quoted(const std::string& argument) {
  return argument.size() >= 2 && argument.front() == '"' && argument.back() == '"';
}

// Needs an argument that is_quoted accepts: on a shorter one the length would wrap round or substr
// would throw. Escapes inside stay as strace wrote them.
std::string unquoted(const std::string& argument) {
  return argument.substr(1, argument.size() - 2);
}

// The calls that take a directory's descriptor and then a path.
bool takes_a_directory_first(const std::string& name) {
  return is_one_of(name, {"openat", "openat2", "newfstatat", "fstatat64", "statx", "faccessat",
                          "faccessat2", "readlinkat", "unlinkat", "renameat", "renameat2",
                          "fchownat", "fchmodat", "fchmodat2"});
}

// The flags an open was given, all its arguments but the path together.
std::string open_flags(const trace_line& call) {
  // The space after each argument keeps neighbours from running together: openat(AT_FDCWD, "s",
  // O_RDWR|O_CREAT, 0600) gives "AT_FDCWD O_RDWR|O_CREAT 0600 ".
  std::string flags;
  for (const std::string& a : call.known_arguments())
    if (!is_quoted(a)) flags += a + " ";
  return flags;
}

bool has_flag(const std::string& flags, const char* flag) {
  for (std::size_t at = flags.find(flag); at != std::string::npos; at = flags.find(flag, at + 1)) {
    // A match counts if no letter, digit or underscore follows it, so a flag is not found as the
    // start of a longer one; the search then goes on to the next occurrence.
    std::size_t end = at + std::string(flag).size();
    if (end == flags.size() ||
        !(std::isalnum(static_cast<unsigned char>(flags[end])) || flags[end] == '_'))
      return true;
  }
  return false;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // A bare name lies in ".", while "/stage" gives an empty string, which of_path completes to "/"
  // by its added slash.
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The save's record, as strace shows its name: "user.stage_creator", or
// its older name "user.stage_creator.save".
bool is_record_name(const std::string& argument) {
  return argument == "\"user.stage_creator\"" || argument == "\"user.stage_creator.save\"";
}

// Where a call that makes a name puts it: its argument's place.
std::size_t new_name_argument(const std::string& name) {
  // linkat and its like take directory, old, directory, new, so the new name is argument 3; link
  // and rename take old, new, so it is argument 1.
  return is_one_of(name, {"linkat", "renameat", "renameat2"}) ? 3 : 1;
}

// Tells which file each call acts on, following what the trace's opens
// and links made of each descriptor.
class file_finder {
 public:
  explicit file_finder(const std::string& stage)
      : stage_(stage), directory_(directory_of(stage)), stage_name_(base_name(stage)) {}

  file of(const save_call& call) {
    const std::vector<std::string> a = call.known_arguments();
    // The path getcwd shows is its answer, not a file it acts on, so it must not reach the path
    // tests below.
    if (call.does == act::working_directory || a.empty()) return file::other;
    // An O_TMPFILE open is given a directory's path but makes a file without a name; tested later,
    // it would pass for the directory.
    if (call.does == act::make && has_flag(open_flags(call), "O_TMPFILE")) return file::unnamed;
    if (call.does == act::link || call.does == act::rename) {
      const std::size_t at = new_name_argument(call.name);
      if (a.size() <= at || !is_quoted(a[at])) return file::other;
      // A relative path can be compared with the stage's only if it starts from the working
      // directory. An absolute one ignores the descriptor before it.
      const bool relative = at == 1 || a[at - 1].rfind("AT_FDCWD", 0) == 0;
      const std::string path = unquoted(a[at]);
      return relative || path[0] == '/' ? of_path(path) : file::other;
    }
    if (is_quoted(a[0])) return of_path(unquoted(a[0]));
    if (a.size() > 1 && is_quoted(a[1]) && takes_a_directory_first(call.name)) {
      std::string path = unquoted(a[1]);
      if (path.empty()) return of_descriptor(call.descriptor());  // AT_EMPTY_PATH
      if (path[0] == '/' || a[0].rfind("AT_FDCWD", 0) == 0) return of_path(path);
      return file::other;
    }
    return of_descriptor(call.descriptor());
  }

  // Keeps what a descriptor names from the call that opened, named or
  // closed it.
  void follow(const save_call& call) {
    int fd = call.result.empty() ? -1 : std::atoi(call.result.c_str());
    bool opened = call.does == act::name || call.does == act::make || call.does == act::open;
    // The digit test keeps a result that is no number, which atoi turns into 0, from being entered
    // as descriptor 0.
    if (opened && fd >= 0 && std::isdigit(static_cast<unsigned char>(call.result[0])))
      descriptors_[fd] = call.on == file::unnamed                    ? file::unnamed
                         : has_flag(open_flags(call), "O_DIRECTORY") ? file::directory
                                                                     : call.on;
    // A file made without a name gets one here, so later calls on its still open descriptor count
    // for the new name's kind.
    if (call.does == act::link && call.result == "0") {
      // The file named: a descriptor given itself (AT_EMPTY_PATH), or
      // through /proc.
      const std::vector<std::string> a = call.known_arguments();
      const std::string through = "\"/proc/self/fd/";
      const std::size_t from = call.name == "linkat" ? 1 : 0;
      if (call.name == "linkat" && a.size() > 1 && a[1] == "\"\"")
        descriptors_[call.descriptor()] = call.on;
      else if (a.size() > from && a[from].rfind(through, 0) == 0)
        descriptors_[std::atoi(a[from].c_str() + through.size())] = call.on;
    }
    // The kernel hands out closed numbers again, so a stale entry would give the next file the old
    // one's kind.
    if (call.does == act::close) descriptors_.erase(call.descriptor());
  }

 private:
  file of_path(const std::string& path) {
    const std::string through = "/proc/self/fd/";
    if (path.rfind(through, 0) == 0) return of_descriptor(std::atoi(path.c_str() + through.size()));
    if (path == stage_) return file::stage;
    if (path == directory_ || path == directory_ + "/" || (directory_ == "." && path == "./"))
      return file::directory;
    if (directory_of(path) != directory_) return file::other;
    return beside_kind(base_name(path), stage_name_);
  }

  file of_descriptor(int fd) const {
    if (fd < 0) return file::other;
    // The table goes first: a standard descriptor that was opened anew counts as the file it now
    // names, and as the console if nothing is recorded for it.
    auto known = descriptors_.find(fd);
    if (known != descriptors_.end()) return known->second;
    return fd <= 2 ? file::console : file::other;
  }

  std::string stage_, directory_, stage_name_;
  std::map<int, file> descriptors_;
};

// The calls traced: those that act on files and descriptors, which the
// families of act_of name.
constexpr const char* traced_calls =
    "%file,read,write,writev,pread64,pwrite64,readv,preadv,pwritev,close,fsync,fdatasync,flock,"
    "fcntl,fchown,fchmod,ftruncate,fallocate,fstat,fgetxattr,flistxattr,fsetxattr,fremovexattr,"
    "sync,syncfs,getdents64";

}  // namespace

act act_of(const trace_line& call) {
  if (call.what != trace_line::kind::call) return act::other;
  const std::string& n = call.name;
  if (is_one_of(n, {"stat", "lstat", "fstat", "newfstatat", "fstatat64", "statx", "access",
                    "faccessat", "faccessat2", "readlink", "readlinkat", "listxattr", "llistxattr",
                    "flistxattr", "getxattr", "lgetxattr", "fgetxattr"}))
    return act::look;
  if (is_one_of(n, {"open", "openat", "openat2", "creat"})) {
    std::string flags = open_flags(call);
    // The order matters: an O_PATH descriptor merely names a file, whatever else is set. O_CREAT
    // without O_EXCL remains an open, since the file may have been there already.
    if (has_flag(flags, "O_PATH")) return act::name;
    if (n == "creat" || has_flag(flags, "O_TMPFILE") ||
        (has_flag(flags, "O_CREAT") && has_flag(flags, "O_EXCL")))
      return act::make;
    return act::open;
  }
  if (is_one_of(n, {"read", "pread64", "readv", "preadv", "preadv2"})) return act::read;
  if (is_one_of(n, {"write", "pwrite64", "writev", "pwritev", "pwritev2"})) return act::write;
  if (is_one_of(n, {"ftruncate", "truncate"})) return act::cut;
  if (is_one_of(n, {"fsync", "fdatasync", "sync", "syncfs"})) return act::flush;
  if (n == "close") return act::close;
  if (is_one_of(n, {"getdents", "getdents64"})) return act::list;
  if (n == "flock") return act::lock;
  if (n == "fcntl") {
    const std::vector<std::string> a = call.known_arguments();
    bool locks =
        a.size() > 1 && is_one_of(a[1], {"F_SETLK", "F_SETLKW", "F_OFD_SETLK", "F_OFD_SETLKW"});
    // The command alone decides, so letting a lock go through F_SETLK is act::lock too, while
    // other fcntl commands are act::other.
    return locks ? act::lock : act::other;
  }
  if (is_one_of(n, {"link", "linkat"})) return act::link;
  if (is_one_of(n, {"rename", "renameat", "renameat2"})) return act::rename;
  if (is_one_of(n, {"unlink", "unlinkat"})) return act::remove;
  if (is_one_of(n, {"fsetxattr", "setxattr", "lsetxattr", "fremovexattr", "removexattr",
                    "lremovexattr"})) {
    const std::vector<std::string> a = call.known_arguments();
    const bool record = a.size() > 1 && is_record_name(a[1]);
    // Other attributes, such as an access list, fall through to act::identity along with owner and
    // mode.
    if (record) return n.find("remove") == std::string::npos ? act::mark : act::unmark;
    return act::identity;
  }
  if (is_one_of(n, {"fchown", "fchmod", "fchownat", "fchmodat", "fchmodat2"})) return act::identity;
  if (n == "getcwd") return act::working_directory;
  return act::other;
}

std::vector<std::string> save_trace_options() {
  // A call left out of this list never reaches act_of, so a name added there must be traced here
  // as well.
  return {"-e", std::string("trace=") + traced_calls};
}

std::vector<save_call> read_save_trace(const fs::path& trace, const std::string& stage) {
  std::vector<save_call> calls;
  file_finder files(stage);
  for (const trace_line& line : read_calls(trace)) {
    save_call call;
    static_cast<trace_line&>(call) = line;
    call.does = act_of(call);
    // The order is fixed: of() reads does, and follow() reads on. A close must also be looked up
    // before follow() drops its descriptor.
    call.on = files.of(call);
    files.follow(call);
    calls.push_back(std::move(call));
  }
  return calls;
}

save_span find_save(const std::vector<save_call>& calls) {
  // Works backwards to a range whose end is excluded. For read(0), open, write to the stage,
  // rename, write(2), write(1), numbered 0 to 5, end goes from 6 to 5, then past the error line to
  // 4, and begin stops at 1, after the read from the console. Without a write to descriptor 1, end
  // is 0.
  save_span s;
  s.end = calls.size();
  while (s.end > 0 && !(calls[s.end - 1].does == act::write && calls[s.end - 1].descriptor() == 1))
    --s.end;
  if (s.end == 0) return s;
  --s.end;
  // What the save told on standard error, right before.
  while (s.end > 0 && calls[s.end - 1].does == act::write && calls[s.end - 1].descriptor() == 2)
    --s.end;
  s.begin = s.end;
  while (s.begin > 0 && calls[s.begin - 1].on != file::console) --s.begin;
  return s;
}

bool is_temporary(const std::string& name, const std::string& prefix) {
  // Six letters or digits is the ending mkstemp fills in. The length is checked first, which keeps
  // the iterator below in range.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

file beside_kind(const std::string& name, const std::string& stage_name) {
  // For stage_1_1, ".stage_1_1.new-a1B2c3" is a temporary and ".stage_1_1.old-a1B2c3" a copy; with
  // five characters at the end either is act-neutral, file::other.
  const std::string prefix = "." + stage_name + ".";
  if (is_temporary(name, prefix + "new-")) return file::temporary;
  if (is_temporary(name, prefix + "old-")) return file::copy;
  return file::other;
}
