// The save under real faults, run as whole programs. For each case (a
// session, the place of its stage and who saves it: save_cases.h) each
// system call the save makes is failed in turn (ENOSPC, EIO), and the
// program is killed at each of them in turn (SIGKILL). The calls are learnt
// from a trace of the same session, so that the table follows the save when
// it changes; what each call does is not written out here. Each outcome is
// judged by its effect instead: what the first run told is held against
// what is on disk; the next run, by the saver and by another writer, must
// leave the stage the old one or the new one byte for byte, with no record
// on it and nothing beside it, its owner, group, mode, links and access
// list as they were, and must tell what it did truly. Kills must find the
// old stage up to some call and the new one from there on. Each case
// prints its figures. Then the rows the earlier tables missed: a put-back
// whose reads come back empty, a temporary's name of exactly 255 bytes, a
// save that leaves its copy; and a file size limit that fails the save's
// writes for real.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/save_cases.h"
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

// The text with the six letters and digits of each name beside a stage
// (".stage_1_1.new-abc123", ".stage_1_1.xyz789") made XXXXXX: the same in
// every run, whatever names the save drew.
std::string mask_temporaries(const std::string& text) {
  static const std::regex unique("(\\.[A-Za-z0-9_]+\\.(new-|old-)?)[a-z0-9]{6}(?![A-Za-z0-9_])");
  return std::regex_replace(text, unique, "$1XXXXXX");
}

// A call with the arguments known before it runs, temporaries masked: the
// same call in every run of a session.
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
  // A record's bytes hold the time it was made: its name is what stays.
  const bool sets_record = call.name == "fsetxattr" || call.name == "setxattr";
  if (sets_record && known.size() > 2) known.resize(2);
  for (std::size_t i = 0; i < known.size(); ++i) {
    const std::string& a = known[i];
    if (a.empty() || a[0] == '{' || a[0] == '[' || a.compare(0, 2, "0x") == 0) break;
    shape += (i == 0 ? "" : ", ") + a;
  }
  return mask_temporaries(shape) + ")";
}

// Runs the program under strace with `options`, its trace in the scratch
// file "trace", as the one who saves in `c`.
void traced_run(program_run& program, const save_case& c, const std::vector<std::string>& options,
                const std::string& input) {
  program.launch = launch_options{};
  program.launch.wrapper = under_strace(program.scratch("trace"), options);
  for (const std::string& word : run_as(person_of(c.where.saver)))
    program.launch.wrapper.push_back(word);
  program.run(input);
}

// The calls of the save of `c`, found in a trace of its whole session,
// which must end as the case says.
std::vector<save_call> save_calls(const save_case& c) {
  program_run program;
  prepare(program.work(), c);
  traced_run(program, c, save_trace_options(), c.typed.input);
  const save_told t = told_of(program.err);
  if (c.refused) {
    EXPECT_EQ(t.how, told_as::unchanged) << program.err;
    EXPECT_EQ(t.reason, *c.refused);
  } else {
    EXPECT_EQ(program.status, 0) << program.err;
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.stage_bytes(), c.typed.new_stage);
  }
  std::vector<save_call> calls = read_save_trace(program.scratch("trace"), stage_path(c));
  const save_span span = find_save(calls);
  return {calls.begin() + static_cast<std::ptrdiff_t>(span.begin),
          calls.begin() + static_cast<std::ptrdiff_t>(span.end)};
}

// Checks that strace did to the run what was asked, at `point` and nowhere
// else: the trace's injected call, or for a kill its last call, is the
// point's.
void expect_aimed_at(const program_run& program, const trace_line& point, bool kill) {
  const std::vector<trace_line> trace = read_trace(program.scratch("trace"));
  std::vector<trace_line> calls;
  for (const trace_line& line : trace)
    if (line.what == trace_line::kind::call && (kill || line.injected())) calls.push_back(line);
  ASSERT_FALSE(calls.empty()) << "strace aimed at no call";
  if (!kill) {
    EXPECT_EQ(calls.size(), 1u) << "strace failed some other call too";
  } else {
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const trace_line& line) {
      return line.what == trace_line::kind::end && line.name == "killed by SIGKILL";
    })) << "not killed";
  }
  EXPECT_EQ(shape_of(kill ? calls.back() : calls.front()), shape_of(point))
      << "strace aimed at some other call";
}

// The figures of one case.
struct figures {
  int calls = 0, runs = 0, failures = 0, kills = 0;
  std::map<told_as, int> told;  // failures, by what the first run said
  // Kills, by who ran next, by what the stage then was.
  std::map<std::string, std::map<found, int>> after_kills;
  std::map<next_said, int> next_told;  // what the next runs said, by kind
};

std::string row_of(const save_case& c, const figures& f, bool kills) {
  std::ostringstream row;
  row << "| " << c.typed.name << " | " << c.where.name << " | " << person_of(c.where.saver).role
      << " | " << f.calls << " | " << f.runs << " | ";
  if (!kills) {
    row << f.failures << " |";
    for (told_as t : {told_as::saved, told_as::saved_leaving, told_as::not_durable,
                      told_as::unchanged, told_as::damaged, told_as::other}) {
      auto n = f.told.find(t);
      row << " " << (n == f.told.end() ? 0 : n->second) << " |";
    }
    return row.str();
  }
  row << f.kills << " |";
  for (const auto& by : f.after_kills) {
    auto n = [&](found x) { return by.second.count(x) ? by.second.at(x) : 0; };
    row << " " << by.first << ": old " << n(found::old_stage) << ", new " << n(found::new_stage)
        << ", torn " << n(found::torn) << " |";
  }
  for (next_said s : {next_said::put_back, next_said::cut_back, next_said::kept,
                      next_said::not_begun, next_said::leftover, next_said::not_removed})
    if (f.next_told.count(s)) row << " " << name_of(s) << " " << f.next_told.at(s);
  return row.str();
}

const char* error_name(int error_number) {
  switch (error_number) {
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EFBIG: return "EFBIG";
  }
  return "?";
}

// The next runs after a fault: by the saver; or by the other writer, then
// the saver. Nothing may be left after the last.
struct next_runs {
  const char* name;
  std::vector<writer> who;
};

std::vector<next_runs> next_runs_of(const save_case& c) {
  std::vector<next_runs> all = {{"saver", {c.where.saver}}};
  if (c.where.other) all.push_back({"other, then saver", {*c.where.other, c.where.saver}});
  return all;
}

// Runs the next runs; what the stage was after the last, and what each
// told, counted.
found after_next_runs(program_run& program, const save_case& c, const next_runs& runs,
                      const std::optional<identity>& before, figures* f) {
  found after = found::torn;
  for (std::size_t i = 0; i < runs.who.size(); ++i) {
    const next_report r = run_next(program, c, runs.who[i], before, i + 1 == runs.who.size());
    ++f->runs;
    for (const next_line& l : r.lines) ++f->next_told[l.what];
    after = r.after;
  }
  return after;
}

// The call `point` of the save fails with `error_number`. What the run
// tells must be what it did, and the next runs must leave that.
void expect_failure_at(const save_case& c, const save_call& point, int error_number, figures* f) {
  const std::string injection =
      point.name + ":error=" + error_name(error_number) + ":when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line);
  program_run program;
  prepare(program.work(), c);
  const fs::path stage = program.work() / stage_path(c);
  const std::optional<identity> before = identity_of(stage);
  traced_run(program, c, {"-e", "trace=" + point.name, "-e", "inject=" + injection}, c.typed.input);
  ++f->runs;
  ++f->failures;
  expect_aimed_at(program, point, false);

  const save_told t = told_of(program.err);
  ++f->told[t.how];
  const left_state s = state_of(program.work(), c);
  const found now = found_in(c, s.stage);
  const bool saved = t.how == told_as::saved || t.how == told_as::saved_leaving;
  EXPECT_EQ(program.status, saved ? 0 : 1) << program.err;
  EXPECT_EQ(program.out, saved ? c.typed.saved_out : c.typed.failed_out);
  // Told as it is: saved, the new stage; unchanged, the old one.
  switch (t.how) {
    case told_as::saved:
    case told_as::saved_leaving:
    case told_as::not_durable: EXPECT_EQ(now, found::new_stage) << program.err; break;
    case told_as::unchanged: EXPECT_EQ(now, found::old_stage) << program.err; break;
    case told_as::damaged: EXPECT_TRUE(t.record_stays || now != found::torn) << program.err; break;
    case told_as::other: ADD_FAILURE() << "a line no save tells: " << program.err; break;
  }
  if (c.refused && t.how == told_as::unchanged && t.reason == *c.refused) {
    // Refused as it is without a fault.
  } else if (t.how != told_as::saved) {
    // The reason is the failure's: a record that does not fit is told as such.
    const bool reason_given = t.reason.find(std::strerror(error_number)) != std::string::npos ||
                              (point.does == act::mark && error_number == ENOSPC);
    EXPECT_TRUE(reason_given) << program.err;
  }
  // A close fails unseen, once all it closes is flushed; a failed write,
  // cut or flush is never told as a plain save.
  if (point.does == act::close) {
    EXPECT_EQ(t.how, c.refused ? told_as::unchanged : told_as::saved) << program.err;
  }
  if (point.does == act::write || point.does == act::cut || point.does == act::flush) {
    EXPECT_NE(t.how, told_as::saved) << "a failed " << point.name << " went untold";
  }
  // What stays is named: the record, files beside the stage.
  EXPECT_TRUE(!s.record || t.record_stays) << "a record stayed untold: " << program.err;
  for (const std::string& name : s.beside) {
    const bool named = std::find(t.stays.begin(), t.stays.end(), name) != t.stays.end();
    EXPECT_TRUE(named) << name << " was left with no word: " << program.err;
  }
  for (const std::string& name : t.stays)
    EXPECT_TRUE(fs::exists(fs::symlink_status(program.work() / name))) << name << " is not there";
  if (s.who) {
    EXPECT_EQ(*s.who, expected_identity(c, before));
  }
  EXPECT_TRUE(s.links_intact);

  const found after = after_next_runs(program, c, next_runs_of(c).back(), before, f);
  if (t.how != told_as::damaged) {
    EXPECT_EQ(after, now) << "the next runs changed what the failed run left";
  }
}

// The program killed at the call `point` of the save, then the next runs.
found expect_kill_at(const save_case& c, const save_call& point, const next_runs& runs,
                     figures* f) {
  const std::string injection =
      point.name + ":signal=SIGKILL:when=" + std::to_string(point.ordinal);
  SCOPED_TRACE(injection + " on " + point.line + ", next: " + runs.name);
  program_run program;
  prepare(program.work(), c);
  const std::optional<identity> before = identity_of(program.work() / stage_path(c));
  traced_run(program, c, {"-e", "trace=" + point.name, "-e", "inject=" + injection}, c.typed.input);
  ++f->runs;
  ++f->kills;
  EXPECT_EQ(program.status, 128 + SIGKILL) << program.err;
  expect_aimed_at(program, point, true);
  EXPECT_EQ(program.err, "");
  expect_left_by_a_cut(program.work(), c, state_of(program.work(), c), before);
  const found after = after_next_runs(program, c, runs, before, f);
  ++f->after_kills[runs.name][after];
  return after;
}

enum class fault { error, kill };

class SaveTable : public testing::TestWithParam<std::tuple<save_case, fault>> {
 protected:
  void SetUp() override {
    SKIP_WHEN_SANITIZED();
    const save_case& c = std::get<0>(GetParam());
    for (writer w : {c.where.saver, c.where.other.value_or(c.where.saver)})
      if (std::optional<std::string> why = missing_for(w)) GTEST_SKIP() << *why;
    SKIP_UNLESS_STRACE();
  }
};

TEST_P(SaveTable, EachCallOfTheSave) {
  const save_case& c = std::get<0>(GetParam());
  const bool kills = std::get<1>(GetParam()) == fault::kill;
  const std::vector<save_call> save = save_calls(c);
  ASSERT_FALSE(save.empty()) << "no save found in the trace";
  figures f;
  f.calls = static_cast<int>(save.size());
  f.runs = 1;
  if (!kills) {
    for (const save_call& call : save)
      for (int error_number : {ENOSPC, EIO}) expect_failure_at(c, call, error_number, &f);
  } else {
    for (const next_runs& runs : next_runs_of(c)) {
      // The old stage up to some call, the new one from there on, and the
      // new one once the save's last call is made.
      std::vector<found> by_point;
      by_point.reserve(save.size());
      for (const save_call& call : save) by_point.push_back(expect_kill_at(c, call, runs, &f));
      std::string order;
      for (found x : by_point)
        order += x == found::old_stage ? 'o' : x == found::new_stage ? 'n' : 't';
      SCOPED_TRACE("next " + std::string(runs.name) + ", by call: " + order);
      EXPECT_TRUE(std::regex_match(order, std::regex("o*n*"))) << "not old, then new";
      EXPECT_EQ(by_point.back(), c.refused ? found::old_stage : found::new_stage);
      EXPECT_EQ(by_point.front(), found::old_stage);
    }
  }
  const std::string row = row_of(c, f, kills);
  std::cout << (kills ? "kills " : "failures ") << row << "\n";
  RecordProperty("figures", row);
}

std::vector<std::tuple<save_case, fault>> table_cases() {
  std::vector<std::tuple<save_case, fault>> cases;
  for (const save_case& c : save_cases())
    for (fault f : {fault::error, fault::kill}) cases.emplace_back(c, f);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveTable, testing::ValuesIn(table_cases()),
                         [](const testing::TestParamInfo<SaveTable::ParamType>& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == fault::kill ? "_Killed" : "_Failing");
                         });

// -- The rows the earlier tables missed ------------------------------------

// The rows that aim strace at the program's calls: plain builds, where
// strace works.
class SaveFailure : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WHEN_SANITIZED();
    SKIP_UNLESS_STRACE();
  }
};

// The first call of `does` on `on` among `calls`.
const save_call* first_of(const std::vector<save_call>& calls, act does, file on) {
  auto call = std::find_if(calls.begin(), calls.end(),
                           [&](const save_call& c) { return c.does == does && c.on == on; });
  return call == calls.end() ? nullptr : &*call;
}

// When an addition cannot be taken off again after its write or flush
// failed, the message says the stage may hold part of it, and both reasons;
// its record stays, and the next run cuts it back.
TEST_F(SaveFailure, AdditionThatCannotBeCutBack) {
  const save_case c = case_of("AddingBonuses", "Own");
  const std::vector<save_call> save = save_calls(c);
  struct cut_case {
    const char* failing;
    act does;
    std::string stage;  // after the failed run
    std::string told;
    std::optional<next_said> next;  // what the next run says
  } cases[] = {
      // The write fails before a byte is written: the stage is as it was.
      {"the write", act::write, six_lines, not_saved + std::strerror(ENOSPC) + "\n", std::nullopt},
      // A failed flush keeps the bytes, all of them: the next run finds the
      // whole addition, which it keeps and stores.
      {"the flush", act::flush, six_lines + bonuses,
       part_saved + std::strerror(ENOSPC) + "; then putting the old stage back failed: " +
           std::strerror(EIO) + "; the next run puts it back\n",
       next_said::kept},
  };
  for (const cut_case& k : cases) {
    SCOPED_TRACE(k.failing);
    const save_call* point = first_of(save, k.does, file::stage);
    ASSERT_NE(point, nullptr);
    program_run program;
    prepare(program.work(), c);
    traced_run(program, c,
               {"-e", "trace=" + point->name + ",ftruncate", "-e",
                "inject=" + point->name + ":error=ENOSPC:when=" + std::to_string(point->ordinal),
                "-e", "inject=ftruncate:error=EIO"},
               c.typed.input);
    EXPECT_EQ(program.err, k.told);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.stage_bytes(), k.stage);
    EXPECT_EQ(program.files(), "stage_1_1");
    EXPECT_EQ(has_record(program.work() / "stage_1_1"), k.next.has_value());

    program.launch = launch_options{};
    program.run("x\n");
    EXPECT_EQ(program.status, 0);
    const std::vector<next_line> lines = next_run_lines(program.err);
    if (!k.next) {
      EXPECT_EQ(program.err, "");
    } else {
      ASSERT_EQ(lines.size(), 1u) << program.err;
      EXPECT_EQ(lines[0].what, *k.next) << program.err;
      EXPECT_EQ(lines[0].saver, name_of(::geteuid()));
      EXPECT_EQ(lines[0].dialogue, c.typed.input[0]);
    }
    EXPECT_EQ(program.stage_bytes(), k.stage);
    EXPECT_FALSE(has_record(program.work() / "stage_1_1"));
  }
}

// When a rewrite in place fails at its flush and writing the old stage back
// fails too, the message says the stage may hold part of it, both reasons,
// and that the next run puts it back; the next run then leaves the old
// stage or the new one and says which. A stage the failures left as it was
// is told unchanged. For a small stage, whose record holds it, and a large
// one, kept in a copy.
TEST_F(SaveFailure, WritingTheOldStageBackFails) {
  struct back_case {
    const char* session;
    std::string told;   // the first run's standard error
    std::string stage;  // what the stage then holds
    std::string after;  // what the next run leaves
    act fails_again;    // what of the writing back fails: its write, or its cut
    next_said next;     // what the next run says
  };
  const std::string damaged = part_saved + std::strerror(ENOSPC) +
                              "; then putting the old stage back failed: " + std::strerror(EIO) +
                              "; the next run puts it back\n";
  const back_case cases[] = {
      // The new bytes stay, cut to their length: the new stage, which the
      // next run keeps.
      {"Replacing", damaged, six_lines, six_lines, act::write, next_said::kept},
      {"ReplacingALargeStage", damaged, six_lines, six_lines, act::write, next_said::kept},
      // The old bytes are written back but the length is not cut: the old
      // stage, whole, which the read-back finds.
      {"Replacing", not_saved + std::strerror(ENOSPC) + "\n", long_stage, long_stage, act::cut,
       next_said::other},
      {"ReplacingALargeStage", not_saved + std::strerror(ENOSPC) + "\n", large_stage, large_stage,
       act::cut, next_said::other},
  };
  for (const back_case& k : cases) {
    SCOPED_TRACE(std::string(k.session) +
                 (k.fails_again == act::write ? ", its write" : ", its cut"));
    const save_case c = case_of(k.session, "OwnHardLinked");
    const std::vector<save_call> save = save_calls(c);
    const save_call* write = first_of(save, act::write, file::stage);
    ASSERT_NE(write, nullptr);
    // The stage's flush after its new bytes, and the writing back's call of
    // the kind, the next of its name.
    auto flush = std::find_if(save.begin() + (write - save.data()), save.end(),
                              [](const save_call& s) { return s.does == act::flush; });
    const save_call* again = first_of(save, k.fails_again, file::stage);
    ASSERT_NE(flush, save.end());
    ASSERT_NE(again, nullptr);
    program_run program;
    prepare(program.work(), c);
    traced_run(
        program, c,
        {"-e", "trace=" + flush->name + "," + again->name, "-e",
         "inject=" + flush->name + ":error=ENOSPC:when=" + std::to_string(flush->ordinal), "-e",
         "inject=" + again->name + ":error=EIO:when=" + std::to_string(again->ordinal + 1)},
        c.typed.input);
    EXPECT_EQ(program.err, k.told);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.out, c.typed.failed_out);
    EXPECT_EQ(program.stage_bytes(), k.stage);
    EXPECT_EQ(read_file(program.work() / second_name), k.stage);
    const bool damaged_told = k.next != next_said::other;
    EXPECT_EQ(has_record(program.work() / "stage_1_1"), damaged_told);

    program.launch = launch_options{};
    program.run("x\n");
    EXPECT_EQ(program.status, 0);
    const std::vector<next_line> lines = next_run_lines(program.err);
    if (damaged_told) {
      ASSERT_EQ(lines.size(), 1u) << program.err;
      EXPECT_EQ(lines[0].what, k.next) << program.err;
    } else {
      EXPECT_EQ(program.err, "");
    }
    EXPECT_EQ(program.stage_bytes(), k.after);
    EXPECT_EQ(read_file(program.work() / second_name), k.after);
    EXPECT_FALSE(has_record(program.work() / "stage_1_1"));
    EXPECT_EQ(program.files(), "other_name stage_1_1");
  }
}

// A save that worked but could not remove the copy of the old stage it kept
// is told as saved, naming the copy, which the next run removes.
TEST_F(SaveFailure, ASaveThatLeavesItsCopyIsToldSavedNamingIt) {
  const save_case c = case_of("ReplacingALargeStage", "OwnHardLinked");
  const std::vector<save_call> save = save_calls(c);
  const save_call* removal = first_of(save, act::remove, file::copy);
  ASSERT_NE(removal, nullptr) << "the rewrite kept no copy";
  program_run program;
  prepare(program.work(), c);
  traced_run(program, c,
             {"-e", "trace=" + removal->name, "-e",
              "inject=" + removal->name + ":error=EIO:when=" + std::to_string(removal->ordinal)},
             c.typed.input);
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.out, c.typed.saved_out);
  const std::regex told(
      "stage_1_1 was saved; the copy (\\.stage_1_1\\.old-[a-z0-9]{6}) could not be "
      "removed: Input/output error\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(program.err, m, told)) << program.err;
  const std::string copy = m[1];
  EXPECT_EQ(program.files(), copy + " other_name stage_1_1");
  EXPECT_EQ(read_file(program.work() / copy), large_stage);
  EXPECT_EQ(program.stage_bytes(), six_lines);
  EXPECT_FALSE(has_record(program.work() / "stage_1_1"));

  program.launch = launch_options{};
  program.run("x\n");
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.files(), "other_name stage_1_1");
  EXPECT_EQ(program.stage_bytes(), six_lines);
}

// A new stage beside one reached through a link is named after the link's
// target: ".NAME.new-XXXXXX". Where that is 255 bytes, the most a name may
// have, the stage is replaced by a new file; one byte longer, no new file
// can have the name, and the stage is rewritten in place. Both are saved,
// and leave nothing.
TEST_F(SaveFailure, ATemporaryNameOfExactly255Bytes) {
  const std::size_t fits = 255 - std::string(".").size() - std::string(".new-XXXXXX").size();
  for (std::size_t length : {fits, fits + 1}) {
    SCOPED_TRACE("the stage's own name " + std::to_string(length) + " bytes long");
    program_run program;
    const std::string name(length, 's');
    fs::create_directory(program.work() / "sub");
    const fs::path target = program.work() / "sub" / name;
    write_file(target, long_stage);
    fs::create_symlink("sub/" + name, program.work() / "stage_1_1");
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    program.run(required_session);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(read_file(target), six_lines);
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    if (length == fits) {
      EXPECT_NE(after.st_ino, before.st_ino) << "not replaced by a new file";
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
    }
    EXPECT_FALSE(has_record(target));
    EXPECT_EQ(program.all_files(), (std::vector<std::string>{"stage_1_1", "sub", "sub/" + name}));
  }
}

// A rewrite through a copy killed as it cut the stage, in `program`'s
// directory: the stage torn, the record on it naming the copy. *before: the
// stage's identity before the save.
void leave_a_torn_rewrite(program_run& program, const save_case& c,
                          std::optional<identity>* before) {
  const std::vector<save_call> save = save_calls(c);
  const save_call* cut = first_of(save, act::cut, file::stage);
  ASSERT_NE(cut, nullptr);
  prepare(program.work(), c);
  *before = identity_of(program.work() / "stage_1_1");
  traced_run(program, c,
             {"-e", "trace=" + cut->name, "-e",
              "inject=" + cut->name + ":signal=SIGKILL:when=" + std::to_string(cut->ordinal)},
             c.typed.input);
  ASSERT_EQ(program.status, 128 + SIGKILL);
  ASSERT_EQ(found_in(c, program.stage_bytes()), found::torn);
  ASSERT_TRUE(has_record(program.work() / "stage_1_1"));
}

// The next run puts a torn rewrite back from its copy. Each read it makes
// is made to come back empty in turn, as a file cut short under it would,
// and each write, cut and flush of the stage it makes fails in turn: the
// run must then not say the old stage is back unless it is, nor lose the
// copy or the record while the stage is torn; a run after it, with
// nothing failing, puts the old stage back. Each write of the stage is
// also made to report bytes written that it never wrote (strace's retval=N
// skips the call): its first byte, which the torn stage and the old one
// share, and the write is then truly done by the calls after it; its first
// 40 bytes, where they differ; and all it was given. Only the stage read
// back tells the last two, which a length alone would pass.
TEST_F(SaveFailure, APutBackThatFailsOrReadsNothingIsFinishedByTheNextRun) {
  const save_case c = case_of("ReplacingALargeStage", "OwnHardLinked");
  // The calls of the put-back, from a trace of one.
  struct fault {
    save_call call;
    std::string injection;          // what strace does to it
    std::optional<bool> told_back;  // whether it must then be told put back, where that is known
  };
  std::vector<fault> faults;
  std::vector<save_call> calls;  // all of them on the stage or its copy
  {
    program_run program;
    std::optional<identity> before;
    leave_a_torn_rewrite(program, c, &before);
    traced_run(program, c, save_trace_options(), "x\n");
    ASSERT_EQ(program.stage_bytes(), large_stage) << program.err;
    for (const save_call& call : read_save_trace(program.scratch("trace"))) {
      if (call.on == file::stage || call.on == file::copy) calls.push_back(call);
      if (call.does == act::read && (call.on == file::stage || call.on == file::copy))
        faults.push_back({call, "retval=0", std::nullopt});
      if ((call.does == act::write || call.does == act::cut || call.does == act::flush) &&
          call.on == file::stage)
        faults.push_back({call, "error=EIO", std::nullopt});
      if (call.does == act::write && call.on == file::stage) {
        // The put-back writes the whole old stage in one call.
        const std::string all = std::to_string(c.typed.old_stage->size());
        faults.push_back({call, "retval=1", true});
        faults.push_back({call, "retval=40", false});
        faults.push_back({call, "retval=" + all, false});
      }
    }
  }
  ASSERT_FALSE(faults.empty());
  // Once the old stage is written, stored and read back, it is back: only a
  // failure after the last read (the flush of the record's removal) finds
  // it told put back; every one before leaves it for the next run.
  std::size_t read_back = 0;
  for (std::size_t i = 0; i < faults.size(); ++i)
    if (faults[i].call.does == act::read) read_back = i;
  int told_back = 0, kept_for_later = 0;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const fault& f = faults[i];
    const save_call& call = f.call;
    const std::string injection =
        call.name + ":" + f.injection + ":when=" + std::to_string(call.ordinal);
    SCOPED_TRACE(injection + " on " + call.line);
    program_run program;
    std::optional<identity> before;
    leave_a_torn_rewrite(program, c, &before);
    traced_run(program, c, {"-e", "trace=" + call.name, "-e", "inject=" + injection}, "x\n");
    expect_aimed_at(program, call, false);
    EXPECT_EQ(program.status, 0);
    const std::vector<next_line> lines = next_run_lines(program.err);
    const bool put_back = std::any_of(lines.begin(), lines.end(), [](const next_line& l) {
      return l.what == next_said::put_back;
    });
    const found now = found_in(c, program.stage_bytes());
    EXPECT_EQ(put_back, f.told_back ? *f.told_back : i > read_back) << program.err;
    if (put_back) {
      ++told_back;
      EXPECT_EQ(now, found::old_stage) << "told put back: " << program.err;
    } else {
      ++kept_for_later;
      // Not done: it says so, and all it needs to be done later stays.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const next_line& l) {
        return l.what == next_said::put_back_fails;
      })) << program.err;
      EXPECT_TRUE(has_record(program.work() / "stage_1_1")) << program.err;
      const std::vector<std::string> names = program.all_files();
      EXPECT_EQ(std::count_if(names.begin(), names.end(),
                              [](const std::string& n) { return beside_kind(n) == file::copy; }),
                1)
          << "the copy went: " << program.err;
    }
    const next_report r = run_next(program, c, writer::tester, before, true);
    EXPECT_EQ(r.after, found::old_stage);
  }
  std::cout << "put-back calls failed or made to read nothing: " << faults.size()
            << "; told put back " << told_back << ", left for the next run " << kept_for_later
            << "\n";
  EXPECT_GT(told_back, 0) << "no failure came after the put-back was read back";
  EXPECT_GT(kept_for_later, 0) << "no failure came before the put-back was read back";

  // The put-back killed at each of its calls: the next run finishes it and
  // tells truly what it found (run_next() holds each line against the
  // stage): the old stage put back where the kill left it torn; the old
  // stage as it is, put back or not yet changed, where the kill came once
  // it was whole and before its record went; nothing where the record had
  // gone.
  std::map<next_said, int> said;
  for (const save_call& call : calls) {
    const std::string injection =
        call.name + ":signal=SIGKILL:when=" + std::to_string(call.ordinal);
    SCOPED_TRACE(injection + " on " + call.line);
    program_run program;
    std::optional<identity> before;
    leave_a_torn_rewrite(program, c, &before);
    traced_run(program, c, {"-e", "trace=" + call.name, "-e", "inject=" + injection}, "x\n");
    EXPECT_EQ(program.status, 128 + SIGKILL) << program.err;
    expect_aimed_at(program, call, true);
    const next_report r = run_next(program, c, writer::tester, before, true);
    EXPECT_EQ(r.after, found::old_stage);
    for (const next_line& l : r.lines) ++said[l.what];
  }
  EXPECT_GT(said[next_said::put_back], 0) << "no kill fell before the put-back's write";
  EXPECT_GT(said[next_said::not_begun], 0)
      << "no kill fell between the put-back's write and its record's removal";
  std::cout << "put-back calls killed: " << calls.size() << "; then put back "
            << said[next_said::put_back] << ", found old " << said[next_said::not_begun] << "\n";
}

// -- A file size limit ------------------------------------------------------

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
    if (c.old_stage) {
      EXPECT_FALSE(has_record(program.work() / "stage_1_1"));
    }
  }
}

TEST(SaveLimits, FileSizeLimitWithTheSignalIgnored) {
  SKIP_UNLESS_POSIX();
  expect_limited_saves(true);
}

TEST(SaveLimits, FileSizeLimitWithTheSignalAtItsDefault) {
  SKIP_UNLESS_POSIX();
  expect_limited_saves(false);
}

}  // namespace
