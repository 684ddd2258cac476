#include "tests/support/save_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;

bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

bool is_quoted(const std::string& argument) {
  return argument.size() >= 2 && argument.front() == '"' && argument.back() == '"';
}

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
  std::string flags;
  for (const std::string& a : call.known_arguments())
    if (!is_quoted(a)) flags += a + " ";
  return flags;
}

bool has_flag(const std::string& flags, const char* flag) {
  for (std::size_t at = flags.find(flag); at != std::string::npos; at = flags.find(flag, at + 1)) {
    std::size_t end = at + std::string(flag).size();
    if (end == flags.size() ||
        !(std::isalnum(static_cast<unsigned char>(flags[end])) || flags[end] == '_'))
      return true;
  }
  return false;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tells which file each call acts on, following what the trace's opens
// made of each descriptor.
class file_finder {
 public:
  explicit file_finder(const std::string& stage)
      : stage_(stage),
        directory_(directory_of(stage)),
        temporary_(std::string(".") + base_name(stage) + ".") {}

  file of(const save_call& call) {
    const std::vector<std::string> a = call.known_arguments();
    if (call.does == act::working_directory || a.empty()) return file::other;
    if (is_quoted(a[0])) return of_path(unquoted(a[0]));
    if (a.size() > 1 && is_quoted(a[1]) && takes_a_directory_first(call.name)) {
      std::string path = unquoted(a[1]);
      if (path.empty()) return of_descriptor(call.descriptor());  // AT_EMPTY_PATH
      if (path[0] == '/' || a[0].rfind("AT_FDCWD", 0) == 0) return of_path(path);
      return file::other;
    }
    return of_descriptor(call.descriptor());
  }

  // Keeps what a descriptor names from the call that opened or closed it.
  void follow(const save_call& call) {
    int fd = call.result.empty() ? -1 : std::atoi(call.result.c_str());
    bool opened = call.does == act::name || call.does == act::make || call.does == act::open;
    if (opened && fd >= 0 && std::isdigit(static_cast<unsigned char>(call.result[0])))
      descriptors_[fd] = has_flag(open_flags(call), "O_DIRECTORY") ? file::directory : call.on;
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
    const std::string name = base_name(path);
    if (name == temporary_ + "lock") return file::lock;
    if (name == temporary_ + "old") return file::copy;
    if (is_temporary(name, temporary_)) return file::temporary;
    return file::other;
  }

  file of_descriptor(int fd) const {
    if (fd < 0) return file::other;
    auto known = descriptors_.find(fd);
    if (known != descriptors_.end()) return known->second;
    return fd <= 2 ? file::console : file::other;
  }

  std::string stage_, directory_, temporary_;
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
    if (has_flag(flags, "O_PATH")) return act::name;
    if (n == "creat" || (has_flag(flags, "O_CREAT") && has_flag(flags, "O_EXCL"))) return act::make;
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
    return locks ? act::lock : act::other;
  }
  if (is_one_of(n, {"rename", "renameat", "renameat2"})) return act::rename;
  if (is_one_of(n, {"unlink", "unlinkat"})) return act::remove;
  if (is_one_of(n, {"fchown", "fchmod", "fchownat", "fchmodat", "fchmodat2", "fsetxattr",
                    "fremovexattr", "setxattr", "lsetxattr", "removexattr"}))
    return act::identity;
  if (n == "getcwd") return act::working_directory;
  return act::other;
}

std::vector<std::string> save_trace_options() {
  return {"-e", std::string("trace=") + traced_calls};
}

std::vector<save_call> read_save_trace(const fs::path& trace, const std::string& stage) {
  std::vector<save_call> calls;
  file_finder files(stage);
  for (const trace_line& line : read_calls(trace)) {
    save_call call;
    static_cast<trace_line&>(call) = line;
    call.does = act_of(call);
    call.on = files.of(call);
    files.follow(call);
    calls.push_back(std::move(call));
  }
  return calls;
}

save_span find_save(const std::vector<save_call>& calls) {
  save_span s;
  s.end = calls.size();
  while (s.end > 0 && !(calls[s.end - 1].does == act::write && calls[s.end - 1].descriptor() == 1))
    --s.end;
  if (s.end == 0) return s;
  --s.end;
  s.begin = s.end;
  while (s.begin > 0 && calls[s.begin - 1].on != file::console) --s.begin;
  return s;
}

bool is_temporary(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void PrintTo(const save_scenario& s, std::ostream* out) { *out << s.name; }

const std::vector<save_scenario>& save_scenarios() {
  using namespace expected;
  static const std::string required_out = start + required_dialogue + start;
  static const std::string required_failed_out =
      start + required_dialogue.substr(0, required_dialogue.size() - level_complete.size()) + start;
  static const std::string bonus_out = start + bonus_prompt + bonus_kind_prompt +
                                       bonus_start_prompt + bonus_start_done + bonus_appear_prompt +
                                       bonus_appear_done + start;
  static const std::string zone_out = start + bonus_prompt + zone_prompt + zone_kind_prompt +
                                      zone_kind_done + zone_start_prompt + zone_start_done +
                                      unfinished + start;
  static const std::string edit_out = start + edit_prompt + speed_prompt + edit_done + start;
  static const std::vector<save_scenario> scenarios = {
      {"ReplacingAStage", required_session, long_stage, six_lines, stage_at::name, required_out,
       required_failed_out},
      {"CreatingAStage", required_session, std::nullopt, six_lines, stage_at::name, required_out,
       required_failed_out},
      {"AddingBonuses", bonus_session, six_lines, six_lines + bonuses, stage_at::name, bonus_out,
       bonus_out},
      {"AddingAZone", "o\nn\ny\n2\n700\nx\n", six_lines, six_lines + "zones: nebula@ 700",
       stage_at::name, zone_out, zone_out},
      {"AddingToNoFile", bonus_session, std::nullopt, bonuses, stage_at::name, bonus_out,
       bonus_out},
      {"EditingTheSpeed", "e\n1\n95\nx\n", six_lines,
       six_lines + "# orvane\n# stage 1-1\n\nspeed: 95", stage_at::name, edit_out, edit_out},
      {"ReplacingThroughALink", required_session, long_stage, six_lines, stage_at::link_target,
       required_out, required_failed_out},
      // A stage with a second name cannot be replaced by another file without
      // splitting the two: it is rewritten in place. Its old stage is longer
      // than the new one, so a rewrite must also cut it.
      {"ReplacingAHardLinkedStage", required_session, long_stage, six_lines, stage_at::two_names,
       required_out, required_failed_out},
      // A colleague's stage, which a member of the team may write: the
      // member's temporary cannot be given the colleague as its owner.
      {"ReplacingAColleaguesStage", required_session, long_stage, six_lines, stage_at::colleagues,
       required_out, required_failed_out},
  };
  return scenarios;
}

std::vector<save_scenario> save_scenarios_named(const std::vector<std::string>& names) {
  std::vector<save_scenario> chosen;
  for (const std::string& name : names)
    for (const save_scenario& s : save_scenarios())
      if (name == s.name) chosen.push_back(s);
  return chosen;
}

std::string stage_path(const save_scenario& s) {
  return s.at == stage_at::link_target ? "sub/real_stage" : "stage_1_1";
}

std::string temporary_prefix(const save_scenario& s) {
  return s.at == stage_at::link_target ? "sub/.real_stage." : ".stage_1_1.";
}

std::vector<std::string> saver_of(const save_scenario& s) {
  if (s.at != stage_at::colleagues) return {};
  return {"setpriv", "--reuid=" + std::to_string(member_user),
          "--regid=" + std::to_string(team_group), "--groups=" + std::to_string(team_group),
          "--inh-caps=-all"};
}

void prepare(const fs::path& work, const save_scenario& s) {
  if (s.at == stage_at::link_target) {
    fs::create_directory(work / "sub");
    fs::create_symlink("sub/real_stage", work / "stage_1_1");
  }
  if (s.old_stage) write_file(work / stage_path(s), *s.old_stage);
  if (s.at == stage_at::two_names) fs::create_hard_link(work / "stage_1_1", work / second_name);
  if (s.at == stage_at::colleagues) {
    const fs::path stage = work / "stage_1_1";
    bool given = ::chown(work.c_str(), 0, team_group) == 0 && ::chmod(work.c_str(), 02775) == 0;
    if (s.old_stage)
      given = given && ::chown(stage.c_str(), colleague_user, team_group) == 0 &&
              ::chmod(stage.c_str(), 0664) == 0;
    if (!given) ADD_FAILURE() << "cannot give " << work << " to the team";
  }
}

std::optional<std::string> stage_of(const fs::path& work, const save_scenario& s) {
  fs::path path = work / stage_path(s);
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return read_file(path);
}

std::vector<std::string> files_after(const save_scenario& s, bool stage_exists) {
  std::vector<std::string> names;
  if (s.at == stage_at::link_target) names = {"stage_1_1", "sub"};
  if (s.at == stage_at::two_names) names.push_back(second_name);
  if (stage_exists) names.push_back(stage_path(s));
  std::sort(names.begin(), names.end());
  return names;
}
