// The save under real faults. Each system call a save makes is failed in
// turn, and the program is killed at each of them. A failure must leave
// stage_1_1 the old stage or the new one, byte for byte, with nothing beside
// it. After a kill the program is run once more in the directory: it must
// finish what the save left, so that the stage is then the old one or the
// new one, never torn, and nothing is left beside it. The calls are learnt
// from a trace of the same session, so that the cases follow the save when
// it changes a little; what a failure of each kind of call must lead to is
// written out below. A file size limit then fails the save's writes for real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <tuple>
#include <vector>

#include "stage/stage_file.h"
#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/save_trace.h"
#include "tests/support/strace_reader.h"

// The sanitizers' runtime makes system calls of its own (writes that probe
// memory, among others), which fall among the save's and shift the calls
// these tables aim strace at. The tables run in the plain build.
#ifdef STAGE_CREATOR_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers' own calls fall among the save's"
#else
#define SKIP_WHEN_SANITIZED() static_cast<void>(0)
#endif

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
  // A list of attributes is shown as a string once listed, as an address
  // when the call failed: the name alone is known before.
  const std::string list_call = "listxattr";
  if (call.name.size() >= list_call.size() &&
      call.name.compare(call.name.size() - list_call.size(), list_call.size(), list_call) == 0 &&
      !known.empty())
    known.resize(1);
  for (std::size_t i = 0; i < known.size(); ++i) {
    const std::string& a = known[i];
    if (a.empty() || a[0] == '{' || a[0] == '[' || a.compare(0, 2, "0x") == 0) break;
    shape += (i == 0 ? "" : ", ") + a;
  }
  return mask_temporaries(shape);
}

// Runs the program under strace with `options`, its trace in the scratch
// file "trace", as the one who saves in `s`.
void trace_run(program_run& program, const scenario& s, const std::vector<std::string>& options) {
  program.launch.wrapper = under_strace(program.scratch("trace"), options);
  for (const std::string& word : saver_of(s)) program.launch.wrapper.push_back(word);
}

// The calls with which a session begins and that look beside the stage for
// what a save cut short left: where the name leads, the directory's opening,
// its listing and its closing. Nothing when the trace has no listing.
std::vector<save_call> listing_calls(const std::vector<save_call>& calls) {
  auto listed = std::find_if(calls.begin(), calls.end(),
                             [](const save_call& call) { return call.does == act::list; });
  if (listed == calls.end()) return {};
  auto begin = listed;
  while (begin != calls.begin() && !(begin->does == act::open && begin->on == file::directory))
    --begin;
  if (begin != calls.begin() && std::prev(begin)->does == act::look &&
      std::prev(begin)->on == file::stage)
    --begin;
  auto end = std::find_if(listed, calls.end(), [](const save_call& call) {
    return call.does == act::close && call.on == file::directory;
  });
  if (end != calls.end()) ++end;
  return {begin, end};
}

// The calls of the save, found in a trace of the whole session; with the
// listing at the session's start before them, if asked.
std::vector<save_call> save_calls(const scenario& s, bool with_listing = false) {
  program_run program;
  prepare(program.work(), s);
  trace_run(program, s, save_trace_options());
  program.run(s.input);
  EXPECT_EQ(program.status, 0) << program.err;
  std::vector<save_call> calls = read_save_trace(program.scratch("trace"), stage_path(s));
  save_span span = find_save(calls);
  std::vector<save_call> chosen;
  if (with_listing) {
    chosen = listing_calls(calls);
    EXPECT_FALSE(chosen.empty()) << "the session did not look for what a save cut short left";
  }
  chosen.insert(chosen.end(), calls.begin() + static_cast<std::ptrdiff_t>(span.begin),
                calls.begin() + static_cast<std::ptrdiff_t>(span.end));
  return chosen;
}

// How a session whose save had one call failed must end.
enum class ends {
  saved,                    // and nothing said
  saved_unlocked,           // saved, saying that saves of several programs may not take turns
  saved_leaving_lock,       // saved, nothing said; the lock file, which could not go, stays
  saved_leaving_temporary,  // saved, naming the temporary left
  unchanged,                // not saved, the old stage kept
  not_durable,              // saved, but not flushed to stable storage
};
using outcome = std::optional<ends>;
constexpr outcome none = std::nullopt;

// What a failing call of the save must lead to, by the part it plays,
// while the old stage is still the one kept (up to and with the rename
// that puts the new one in place, or the flush of an addition, which is cut
// off again when the flush fails) and once the new one is kept. `none`: the
// call has no business there, which fails the test, to be added here.
//
// Until the new stage is kept:
// - the lock, from the making or opening of its file to the look that finds
//   it still so named: the making, opening, locking of it or a look at it
//   failing, the save goes on without it and says so; a look at the stage
//   whose writers it is for, or the rights it is given, failing, the save
//   goes on and says nothing;
// - the temporary's creation, what gives it the old stage's owner, mode and
//   attributes, and the rename: where there is an old stage it is rewritten
//   in place instead (through a copy of the old stage), and saved; where
//   there is none, nothing is saved;
// - the working directory, or the directory's attributes, that cannot be
//   told: the paths are kept whole, the directory taken as an ordinary one,
//   and the save goes on; the directory that holds the link to the stage
//   that cannot be looked at: the link cannot be judged, and nothing is
//   saved;
// - any other look (following links, looking at the stage again under the
//   lock, the look that confirms, before the rename, that the name still
//   leads to the stage checked), the opening of the stage for an addition,
//   first by name alone and then through that name, the temporary's or the
//   addition's write and flush: nothing is saved.
// Once it is kept: the directory's open and flush leave it not durable.
// The lock file's removal failing leaves it there, and the save said saved.
// A close fails unseen: it comes only after the bytes are flushed, or
// closes the stage's name alone once the stage is open.
bool opens_the_directory(const save_call& call) {
  return call.does == act::open && call.on == file::directory;
}

bool makes_the_temporary(const save_call& call) {
  return call.does == act::make && call.on == file::temporary;
}

// The stage's name is a link elsewhere: the working directory, where the
// link is, looked at as its link is followed.
bool looks_at_the_link_s_directory(const save_call& call) {
  if (call.does != act::look || call.on != file::other) return false;
  const std::vector<std::string> a = call.known_arguments();
  return std::find(a.begin(), a.end(), "\".\"") != a.end();
}

outcome expected_outcome(const scenario& s, const std::vector<save_call>& save, std::size_t i,
                         bool kept) {
  const save_call& call = save[i];
  // The directory that holds the link must be known, to judge the link:
  // without it, nothing is saved.
  if (looks_at_the_link_s_directory(call)) return ends::unchanged;
  if (call.does == act::close || call.does == act::working_directory ||
      (call.does == act::look && call.on == file::directory))
    return ends::saved;
  if (call.does == act::remove && call.on == file::lock) return ends::saved_leaving_lock;
  if (kept) {
    if (call.does == act::flush || opens_the_directory(call)) return ends::not_durable;
    return none;
  }
  std::size_t lock_begin = save.size(), locked = save.size(), checked = save.size();
  for (std::size_t j = 0; j < save.size(); ++j) {
    if (save[j].on != file::lock) continue;
    if (lock_begin == save.size()) lock_begin = j;
    if (save[j].does == act::lock && locked == save.size()) locked = j;
    if (save[j].does == act::look && j > locked && checked == save.size()) checked = j;
  }
  if (i >= lock_begin && i <= checked) {
    bool takes = call.on == file::lock && (call.does == act::make || call.does == act::open ||
                                           call.does == act::lock || call.does == act::look);
    return takes ? ends::saved_unlocked : ends::saved;
  }
  std::size_t temporary = save.size(), first_write = save.size();
  for (std::size_t j = save.size(); j-- > 0;) {
    if (makes_the_temporary(save[j])) temporary = j;
    if (save[j].does == act::write) first_write = j;
  }
  if ((i >= temporary && i < first_write) || call.does == act::rename)
    return s.old_stage ? ends::saved : ends::unchanged;
  for (act fails_the_save : {act::look, act::name, act::open, act::write, act::flush})
    if (call.does == fails_the_save) return ends::unchanged;
  return none;
}

const char* name_of(outcome result) {
  if (!result) return "none";
  switch (*result) {
    case ends::saved: return "saved";
    case ends::saved_unlocked: return "saved without the lock";
    case ends::saved_leaving_lock: return "saved, the lock file left";
    case ends::saved_leaving_temporary: return "saved, a temporary left";
    case ends::unchanged: return "unchanged";
    case ends::not_durable: return "not durable";
  }
  return "?";
}

// What a failing call's reason follows on standard error: a directory that
// took no new file is named as what refused.
std::string refusal_of(const scenario& s, const save_call& point, ends want) {
  if (!makes_the_temporary(point) || want != ends::unchanged) return "";
  return "cannot create a file in '" + std::string(s.at == stage_at::link_target ? "sub" : ".") +
         "': ";
}

// The names beside the stage that a save makes and must not leave: its
// lock file and the copy of the old stage.
std::string lock_of(const scenario& s) { return temporary_prefix(s) + "lock"; }
std::string copy_of(const scenario& s) { return temporary_prefix(s) + "old"; }

bool renames_into_the_copy(const save_call& call) {
  const std::vector<std::string> a = call.known_arguments();
  return call.does == act::rename && !a.empty() && a.back().size() > 5 &&
         a.back().compare(a.back().size() - 5, 5, ".old\"") == 0;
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
    if (save[i].does == act::rename && !renames_into_the_copy(save[i])) m.shown = m.kept = i;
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

const std::string no_lock = "stage_1_1: saves of several programs may not take turns here: ";

// Fails the call `point` with `error_number` and checks the outcome; the
// reason on standard error follows `refusal`.
void expect_failure_at(const scenario& s, const save_call& point, ends want, int error_number,
                       const std::string& refusal) {
  const std::string injection =
      point.name + ":error=" + error_name(error_number) + ":when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program.work(), s);
  trace_run(program, s, {"-e", "trace=" + point.name, "-e", "inject=" + injection});
  program.run(s.input);
  std::vector<trace_line> injected;
  for (const trace_line& call : read_calls(program.scratch("trace")))
    if (call.injected()) injected.push_back(call);
  ASSERT_EQ(injected.size(), 1u) << "strace failed some other call";
  EXPECT_EQ(shape_of(injected[0]), shape_of(point)) << "strace failed some other call";

  const std::string reason = refusal + std::strerror(error_number) + "\n";
  switch (want) {
    case ends::unchanged:
      EXPECT_EQ(program.err, not_saved + reason);
      EXPECT_EQ(stage_of(program.work(), s), s.old_stage);
      break;
    case ends::not_durable:
      EXPECT_EQ(program.err, expected::not_durable + reason);
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
    case ends::saved:
    case ends::saved_leaving_lock:
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
    case ends::saved_unlocked:
      EXPECT_EQ(program.err, no_lock + reason);
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
    case ends::saved_leaving_temporary:
      EXPECT_EQ(program.err.rfind("stage_1_1 was saved; the temporary .stage_1_1.", 0), 0u)
          << program.err;
      EXPECT_NE(program.err.find(" could not be removed: " + reason), std::string::npos)
          << program.err;
      EXPECT_EQ(stage_of(program.work(), s), s.new_stage);
      break;
  }
  bool saved = want != ends::unchanged && want != ends::not_durable;
  EXPECT_EQ(program.status, saved ? 0 : 1);
  EXPECT_EQ(program.out, saved ? s.saved_out : s.failed_out);
  std::vector<std::string> names = program.all_files();
  auto take = [&](auto found, const char* what) {
    EXPECT_NE(found, names.end()) << "the " << what << " it leaves is not there";
    if (found != names.end()) names.erase(found);
  };
  if (want == ends::saved_leaving_temporary)
    take(std::find_if(
             names.begin(), names.end(),
             [&](const std::string& name) { return is_temporary(name, temporary_prefix(s)); }),
         "temporary");
  if (want == ends::saved_leaving_lock)
    take(std::find(names.begin(), names.end(), lock_of(s)), "lock file");
  EXPECT_EQ(names, files_after(s, stage_of(program.work(), s).has_value()));
  expect_stage_in_place(program, s);
}

// What the next run says when it puts back the old stage from its copy.
std::string put_back_line(const scenario& s) {
  return "stage_1_1: a save was cut short; the old stage was put back from " + copy_of(s) + "\n";
}

// What a kill left, and what the next run of the program made of it.
struct after_kill {
  std::optional<std::string> left;   // the stage as the killed program left it
  std::optional<std::string> stage;  // once the next run has run
  bool put_back = false;             // the next run put the old stage back from its copy
};

// Kills the program at the call `point`, checks that nothing but the save's
// lock file, its copy of the old stage and one temporary at most were left
// beside the stage, then runs the program once more in the directory (only
// to exit): it must finish what the save left and leave nothing beside the
// stage.
after_kill killed_at(const scenario& s, const trace_line& point) {
  const std::string injection =
      point.name + ":signal=SIGKILL:when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program.work(), s);
  trace_run(program, s, {"-e", "trace=" + point.name, "-e", "inject=" + injection});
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

  after_kill after;
  after.left = stage_of(program.work(), s);
  std::vector<std::string> names = program.all_files();
  const bool copy_left = std::find(names.begin(), names.end(), copy_of(s)) != names.end();
  int temporaries = 0;
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& name) {
                               bool temporary = is_temporary(name, temporary_prefix(s));
                               temporaries += temporary;
                               return temporary || name == lock_of(s) || name == copy_of(s);
                             }),
              names.end());
  EXPECT_LE(temporaries, 1);
  EXPECT_EQ(names, files_after(s, after.left.has_value()));

  program.launch.wrapper = saver_of(s);
  program.run("x\n");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.out, start);
  EXPECT_EQ(program.err, copy_left ? put_back_line(s) : "");
  after.put_back = copy_left && program.err == put_back_line(s);
  after.stage = stage_of(program.work(), s);
  EXPECT_EQ(program.all_files(), files_after(s, after.stage.has_value()))
      << "the next run left something beside the stage";
  expect_stage_in_place(program, s);
  return after;
}

// What a kill at a call of the save must leave: -1 the old stage, 1 the
// new one, 0 either; as the killed program left it, and once the next run
// has run. A rewrite in place through a copy of the old stage may leave a
// torn stage between the new bytes' first write and the cut that ends
// them, which the next run puts back; until the copy is removed the next
// run puts back the old stage. Any other save shows the new stage at once:
// by a rename, or an addition's write.
struct kill_order {
  int left = 0, after = 0;
  bool may_tear = false;
};

kill_order order_of_kill(const std::vector<save_call>& save, std::size_t i) {
  const std::size_t end = save.size();
  std::size_t copy_removed = end, first_write = end, cut = end;
  for (std::size_t j = end; j-- > 0;) {
    if (save[j].does == act::remove && save[j].on == file::copy) copy_removed = j;
    if (save[j].on == file::stage && save[j].does == act::write) first_write = j;
    if (save[j].on == file::stage && save[j].does == act::cut) cut = j;
  }
  auto order = [](std::size_t at, std::size_t point) {
    return at < point ? -1 : at == point ? 0 : 1;
  };
  if (copy_removed == end) {
    int o = order(i, milestones_of(save).shown);
    return {o, o, false};
  }
  EXPECT_LT(first_write, cut) << "the rewrite neither writes nor then cuts the stage";
  kill_order k;
  k.after = order(i, copy_removed);
  k.may_tear = i > first_write && i <= cut;
  k.left = i <= first_write ? -1 : 1;
  return k;
}

int order_found(const std::optional<std::string>& stage, const scenario& s) {
  return stage == s.old_stage ? -1 : stage == s.new_stage ? 1 : 2;
}

// The figures of a save killed at each of its calls, by what was found.
struct kill_figures {
  int old_stage = 0, new_stage = 0, torn = 0, left_torn = 0, put_back = 0;
  std::string table;
};

void expect_kill_at(const scenario& s, const std::vector<save_call>& save, std::size_t i,
                    kill_figures* figures) {
  SCOPED_TRACE(save[i].line);
  kill_order want = order_of_kill(save, i);
  after_kill after = killed_at(s, save[i]);
  auto check = [&](const std::optional<std::string>& stage, int order, bool may_tear) {
    int found = order_found(stage, s);
    if (found == 2 && may_tear) return;
    if (order == 0) {
      EXPECT_NE(found, 2) << "neither the old stage nor the new one: " << stage.value_or("(none)");
    } else {
      EXPECT_EQ(found, order) << stage.value_or("(none)");
    }
  };
  check(after.left, want.left, want.may_tear);
  check(after.stage, want.after, false);
  int found = order_found(after.stage, s);
  figures->old_stage += found == -1;
  figures->new_stage += found == 1;
  figures->torn += found == 2;
  figures->left_torn += order_found(after.left, s) == 2;
  figures->put_back += after.put_back;
  static const char* const names[] = {"old", "?", "new", "torn"};
  figures->table += shape_of(save[i]) + ") -> " + names[found + 1] +
                    (after.put_back ? " (put back by the next run)" : "") + "\n";
}

void show(const scenario& s, const std::vector<save_call>& save, const kill_figures& f) {
  std::cout << s.name << " killed at each of its " << save.size()
            << " calls, after the next run: old " << f.old_stage << ", new " << f.new_stage
            << ", torn " << f.torn << ", put back by the next run " << f.put_back
            << " (torn as the kill left it " << f.left_torn << ")\n"
            << f.table;
  testing::Test::RecordProperty("kill_points", static_cast<int>(save.size()));
  testing::Test::RecordProperty("old", f.old_stage);
  testing::Test::RecordProperty("new", f.new_stage);
  testing::Test::RecordProperty("torn", f.torn);
  testing::Test::RecordProperty("put_back", f.put_back);
}

// The sessions whose every call is failed and killed in turn; the rewrite
// in place, a sequence of its own, follows further down. A member's save of
// a colleague's stage is killed at each call, where root can set it up.
enum class fault { error, kill };

std::vector<std::tuple<scenario, fault>> save_cases() {
  std::vector<std::tuple<scenario, fault>> cases;
  for (const scenario& s :
       save_scenarios_named({"ReplacingAStage", "CreatingAStage", "AddingBonuses", "AddingAZone",
                             "AddingToNoFile", "EditingTheSpeed", "ReplacingThroughALink"}))
    for (fault f : {fault::error, fault::kill}) cases.emplace_back(s, f);
  cases.emplace_back(save_scenarios_named({"ReplacingAColleaguesStage"}).at(0), fault::kill);
  return cases;
}

bool can_run_as_a_member() { return geteuid() == 0 && setpriv_works(); }

class SaveFailure : public testing::TestWithParam<std::tuple<scenario, fault>> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_POSIX();
    SKIP_UNLESS_STRACE();
    if (std::get<0>(GetParam()).at == stage_at::colleagues && !can_run_as_a_member())
      GTEST_SKIP()
          << "needs root and setpriv, to hand the stage to a colleague and save as a member";
  }
};

TEST_P(SaveFailure, EachCallOfTheSave) {
  SKIP_WHEN_SANITIZED();
  const scenario& s = std::get<0>(GetParam());
  std::vector<save_call> save = save_calls(s);
  ASSERT_FALSE(save.empty()) << "no save found in the trace";
  if (std::get<1>(GetParam()) == fault::kill) {
    kill_figures figures;
    for (std::size_t i = 0; i < save.size(); ++i) expect_kill_at(s, save, i, &figures);
    EXPECT_EQ(figures.torn, 0);
    show(s, save, figures);
    return;
  }
  milestones m = milestones_of(save);
  int points = 0;
  std::string table;
  for (std::size_t i = 0; i < save.size(); ++i) {
    table += (table.empty() ? "" : "; ") + shape_of(save[i]) + ") -> ";
    outcome want = expected_outcome(s, save, i, i > m.kept);
    table += name_of(want);
    if (!want) {
      ADD_FAILURE() << "a call the table has no outcome for: " << save[i].line;
      continue;
    }
    for (int error_number : {ENOSPC, EIO, EFBIG}) {
      expect_failure_at(s, save[i], *want, error_number, refusal_of(s, save[i], *want));
      ++points;
    }
  }
  RecordProperty("failure_points", points);
  RecordProperty("save_calls", table);
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveFailure, testing::ValuesIn(save_cases()),
                         [](const testing::TestParamInfo<SaveFailure::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == fault::kill ? "Killed" : "Failing");
                         });

// When an addition cannot be taken off again after its write or sync
// failed, the message says the stage may hold part of it, and both reasons.
TEST(SaveFailure, AdditionThatCannotBeCutBack) {
  SKIP_WHEN_SANITIZED();
  SKIP_UNLESS_POSIX();
  SKIP_UNLESS_STRACE();
  const scenario s = save_scenarios_named({"AddingBonuses"}).at(0);
  std::vector<save_call> save = save_calls(s);
  // The write fails before a byte is written: a look at the stage's length
  // shows it whole, and it is told unchanged. A failed flush keeps the bytes.
  struct cut_case {
    const char* failing;
    act does;
    std::string stage;
    std::string told;
  } cases[] = {
      {"the write", act::write, six_lines, expected::not_saved + std::strerror(ENOSPC) + "\n"},
      {"the flush", act::flush, six_lines + bonuses,
       part_saved + std::strerror(ENOSPC) + "; then cutting it back failed: " + std::strerror(EIO) +
           "\n"}};
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto point = std::find_if(save.begin(), save.end(),
                              [&](const save_call& call) { return call.does == c.does; });
    ASSERT_NE(point, save.end());
    program_run program;
    prepare(program.work(), s);
    trace_run(program, s,
              {"-e", "trace=" + point->name + ",ftruncate", "-e",
               "inject=" + point->name + ":error=ENOSPC:when=" + std::to_string(point->ordinal),
               "-e", "inject=ftruncate:error=EIO"});
    program.run(s.input);
    EXPECT_EQ(program.err, c.told);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.stage(), c.stage);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// A stage with a second name is rewritten in place.
const scenario rewriting_in_place = save_scenarios_named({"ReplacingAHardLinkedStage"}).at(0);

// The rewrite in place, step by step, from the session's first look beside
// the stage for what a save cut short left: what each step's calls do and
// to which file, whatever the C library calls them, and what a failure of
// any of them must lead to. A step is made of one call or several running
// (a look may take two, a write may be taken in parts), so two steps
// running never do the same to the same file: they are one step. A step
// that may be left out is one the save needs only where the stage's owner,
// group or rights differ from what a new file gets. The lock is only a
// means: when it fails, the save goes on without it. The copy of the old
// stage is not: a rewrite with no copy to put back would be torn by a kill,
// so where the copy cannot be made or named, nothing is saved. A call that
// is neither the step before nor the next fails the test, to be added here.
struct step {
  const char* part;  // what its calls do in the save
  act does;
  file on;
  ends want;
  bool may_be_left_out = false;
  const char* refusal = "";  // what the reason follows on standard error
};
const char* const copy_stays = "the copy .stage_1_1.old of the old stage could not be removed: ";
const step in_place_steps[] = {
    // At the session's start, before any dialogue: nothing is there to finish.
    {"finds where the stage's name leads", act::look, file::stage, ends::saved},
    {"opens the directory to list it", act::open, file::directory, ends::saved},
    {"looks at the directory", act::look, file::directory, ends::saved},
    {"lists the names beside the stage, for what a save cut short left", act::list, file::directory,
     ends::saved},
    {"closes the directory", act::close, file::directory, ends::saved},
    // The save.
    {"whether the stage is a link", act::look, file::stage, ends::unchanged},
    {"whether the directory takes only new names: else no lock file", act::look, file::directory,
     ends::saved},
    {"makes the lock file", act::make, file::lock, ends::saved_unlocked},
    {"looks at the lock file", act::look, file::lock, ends::saved_unlocked},
    {"looks at the stage, whose writers the lock file is for", act::look, file::stage, ends::saved},
    {"gives the lock file the stage's group and write rights", act::identity, file::lock,
     ends::saved, true},
    {"locks it", act::lock, file::lock, ends::saved_unlocked},
    {"whether the lock file is still so named", act::look, file::lock, ends::saved_unlocked},
    {"looks at the stage again, under the lock", act::look, file::stage, ends::unchanged},
    {"whether anyone may write the directory, where other names may stand in", act::look,
     file::directory, ends::unchanged},
    {"whether a copy an earlier save left is in the way", act::look, file::copy, ends::unchanged},
    {"whether the stage may be written, and read to be copied", act::look, file::stage,
     ends::unchanged},
    // The stage only named first, which breaks no lease; found to be a
    // regular file, and opened through that name, which waits for a lease
    // holder to let go.
    {"names the stage", act::name, file::stage, ends::unchanged},
    {"whether the name is a regular file", act::look, file::stage, ends::unchanged},
    {"opens the stage through its name", act::open, file::stage, ends::unchanged},
    {"closes the name", act::close, file::stage, ends::saved},
    {"whether the directory takes only new names", act::look, file::directory, ends::saved},
    {"makes the temporary that becomes the copy", act::make, file::temporary, ends::unchanged},
    {"gives it the stage's group and read rights", act::look, file::temporary, ends::unchanged},
    {"gives them", act::identity, file::temporary, ends::unchanged},
    {"reads the old bytes", act::read, file::stage, ends::unchanged},
    {"writes them into the copy", act::write, file::temporary, ends::unchanged},
    {"flushes the copy", act::flush, file::temporary, ends::unchanged},
    {"closes it", act::close, file::temporary, ends::saved},
    {"names it the copy", act::rename, file::temporary, ends::unchanged},
    {"opens the directory, to flush the name", act::open, file::directory, ends::unchanged},
    {"flushes it", act::flush, file::directory, ends::unchanged},
    {"closes it", act::close, file::directory, ends::saved},
    {"writes the new bytes from the start: the old go back from the copy", act::write, file::stage,
     ends::unchanged},
    {"cuts the stage to their length", act::cut, file::stage, ends::unchanged},
    {"flushes the stage", act::flush, file::stage, ends::unchanged},
    {"removes the copy: else the old stage goes back", act::remove, file::copy, ends::unchanged,
     false, copy_stays},
    {"opens the directory, to flush the removal", act::open, file::directory, ends::not_durable},
    {"flushes it", act::flush, file::directory, ends::not_durable},
    {"closes it", act::close, file::directory, ends::saved},
    {"closes the stage", act::close, file::stage, ends::saved},
    {"removes the lock file", act::remove, file::lock, ends::saved_leaving_lock},
    {"closes it, which lets go of the lock", act::close, file::lock, ends::saved},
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
    while (next < std::size(in_place_steps) && in_place_steps[next].may_be_left_out &&
           !plays(call, in_place_steps[next]))
      ++next;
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
    SKIP_UNLESS_STRACE();
    save_ = save_calls(rewriting_in_place, true);
    ASSERT_FALSE(save_.empty()) << "no save found in the trace";
  }
  std::vector<save_call> save_;
};

// Every call of the rewrite failed in turn: the stage is the old one, or
// the new one where only a means to the save failed.
TEST_F(InPlaceSave, EachCallFailing) {
  SKIP_WHEN_SANITIZED();
  std::vector<const step*> steps = steps_of(save_);
  ASSERT_EQ(steps.size(), save_.size());
  int points = 0;
  for (std::size_t i = 0; i < save_.size(); ++i) {
    for (int error_number : {ENOSPC, EIO, EFBIG}) {
      expect_failure_at(rewriting_in_place, save_[i], steps[i]->want, error_number,
                        steps[i]->refusal);
      ++points;
    }
  }
  RecordProperty("failure_points", points);
}

// The program killed at every call of the rewrite: until the copy of the
// old stage is removed, the next run puts the old stage back, after it the
// new one stays; never a torn stage, though between the new bytes' write
// and the cut the killed program leaves one for the next run to mend.
TEST_F(InPlaceSave, EachCallKilled) {
  SKIP_WHEN_SANITIZED();
  const scenario& s = rewriting_in_place;
  kill_figures figures;
  for (std::size_t i = 0; i < save_.size(); ++i) expect_kill_at(s, save_, i, &figures);
  EXPECT_EQ(figures.torn, 0);
  EXPECT_GT(figures.put_back, 0) << "no kill fell where the copy was there to put back";
  show(s, save_, figures);
}

// When the rewrite fails and writing the old stage back fails too, the
// message says the stage may hold part of it, both reasons, and that the
// copy is kept; the next run puts the old stage back from it.
TEST_F(InPlaceSave, WritingTheOldStageBackFails) {
  SKIP_WHEN_SANITIZED();
  const scenario& s = rewriting_in_place;
  // The calls as this system names them, from the rewrite's trace; the
  // writing back's come next of their kind.
  auto first_on_stage = [&](act does) {
    auto call = std::find_if(save_.begin(), save_.end(), [&](const save_call& c) {
      return c.does == does && c.on == file::stage;
    });
    EXPECT_NE(call, save_.end());
    return call == save_.end() ? save_call() : *call;
  };
  const save_call flush = first_on_stage(act::flush);
  struct back_case {
    const char* name;
    save_call failing;  // the call of the rewrite whose next of the kind, the writing back's, fails
    std::string stage;  // what the stage then holds
  } cases[] = {
      {"its write", first_on_stage(act::write), s.new_stage},
      {"cutting it to the old length", first_on_stage(act::cut), *s.old_stage},
  };
  for (const back_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    prepare(program.work(), s);
    trace_run(
        program, s,
        {"-e", "trace=" + flush.name + "," + c.failing.name, "-e",
         "inject=" + flush.name + ":error=ENOSPC:when=" + std::to_string(flush.ordinal), "-e",
         "inject=" + c.failing.name + ":error=EIO:when=" + std::to_string(c.failing.ordinal + 1)});
    program.run(s.input);
    EXPECT_EQ(program.err, part_saved + std::strerror(ENOSPC) +
                               "; then writing the old stage back failed: " + std::strerror(EIO) +
                               "; it is kept in " + copy_of(s) +
                               ", and the next run puts it back\n");
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.out, s.failed_out);
    EXPECT_EQ(program.stage_bytes(), c.stage);
    EXPECT_EQ(read_file(program.work() / second_name), c.stage);
    EXPECT_EQ(program.all_files(),
              (std::vector<std::string>{copy_of(s), second_name, "stage_1_1"}));

    program.launch.wrapper.clear();
    program.run("x\n");
    EXPECT_EQ(program.err, put_back_line(s));
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage_bytes(), *s.old_stage);
    EXPECT_EQ(read_file(program.work() / second_name), *s.old_stage);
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
