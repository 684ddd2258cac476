// The save under real faults. Each system call a save makes is failed in
// turn, and the program is killed at each of them; stage_1_1 must then be
// the old stage or the new one, byte for byte, with nothing left beside it
// but, after a kill, one temporary at most. The calls are learnt from a
// trace of the same session, so that the cases follow the save when it
// changes a little; what a failure of each kind of call must lead to is
// written out below. A file size limit then fails the save's writes for real.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include "stage/stage_file.h"
#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

// The calls traced to find the save: those on files and descriptors. Memory
// and signal calls are left out, so no case lands on an allocation.
constexpr const char* traced_calls =
    "%file,read,write,writev,pwrite64,close,fsync,fdatasync,flock,fcntl,fchown,fchmod,"
    "ftruncate,fallocate,fstat";

bool is_name_letter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `name` is `prefix` followed by the six letters or digits that make
// a temporary's name unique.
bool is_temporary(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The text with each temporary's ".name.XXXXXX" made just that.
std::string mask_temporaries(std::string text) {
  for (std::size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
    std::size_t second = dot + 1;
    while (second < text.size() && is_name_letter(text[second])) ++second;
    if (second == dot + 1 || second + 7 > text.size() || text[second] != '.') continue;
    std::string unique = text.substr(second + 1, 6);
    bool letters = std::all_of(unique.begin(), unique.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
    if (!letters || (second + 7 < text.size() && is_name_letter(text[second + 7]))) continue;
    text.replace(second + 1, 6, "XXXXXX");
  }
  return text;
}

// A call with the arguments known before it runs, temporaries masked: the
// same call in every run of a session, whatever names the temporaries got.
std::string shape_of(const trace_line& call) {
  std::string shape = call.name + "(";
  // A buffer a call fills is shown only once it has run: as an address
  // when it fails, as a structure or a string when it succeeds.
  std::size_t filled = call.name == "getcwd"                                  ? 0
                       : call.name == "readlink" || call.name == "listxattr"  ? 1
                       : call.name == "readlinkat" || call.name == "getxattr" ? 2
                                                                              : 99;
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    const std::string& a = call.arguments[i];
    if (i == filled || a.empty() || a[0] == '{' || a[0] == '[' || a.compare(0, 2, "0x") == 0) break;
    shape += (i == 0 ? "" : ", ") + a;
  }
  return mask_temporaries(shape);
}

// The first argument, where it is known before the call runs (getcwd's is
// the directory it fills in).
const std::string& first_argument(const trace_line& call) {
  static const std::string filled_in;
  return call.name == "getcwd" ? filled_in : call.arguments.front();
}

// Runs the program under strace with `options`, its trace in the scratch
// file "trace".
void trace_run(program_run& program, const std::vector<std::string>& options) {
  program.launch.wrapper = under_strace(program.scratch("trace"), options);
}

// One session whose last answer saves the stage.
struct scenario {
  const char* name;
  std::string input;  // the whole session, ending in "x\n"
  std::optional<std::string> old_stage;
  std::string new_stage;
  bool through_link;       // stage_1_1 is a link to sub/real_stage
  std::string saved_out;   // standard output when the stage was saved
  std::string failed_out;  // and when it was not
};

void PrintTo(const scenario& s, std::ostream* out) { *out << s.name; }

// Where the stage's bytes are, from the working directory.
std::string stage_path(const scenario& s) {
  return s.through_link ? "sub/real_stage" : "stage_1_1";
}

void prepare(const program_run& program, const scenario& s) {
  if (s.through_link) {
    fs::create_directory(program.work() / "sub");
    fs::create_symlink("sub/real_stage", program.work() / "stage_1_1");
  }
  if (s.old_stage) write_file(program.work() / stage_path(s), *s.old_stage);
}

std::optional<std::string> stage_of(const program_run& program, const scenario& s) {
  fs::path path = program.work() / stage_path(s);
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return read_file(path);
}

// The same session ended just before its last answer: it makes every call
// the whole session makes until the save.
std::string abandoned(const std::string& input) {
  std::string answers = input.substr(0, input.size() - 2);  // less "x\n"
  return answers.substr(0, answers.rfind('\n', answers.size() - 2) + 1);
}

// The calls of the save: those the whole session makes after the calls it
// shares with the abandoned one and before its last output, less the
// console's on standard streams.
std::vector<trace_line> save_calls(const scenario& s) {
  std::vector<trace_line> traces[2];
  const std::string inputs[2] = {s.input, abandoned(s.input)};
  for (int i = 0; i < 2; ++i) {
    program_run program;
    prepare(program, s);
    trace_run(program, {"-e", std::string("trace=") + traced_calls});
    program.run(inputs[i]);
    EXPECT_EQ(program.status, i == 0 ? 0 : 1) << inputs[i] << program.err;
    traces[i] = read_calls(program.scratch("trace"));
  }
  const std::vector<trace_line>& whole = traces[0];
  const std::vector<trace_line>& cut = traces[1];
  std::size_t shared = 0;
  while (shared < whole.size() && shared < cut.size() && whole[shared].name == cut[shared].name &&
         first_argument(whole[shared]) == first_argument(cut[shared]))
    ++shared;
  // The menu written after the save ends it; what a sanitizer does at exit
  // comes later.
  std::size_t end = whole.size();
  while (end > shared && !(whole[end - 1].name == "write" && first_argument(whole[end - 1]) == "1"))
    --end;
  if (end == shared) end = whole.size();
  std::vector<trace_line> save;
  for (std::size_t i = shared; i < end; ++i)
    if (first_argument(whole[i]) != "0" && first_argument(whole[i]) != "1" &&
        first_argument(whole[i]) != "2")
      save.push_back(whole[i]);
  return save;
}

// What a failing call of the save must lead to, by the part it plays,
// while the old stage is still the one kept (up to and with the rename
// that puts the new one in place, or the sync of an addition, which is cut
// off again when the sync fails) and once the new one is kept. `none`: the
// call has no business there, which fails the test, to be added here.
//
// Until the new stage is kept:
// - the lock (the directory's open, flock): the save goes on, locking the
//   stage itself or nothing, and saves;
// - the temporary's creation, what gives it the old stage's owner, mode and
//   attributes, and the rename: where there is an old stage it is rewritten
//   in place instead, and saved; where there is none, nothing is saved;
// - the working directory (getcwd) or the directory's attributes (statx)
//   that cannot be told: the paths are kept whole, the directory taken as
//   an ordinary one, and the save goes on;
// - any other call (following links, looking at the stage again, the
//   temporary's or the addition's write and flush): nothing is saved.
// Once it is kept: the directory's open and flush leave it not durable.
// A close fails unseen: it comes only after the bytes are flushed.
using outcome = std::optional<save_result>;
constexpr outcome none = std::nullopt;

bool opens_a_directory(const trace_line& call) {
  return call.name == "openat" && shape_of(call).find("O_DIRECTORY") != std::string::npos;
}

bool makes_the_temporary(const trace_line& call) {
  return call.name == "openat" && shape_of(call).find("O_EXCL") != std::string::npos;
}

outcome expected_outcome(const scenario& s, const std::vector<trace_line>& save, std::size_t i,
                         bool kept) {
  const trace_line& call = save[i];
  if (call.name == "close" || call.name == "getcwd" || call.name == "statx")
    return save_result::saved;
  if (kept) {
    if (call.name == "fsync" || opens_a_directory(call)) return save_result::not_durable;
    return none;
  }
  if (call.name == "flock" || opens_a_directory(call)) return save_result::saved;
  std::size_t temporary = save.size(), first_write = save.size();
  for (std::size_t j = save.size(); j-- > 0;) {
    if (makes_the_temporary(save[j])) temporary = j;
    if (save[j].name == "write") first_write = j;
  }
  if ((i >= temporary && i < first_write) || call.name == "rename")
    return s.old_stage ? save_result::saved : save_result::unchanged;
  for (const char* name : {"newfstatat", "readlink", "faccessat2", "openat", "write", "fsync"})
    if (call.name == name) return save_result::unchanged;
  return none;
}

const char* name_of(outcome result) {
  if (!result) return "none";
  switch (*result) {
    case save_result::saved: return "saved";
    case save_result::unchanged: return "unchanged";
    case save_result::not_durable: return "not durable";
    case save_result::damaged: return "damaged";
    case save_result::saved_leaving_temporary: return "saved, a temporary left";
  }
  return "?";
}

// Where the save puts the new stage in place (the rename, or the append's
// write), and from where on it is kept (the rename, or the append's sync).
struct milestones {
  std::size_t shown = 0, kept = 0;
};

milestones milestones_of(const std::vector<trace_line>& save) {
  milestones m{save.size(), save.size()};
  std::size_t first_write = save.size(), first_sync = save.size();
  for (std::size_t i = save.size(); i-- > 0;) {
    if (save[i].name == "rename") m.shown = m.kept = i;
    if (save[i].name == "write") first_write = i;
    if (save[i].name == "fsync") first_sync = i;
  }
  if (m.shown == save.size()) {
    m.shown = first_write;
    m.kept = first_sync;
  }
  EXPECT_LT(m.shown, save.size()) << "the save neither renames nor writes";
  EXPECT_LE(m.shown, m.kept);
  return m;
}

// The names the working directory must hold, and the pattern of the
// temporary a killed save may leave.
std::vector<std::string> files_after(const scenario& s, bool stage_exists) {
  std::vector<std::string> names;
  if (s.through_link) names = {"stage_1_1", "sub"};
  if (stage_exists) names.push_back(stage_path(s));
  std::sort(names.begin(), names.end());
  return names;
}

std::string temporary_prefix(const scenario& s) {
  return s.through_link ? "sub/.real_stage." : ".stage_1_1.";
}

void expect_stage_in_place(const program_run& program, const scenario& s) {
  if (!s.through_link) return;
  EXPECT_TRUE(fs::is_symlink(program.work() / "stage_1_1"));
  EXPECT_EQ(fs::read_symlink(program.work() / "stage_1_1"), "sub/real_stage");
}

const char* error_name(int error_number) {
  switch (error_number) {
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EFBIG: return "EFBIG";
  }
  return "?";
}

// Fails the call `point` with `error_number` and checks the outcome.
void expect_failure_at(const scenario& s, const trace_line& point, save_result want,
                       int error_number) {
  const std::string injection =
      point.name + ":error=" + error_name(error_number) + ":when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program, s);
  trace_run(program, {"-e", "trace=" + point.name, "-e", "inject=" + injection});
  program.run(s.input);
  std::vector<trace_line> injected;
  for (const trace_line& call : read_calls(program.scratch("trace")))
    if (call.injected()) injected.push_back(call);
  ASSERT_EQ(injected.size(), 1u) << "strace failed some other call";
  EXPECT_EQ(shape_of(injected[0]), shape_of(point)) << "strace failed some other call";

  std::string reason = std::string(std::strerror(error_number)) + "\n";
  // A directory that took no new file is named as what refused.
  if (makes_the_temporary(point))
    reason =
        "cannot create a file in '" + std::string(s.through_link ? "sub" : ".") + "': " + reason;
  switch (want) {
    case save_result::unchanged:
      EXPECT_EQ(program.err, not_saved + reason);
      EXPECT_EQ(stage_of(program, s), s.old_stage);
      break;
    case save_result::not_durable:
      EXPECT_EQ(program.err, expected::not_durable + reason);
      EXPECT_EQ(stage_of(program, s), s.new_stage);
      break;
    case save_result::saved:
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(stage_of(program, s), s.new_stage);
      break;
    case save_result::damaged:
    case save_result::saved_leaving_temporary:
      FAIL() << "no failure point may damage the stage or leave a temporary";
  }
  bool saved = want == save_result::saved;
  EXPECT_EQ(program.status, saved ? 0 : 1);
  EXPECT_EQ(program.out, saved ? s.saved_out : s.failed_out);
  EXPECT_EQ(program.all_files(), files_after(s, stage_of(program, s).has_value()));
  expect_stage_in_place(program, s);
}

// Kills the program at the call `point`. Before the new stage is put in
// place the old one must be there, after it the new one; at that call itself
// either.
void expect_kill_at(const scenario& s, const trace_line& point, int order) {
  const std::string injection =
      point.name + ":signal=SIGKILL:when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program, s);
  trace_run(program, {"-e", "trace=" + point.name, "-e", "inject=" + injection});
  program.run(s.input);
  EXPECT_EQ(program.status, 128 + SIGKILL);
  std::vector<trace_line> trace = read_trace(program.scratch("trace")), calls;
  for (const trace_line& line : trace)
    if (line.what == trace_line::kind::call) calls.push_back(line);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(shape_of(calls.back()), shape_of(point)) << "killed at some other call";
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const trace_line& line) {
    return line.what == trace_line::kind::end && line.name == "killed by SIGKILL";
  }));

  std::optional<std::string> stage = stage_of(program, s);
  if (order < 0) {
    EXPECT_EQ(stage, s.old_stage);
  } else if (order > 0) {
    EXPECT_EQ(stage, s.new_stage);
  } else {
    EXPECT_TRUE(stage == s.old_stage || stage == s.new_stage) << stage.value_or("(none)");
  }
  std::vector<std::string> names = program.all_files(), temporaries;
  for (auto name = names.begin(); name != names.end();) {
    if (!is_temporary(*name, temporary_prefix(s))) {
      ++name;
      continue;
    }
    temporaries.push_back(*name);
    name = names.erase(name);
  }
  EXPECT_LE(temporaries.size(), 1u);
  EXPECT_EQ(names, files_after(s, stage.has_value()));
  expect_stage_in_place(program, s);
}

const std::string old_required = "# orvane\n# stage 1-1\n\nspeed: 60\ntrack: flat:500\n";
const std::string required_session = six_line_answers + "x\n";
const std::string required_out = start + required_dialogue + start;
const std::string required_failed_out =
    start + required_dialogue.substr(0, required_dialogue.size() - level_complete.size()) + start;
const std::string bonuses = "\nbonuses: shields, 20-30, 1-1\n";
const std::string bonus_out = start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                              bonus_start_done + bonus_appear_prompt + bonus_appear_done + start;
const std::string zone_out = start + bonus_prompt + zone_prompt + zone_kind_prompt +
                             zone_kind_done + zone_start_prompt + zone_start_done + unfinished +
                             start;
const std::string edit_out = start + edit_prompt + speed_prompt + edit_done + start;
const std::string edit_95 = "# orvane\n# stage 1-1\n\nspeed: 95";

const scenario scenarios[] = {
    {"ReplacingAStage", required_session, old_required, six_lines, false, required_out,
     required_failed_out},
    {"CreatingAStage", required_session, std::nullopt, six_lines, false, required_out,
     required_failed_out},
    {"AddingBonuses", "o\ny\ns\n20\n30\nx\n", six_lines, six_lines + bonuses, false, bonus_out,
     bonus_out},
    {"AddingAZone", "o\nn\ny\n2\n700\nx\n", six_lines, six_lines + "zones: nebula@ 700", false,
     zone_out, zone_out},
    {"AddingToNoFile", "o\ny\ns\n20\n30\nx\n", std::nullopt, bonuses, false, bonus_out, bonus_out},
    {"EditingTheSpeed", "e\n1\n95\nx\n", six_lines, six_lines + edit_95, false, edit_out, edit_out},
    {"ReplacingThroughALink", required_session, old_required, six_lines, true, required_out,
     required_failed_out},
};

enum class fault { error, kill };

class SaveFailure : public testing::TestWithParam<std::tuple<scenario, fault>> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_POSIX();
    ASSERT_TRUE(strace_works())
        << "strace cannot trace here: these tests fail the program's calls through it";
  }
};

TEST_P(SaveFailure, EachCallOfTheSave) {
  const scenario& s = std::get<0>(GetParam());
  std::vector<trace_line> save = save_calls(s);
  ASSERT_FALSE(save.empty()) << "no save found in the trace";
  milestones m = milestones_of(save);
  static const char* const kill_names[] = {"old", "old or new", "new"};
  int points = 0;
  std::string table;
  for (std::size_t i = 0; i < save.size(); ++i) {
    table += (table.empty() ? "" : "; ") + shape_of(save[i]) + ") -> ";
    if (std::get<1>(GetParam()) == fault::kill) {
      int order = i < m.shown ? -1 : i == m.shown ? 0 : 1;
      table += kill_names[order + 1];
      expect_kill_at(s, save[i], order);
      ++points;
      continue;
    }
    outcome want = expected_outcome(s, save, i, i > m.kept);
    table += name_of(want);
    if (!want) {
      ADD_FAILURE() << "a call the table has no outcome for: " << save[i].line;
      continue;
    }
    for (int error_number : {ENOSPC, EIO, EFBIG}) {
      expect_failure_at(s, save[i], *want, error_number);
      ++points;
    }
  }
  RecordProperty("failure_points", points);
  RecordProperty("save_calls", table);
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveFailure,
                         testing::Combine(testing::ValuesIn(scenarios),
                                          testing::Values(fault::error, fault::kill)),
                         [](const testing::TestParamInfo<SaveFailure::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == fault::kill ? "Killed" : "Failing");
                         });

// When an addition cannot be taken off again after its write or sync
// failed, the message says the stage may hold part of it, and both reasons.
TEST(SaveFailure, AdditionThatCannotBeCutBack) {
  SKIP_UNLESS_POSIX();
  ASSERT_TRUE(strace_works()) << "strace cannot trace here";
  const scenario& s = scenarios[2];  // adding bonuses
  std::vector<trace_line> save = save_calls(s);
  struct cut_case {
    const char* failing;
    std::string stage;  // the write fails before a byte is written; a failed sync keeps them
  } cases[] = {{"write", six_lines}, {"fsync", six_lines + bonuses}};
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto point = std::find_if(save.begin(), save.end(),
                              [&](const trace_line& call) { return call.name == c.failing; });
    ASSERT_NE(point, save.end());
    program_run program;
    prepare(program, s);
    trace_run(program,
              {"-e", "trace=" + point->name + ",ftruncate", "-e",
               "inject=" + point->name + ":error=ENOSPC:when=" + std::to_string(point->ordinal),
               "-e", "inject=ftruncate:error=EIO"});
    program.run(s.input);
    EXPECT_EQ(program.err, part_saved + std::strerror(ENOSPC) +
                               "; then cutting it back failed: " + std::strerror(EIO) + "\n");
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.stage(), c.stage);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// A file size limit fails the save's writes for real. They fail with EFBIG
// and the stage stays as it was, whether the shell ignored SIGXFSZ or not:
// the program ignores it itself, since the signal would otherwise kill it
// between the two writes of a cut-short addition, leaving it torn.
struct limit_case {
  const char* name;
  std::string input;
  std::optional<std::string> old_stage;
  int limit;  // bytes
};

const limit_case limit_cases[] = {
    {"replacing, nothing may be written", required_session, old_required, 0},
    {"replacing, the stage cut at 40 bytes", required_session, old_required, 40},
    {"creating, nothing may be written", required_session, std::nullopt, 0},
    {"creating, the stage cut at 40 bytes", required_session, std::nullopt, 40},
    {"adding, the old stage already over the limit", "o\ny\ns\n20\n30\nx\n", six_lines, 0},
    {"adding, the addition cut part-way", "o\ny\ns\n20\n30\nx\n", six_lines,
     static_cast<int>(six_lines.size() + bonuses.size() / 2)},
};

// The program runs with a file size limit, and with SIGXFSZ ignored or at
// its default. Its standard streams are pipes, which the limit does not cut.
void limit_file_size(program_run& program, int limit, bool ignore_signal) {
  program.launch.wrapper = {"prlimit", "--core=0", "--fsize=" + std::to_string(limit), "--"};
  if (ignore_signal) program.launch.ignored_signals = {SIGXFSZ};
}

void expect_limited_saves(bool ignore_signal) {
  for (const limit_case& c : limit_cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    if (c.old_stage) program.write_stage(*c.old_stage);
    limit_file_size(program, c.limit, ignore_signal);
    program.run(c.input);
    EXPECT_EQ(program.stage(), c.old_stage);
    std::vector<std::string> stage_only;
    if (c.old_stage) stage_only.push_back("stage_1_1");
    EXPECT_EQ(program.err, not_saved + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.all_files(), stage_only);
  }
}

TEST(SaveFailure, FileSizeLimitWithTheSignalIgnored) {
  SKIP_UNLESS_POSIX();
  expect_limited_saves(true);
}

TEST(SaveFailure, FileSizeLimitWithTheSignalAtItsDefault) {
  SKIP_UNLESS_POSIX();
  expect_limited_saves(false);
}

}  // namespace
