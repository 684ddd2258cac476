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
#include <iostream>
#include <iterator>
#include <optional>
#include <vector>

#include "stage/stage_file.h"
#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/save_trace.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

using scenario = save_scenario;

bool is_name_letter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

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
  std::vector<std::string> known = call.known_arguments();
  for (std::size_t i = 0; i < known.size(); ++i) {
    const std::string& a = known[i];
    if (a.empty() || a[0] == '{' || a[0] == '[' || a.compare(0, 2, "0x") == 0) break;
    shape += (i == 0 ? "" : ", ") + a;
  }
  return mask_temporaries(shape);
}

// Runs the program under strace with `options`, its trace in the scratch
// file "trace".
void trace_run(program_run& program, const std::vector<std::string>& options) {
  program.launch.wrapper = under_strace(program.scratch("trace"), options);
}

// The calls of the save, found in a trace of the whole session.
std::vector<save_call> save_calls(const scenario& s) {
  program_run program;
  prepare(program.work(), s);
  trace_run(program, save_trace_options());
  program.run(s.input);
  EXPECT_EQ(program.status, 0) << program.err;
  std::vector<save_call> calls = read_save_trace(program.scratch("trace"), stage_path(s));
  save_span span = find_save(calls);
  return {calls.begin() + static_cast<std::ptrdiff_t>(span.begin),
          calls.begin() + static_cast<std::ptrdiff_t>(span.end)};
}

// What a failing call of the save must lead to, by the part it plays,
// while the old stage is still the one kept (up to and with the rename
// that puts the new one in place, or the flush of an addition, which is cut
// off again when the flush fails) and once the new one is kept. `none`: the
// call has no business there, which fails the test, to be added here.
//
// Until the new stage is kept:
// - the lock (the directory's open, the lock itself): the save goes on,
//   locking the stage itself or nothing, and saves;
// - the temporary's creation, what gives it the old stage's owner, mode and
//   attributes, and the rename: where there is an old stage it is rewritten
//   in place instead, and saved; where there is none, nothing is saved;
// - the working directory or the directory's attributes that cannot be
//   told: the paths are kept whole, the directory taken as an ordinary one,
//   and the save goes on;
// - any other look (following links, looking at the stage again), the
//   opening of the stage for an addition, first by name alone and then
//   through that name, the temporary's or the addition's write and flush:
//   nothing is saved.
// Once it is kept: the directory's open and flush leave it not durable.
// A close fails unseen: it comes only after the bytes are flushed, or
// closes the stage's name alone once the stage is open.
using outcome = std::optional<save_result>;
constexpr outcome none = std::nullopt;

bool opens_the_directory(const save_call& call) {
  return call.does == act::open && call.on == file::directory;
}

bool makes_the_temporary(const save_call& call) {
  return call.does == act::make && call.on == file::temporary;
}

outcome expected_outcome(const scenario& s, const std::vector<save_call>& save, std::size_t i,
                         bool kept) {
  const save_call& call = save[i];
  if (call.does == act::close || call.does == act::working_directory ||
      (call.does == act::look && call.on == file::directory))
    return save_result::saved;
  if (kept) {
    if (call.does == act::flush || opens_the_directory(call)) return save_result::not_durable;
    return none;
  }
  if (call.does == act::lock || opens_the_directory(call)) return save_result::saved;
  std::size_t temporary = save.size(), first_write = save.size();
  for (std::size_t j = save.size(); j-- > 0;) {
    if (makes_the_temporary(save[j])) temporary = j;
    if (save[j].does == act::write) first_write = j;
  }
  if ((i >= temporary && i < first_write) || call.does == act::rename)
    return s.old_stage ? save_result::saved : save_result::unchanged;
  for (act fails_the_save : {act::look, act::name, act::open, act::write, act::flush})
    if (call.does == fails_the_save) return save_result::unchanged;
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
// write), and from where on it is kept (the rename, or the append's flush).
struct milestones {
  std::size_t shown = 0, kept = 0;
};

milestones milestones_of(const std::vector<save_call>& save) {
  milestones m{save.size(), save.size()};
  std::size_t first_write = save.size(), first_flush = save.size();
  for (std::size_t i = save.size(); i-- > 0;) {
    if (save[i].does == act::rename) m.shown = m.kept = i;
    if (save[i].does == act::write) first_write = i;
    if (save[i].does == act::flush) first_flush = i;
  }
  if (m.shown == save.size()) {
    m.shown = first_write;
    m.kept = first_flush;
  }
  EXPECT_LT(m.shown, save.size()) << "the save neither renames nor writes";
  EXPECT_LE(m.shown, m.kept);
  return m;
}

void expect_stage_in_place(const program_run& program, const scenario& s) {
  if (s.at == stage_at::two_names) {
    EXPECT_EQ(read_file(program.work() / second_name), program.stage_bytes())
        << "the second name lost the stage";
  }
  if (s.at != stage_at::link_target) return;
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
void expect_failure_at(const scenario& s, const save_call& point, save_result want,
                       int error_number) {
  const std::string injection =
      point.name + ":error=" + error_name(error_number) + ":when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program.work(), s);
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
    reason = "cannot create a file in '" +
             std::string(s.at == stage_at::link_target ? "sub" : ".") + "': " + reason;
  switch (want) {
    case save_result::unchanged:
      EXPECT_EQ(program.err, not_saved + reason);
      EXPECT_EQ(stage_of(program.work(), s), s.old_stage);
      break;
    case save_result::not_durable:
      EXPECT_EQ(program.err, expected::not_durable + reason);
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
    case save_result::saved:
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
    case save_result::saved_leaving_temporary:
      EXPECT_EQ(program.err.rfind("stage_1_1 was saved; the temporary .stage_1_1.", 0), 0u)
          << program.err;
      EXPECT_NE(program.err.find(" could not be removed: " + reason), std::string::npos)
          << program.err;
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
    case save_result::damaged: FAIL() << "no failure point may damage the stage";
  }
  bool saved = want == save_result::saved || want == save_result::saved_leaving_temporary;
  EXPECT_EQ(program.status, saved ? 0 : 1);
  EXPECT_EQ(program.out, saved ? s.saved_out : s.failed_out);
  std::vector<std::string> names = program.all_files();
  if (want == save_result::saved_leaving_temporary) {
    auto left = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return is_temporary(name, temporary_prefix(s));
    });
    EXPECT_NE(left, names.end()) << "the temporary it names is not there";
    if (left != names.end()) names.erase(left);
  }
  EXPECT_EQ(names, files_after(s, stage_of(program.work(), s).has_value()));
  expect_stage_in_place(program, s);
}

// Kills the program at the call `point` and gives back the stage it left;
// checks that nothing but one temporary at most was left beside it.
std::optional<std::string> killed_at(const scenario& s, const trace_line& point) {
  const std::string injection =
      point.name + ":signal=SIGKILL:when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program.work(), s);
  trace_run(program, {"-e", "trace=" + point.name, "-e", "inject=" + injection});
  program.run(s.input);
  EXPECT_EQ(program.status, 128 + SIGKILL);
  std::vector<trace_line> trace = read_trace(program.scratch("trace")), calls;
  for (const trace_line& line : trace)
    if (line.what == trace_line::kind::call) calls.push_back(line);
  EXPECT_FALSE(calls.empty());
  if (!calls.empty()) {
    EXPECT_EQ(shape_of(calls.back()), shape_of(point)) << "killed at some other call";
  }
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const trace_line& line) {
    return line.what == trace_line::kind::end && line.name == "killed by SIGKILL";
  }));

  std::optional<std::string> stage = stage_of(program.work(), s);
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
  return stage;
}

// Before the new stage is put in place the old one must be there, after it
// the new one; at that call itself either.
void expect_kill_at(const scenario& s, const trace_line& point, int order) {
  SCOPED_TRACE(point.line);
  std::optional<std::string> stage = killed_at(s, point);
  if (order < 0) {
    EXPECT_EQ(stage, s.old_stage);
  } else if (order > 0) {
    EXPECT_EQ(stage, s.new_stage);
  } else {
    EXPECT_TRUE(stage == s.old_stage || stage == s.new_stage) << stage.value_or("(none)");
  }
}

// The sessions whose every call is failed and killed in turn; the rewrite
// in place, a sequence of its own, follows further down.
const std::vector<scenario> scenarios =
    save_scenarios_named({"ReplacingAStage", "CreatingAStage", "AddingBonuses", "AddingAZone",
                          "AddingToNoFile", "EditingTheSpeed", "ReplacingThroughALink"});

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
  std::vector<save_call> save = save_calls(s);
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
  const scenario s = save_scenarios_named({"AddingBonuses"}).at(0);
  std::vector<save_call> save = save_calls(s);
  struct cut_case {
    const char* failing;
    act does;
    std::string stage;  // the write fails before a byte is written; a failed flush keeps them
  } cases[] = {{"the write", act::write, six_lines},
               {"the flush", act::flush, six_lines + bonuses}};
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto point = std::find_if(save.begin(), save.end(),
                              [&](const save_call& call) { return call.does == c.does; });
    ASSERT_NE(point, save.end());
    program_run program;
    prepare(program.work(), s);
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

// A stage with a second name is rewritten in place.
const scenario rewriting_in_place = save_scenarios_named({"ReplacingAHardLinkedStage"}).at(0);

// The rewrite in place, step by step: what each step's calls do and to
// which file, whatever the C library calls them, and what a failure of any
// of them must lead to. A step is made of one call or several running (a
// look may take two, the reading goes on until the end, a write may be
// taken in parts), so two steps running never do the same to the same file:
// they are one step. The lock and the temporary are only means: when they
// fail, the save goes on without them. A call that is neither the step
// before nor the next fails the test, to be added here.
struct step {
  const char* part;  // what its calls do in the save
  act does;
  file on;
  save_result want;
};
const step in_place_steps[] = {
    {"whether the stage is a link", act::look, file::stage, save_result::unchanged},
    {"opens the directory", act::open, file::directory, save_result::saved},
    {"locks the directory", act::lock, file::directory, save_result::saved},
    {"looks at the stage again, and whether it may be written", act::look, file::stage,
     save_result::unchanged},
    // Else taken as an ordinary directory.
    {"whether the directory takes only new names", act::look, file::directory, save_result::saved},
    {"makes a temporary", act::make, file::temporary, save_result::saved},
    {"finds the stage unfit for a replacement: it has two names", act::look, file::stage,
     save_result::saved},
    {"closes the temporary", act::close, file::temporary, save_result::saved},
    {"removes the temporary", act::remove, file::temporary, save_result::saved_leaving_temporary},
    // The stage only named first, which breaks no lease; found to be a
    // regular file, and opened through that name, which waits for a lease
    // holder to let go.
    {"names the stage", act::name, file::stage, save_result::unchanged},
    {"whether the name is a regular file", act::look, file::stage, save_result::unchanged},
    {"opens the stage through its name", act::open, file::stage, save_result::unchanged},
    {"closes the name", act::close, file::stage, save_result::saved},
    {"reads the old bytes, kept to be written back", act::read, file::stage,
     save_result::unchanged},
    {"writes the new ones from the start: the old go back", act::write, file::stage,
     save_result::unchanged},
    {"cuts the stage to their length", act::cut, file::stage, save_result::unchanged},
    {"flushes the stage", act::flush, file::stage, save_result::unchanged},
    {"closes the stage", act::close, file::stage, save_result::saved},
    {"closes the directory, which lets go of the lock", act::close, file::directory,
     save_result::saved},
};

bool plays(const save_call& call, const step& s) { return call.does == s.does && call.on == s.on; }

// Each call of the save with the step it is, or a test failure and nothing.
std::vector<const step*> steps_of(const std::vector<save_call>& save) {
  std::vector<const step*> steps;
  std::size_t next = 0;
  for (const save_call& call : save) {
    if (!steps.empty() && plays(call, *steps.back())) {
      steps.push_back(steps.back());
      continue;
    }
    if (next == std::size(in_place_steps) || !plays(call, in_place_steps[next])) {
      ADD_FAILURE() << "a call the steps do not have here: " << call.line << "; next: "
                    << (next == std::size(in_place_steps) ? "none" : in_place_steps[next].part);
      return {};
    }
    steps.push_back(&in_place_steps[next++]);
  }
  EXPECT_EQ(next, std::size(in_place_steps))
      << "the save left out a step: "
      << in_place_steps[std::min(next, std::size(in_place_steps) - 1)].part;
  return steps;
}

class InPlaceSave : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_POSIX();
    ASSERT_TRUE(strace_works()) << "strace cannot trace here";
    save_ = save_calls(rewriting_in_place);
    ASSERT_FALSE(save_.empty()) << "no save found in the trace";
  }
  std::vector<save_call> save_;
};

// Every call of the rewrite failed in turn: the stage is the old one, or
// the new one where only a means to the save failed.
TEST_F(InPlaceSave, EachCallFailing) {
  std::vector<const step*> steps = steps_of(save_);
  ASSERT_EQ(steps.size(), save_.size());
  int points = 0;
  for (std::size_t i = 0; i < save_.size(); ++i) {
    for (int error_number : {ENOSPC, EIO, EFBIG}) {
      expect_failure_at(rewriting_in_place, save_[i], steps[i]->want, error_number);
      ++points;
    }
  }
  RecordProperty("failure_points", points);
}

// The program killed at every call of the rewrite: until the new bytes are
// written the stage is the old one, once it is cut to their length the new
// one. In between, a power cut or a kill leaves the new bytes followed by
// the rest of the old stage: a torn stage, the price of keeping the file
// itself. Those are counted and shown, and nothing else is allowed.
TEST_F(InPlaceSave, EachCallKilled) {
  const scenario& s = rewriting_in_place;
  const std::string torn = s.new_stage + s.old_stage->substr(s.new_stage.size());
  std::size_t written = save_.size(), cut = save_.size();
  for (std::size_t i = save_.size(); i-- > 0;) {
    if (save_[i].does == act::write) written = i;
    if (save_[i].does == act::cut) cut = i;
  }
  ASSERT_LT(written, cut) << "the rewrite neither writes nor then cuts the stage";
  int torn_stages = 0;
  std::string shown;
  for (std::size_t i = 0; i < save_.size(); ++i) {
    SCOPED_TRACE(save_[i].line);
    std::optional<std::string> stage = killed_at(s, save_[i]);
    const char* seen = stage == s.old_stage ? "old" : stage == s.new_stage ? "new" : "torn";
    shown += shape_of(save_[i]) + ") -> " + seen + "\n";
    if (i < written) {
      EXPECT_EQ(stage, s.old_stage);
    } else if (i > cut) {
      EXPECT_EQ(stage, s.new_stage);
    } else if (stage == torn) {
      ++torn_stages;
    } else {
      EXPECT_TRUE(stage == s.old_stage || stage == s.new_stage) << stage.value_or("(none)");
    }
  }
  std::cout << "The rewrite in place killed at each of its " << save_.size()
            << " calls left a torn stage " << torn_stages << " time(s):\n"
            << shown;
  RecordProperty("kill_points", static_cast<int>(save_.size()));
  RecordProperty("torn_stages", torn_stages);
}

// When the rewrite fails and writing the old stage back fails too, the
// message says the stage may hold part of it, and both reasons.
TEST_F(InPlaceSave, WritingTheOldStageBackFails) {
  const scenario& s = rewriting_in_place;
  // The calls as this system names them, from the rewrite's trace.
  auto name_of_first = [&](act does) {
    auto call = std::find_if(save_.begin(), save_.end(), [&](const save_call& c) {
      return c.does == does && c.on == file::stage;
    });
    return call == save_.end() ? std::string("none") : call->name;
  };
  const std::string flush = name_of_first(act::flush);
  struct back_case {
    const char* name;
    std::string failing_back;  // the call of the writing back that fails: its second of the kind
    std::string stage;         // what the stage then holds
  } cases[] = {
      {"its write", name_of_first(act::write), s.new_stage},
      {"cutting it to the old length", name_of_first(act::cut), *s.old_stage},
  };
  for (const back_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    prepare(program.work(), s);
    trace_run(program, {"-e", "trace=" + flush + "," + c.failing_back, "-e",
                        "inject=" + flush + ":error=ENOSPC:when=1", "-e",
                        "inject=" + c.failing_back + ":error=EIO:when=2"});
    program.run(s.input);
    EXPECT_EQ(program.err, part_saved + std::strerror(ENOSPC) +
                               "; then writing the old stage back failed: " + std::strerror(EIO) +
                               "\n");
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.out, s.failed_out);
    EXPECT_EQ(program.stage_bytes(), c.stage);
    EXPECT_EQ(read_file(program.work() / second_name), c.stage);
    EXPECT_EQ(program.files(), "other_name stage_1_1");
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

const std::string old_required = "# orvane\n# stage 1-1\n\nspeed: 60\ntrack: flat:500\n";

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
