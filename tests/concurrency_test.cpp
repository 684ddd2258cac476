// Several programs saving the same stage at once. Each is taken through its
// dialogue up to the last answer; then the last answers go to all of them
// at the same moment, so that their saves meet. Whatever the timing, the
// stage must come out as if the saves had been made one after another, in
// some order, and no temporary may be left. A reader that looks at the
// stage while it is being replaced must always find a whole one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/live_program.h"
#include "tests/support/program_run.h"
#include "tests/support/save_lock.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;

// One program's part in a round.
struct saver {
  const char* name;
  std::string answers;      // the menu choice and every answer but the last
  std::string before_last;  // its standard output until it asks the last answer
  std::string last;         // the last answer
  std::string after_last;   // the rest of its standard output
  bool replaces;            // 'r' replaces the stage; 'o' adds to it, or makes it
  std::string text;         // the whole new stage, or the addition
};

const std::string other_stage =
    "# orvane\n# stage 1-1\n\nspeed: 60\ntrack: flat:2700\nobstacles: all, 80-90, 15\n";

const std::string required_before = start + adding_header + speed_prompt + speed_done +
                                    track_prompt + track_done + length_prompt + length_done +
                                    obstacle_prompt + obstacle_done + trail_prompt + trail_done +
                                    pass_prompt + pass_done + generator_prompt;
const std::string required_after = generator_done + level_complete + start;
const std::string bonuses_before = start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                                   bonus_start_done + bonus_appear_prompt;
const std::string bonuses_after = bonus_appear_done + start;
const std::string zone_before =
    start + bonus_prompt + zone_prompt + zone_kind_prompt + zone_kind_done + zone_start_prompt;
const std::string zone_after = zone_start_done + unfinished + start;

const saver six_line_stage{"r 100 i 1500 1 20 30 4",
                           "r\n100\ni\n1500\n1\n20\n30\n",
                           required_before,
                           "4\n",
                           required_after,
                           true,
                           six_lines};
const saver flat_stage{"r 60 f 2700 6 80 90 15",
                       "r\n60\nf\n2700\n6\n80\n90\n",
                       required_before,
                       "15\n",
                       required_after,
                       true,
                       other_stage};
const saver shields{"o y s 20 30",
                    "o\ny\ns\n20\n",
                    bonuses_before,
                    "30\n",
                    bonuses_after,
                    false,
                    "\nbonuses: shields, 20-30, 1-1\n"};
const saver all_bonuses{"o y b 50 60",
                        "o\ny\nb\n50\n",
                        bonuses_before,
                        "60\n",
                        bonuses_after,
                        false,
                        "\nbonuses: all, 50-60, 1-1\n"};
const saver nebula{"o n y 2 700", "o\nn\ny\n2\n", zone_before,         "700\n",
                   zone_after,    false,          "zones: nebula@ 700"};

// A stage none of the savers writes.
const std::string old_stage =
    "# orvane\n# stage 1-1\n\nspeed: 130\ntrack: out:500\nobstacles: spiikes, 40-50, 9\n";

// Each order of the saves, as the savers' indexes, by the stage it leaves
// from `old` (nothing: no file).
std::map<std::string, std::vector<std::vector<std::size_t>>> serial_results(
    const std::optional<std::string>& old, const std::vector<const saver*>& savers) {
  std::vector<std::size_t> order(savers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::map<std::string, std::vector<std::vector<std::size_t>>> results;
  do {
    std::optional<std::string> stage = old;
    for (std::size_t i : order) {
      const saver& s = *savers[i];
      stage = s.replaces ? s.text : stage.value_or("") + s.text;
    }
    results[*stage].push_back(order);
  } while (std::next_permutation(order.begin(), order.end()));
  return results;
}

std::string names_of(const std::vector<const saver*>& savers,
                     const std::vector<std::size_t>& order) {
  std::string names;
  for (std::size_t i : order)
    names += std::string(names.empty() ? "" : ", then ") + savers[i]->name;
  return names;
}

// What a replacing save says where another save came before it in the
// dialogue's time: it replaced that change.
const std::string replaced_a_change =
    "stage_1_1 had been changed by another program since this dialogue began; that change was "
    "replaced\n";

// When a save ran, as its trace shows it: from its first open of the stage
// after the last answer was read to its last flush, in seconds.
struct save_span {
  double begin = 0;
  double end = 0;
};

// The span of the last save in a trace made with -ttt of read, openat and
// fsync; none where the trace shows no save after the last input.
std::optional<save_span> span_in(const std::filesystem::path& trace) {
  std::ifstream in(trace);
  std::optional<save_span> span;
  for (std::string line; std::getline(in, line);) {
    int pid = 0;
    double at = 0;
    if (std::sscanf(line.c_str(), "%d %lf", &pid, &at) != 2) continue;
    const std::string::size_type result = line.rfind(" = ");
    const bool input = line.find(" read(0, ") != std::string::npos && result != std::string::npos &&
                       std::atoi(line.c_str() + result + 3) > 0;
    const bool opens_stage = line.find("openat(AT_FDCWD, \"stage_1_1\"") != std::string::npos;
    const bool flushes = line.find(" fsync(") != std::string::npos;
    if (input) span.reset();
    if (opens_stage && !span) span = save_span{at, at};
    if (flushes && span) span->end = at;
  }
  return span;
}

struct round_counts {
  int rounds = 0;
  int overlapped = 0;  // rounds in which two saves were seen to run at once
  int held = 0;        // rounds that began with every save waiting for the test's lock
  std::set<std::string> orders;
};

// One round: the savers over `old`, their last answers released together,
// in the savers' order or, with `reversed`, the other way round. With
// `hold_lock` the test holds the stage's lock until every save is blocked
// waiting for it, so that all of them go for it at the same moment however
// fast the file system is. Otherwise each program runs under strace, whose
// times show whether two saves ran at once.
void run_round(const std::optional<std::string>& old, const std::vector<const saver*>& savers,
               bool hold_lock, bool reversed, round_counts& counts) {
  program_run dir;
  if (old) dir.write_stage(*old);
  std::vector<std::unique_ptr<live_program>> programs;
  std::vector<std::filesystem::path> traces;
  for (std::size_t i = 0; i < savers.size(); ++i) {
    launch_options how;
    if (!hold_lock) {
      traces.push_back(dir.scratch("trace_" + std::to_string(i)));
      how.wrapper = under_strace(traces.back(), {"-qq", "-ttt", "-e", "trace=read,openat,fsync"});
    }
    programs.push_back(std::make_unique<live_program>(dir.work(), how));
    ASSERT_TRUE(programs.back()->started());
    ASSERT_TRUE(programs.back()->send(savers[i]->answers));
  }
  for (std::size_t i = 0; i < savers.size(); ++i)
    ASSERT_TRUE(programs[i]->wait_for(savers[i]->before_last)) << savers[i]->name;
  std::vector<std::string> lasts;
  lasts.reserve(savers.size());
  for (const saver* s : savers) lasts.push_back(s->last + "x\n");
  std::optional<save_lock> lock;
  if (hold_lock) {
    lock.emplace(dir.work());
    ASSERT_TRUE(lock->held());
  }
  std::vector<std::size_t> sending(savers.size());
  for (std::size_t i = 0; i < sending.size(); ++i)
    sending[i] = reversed ? sending.size() - 1 - i : i;
  for (std::size_t i : sending) ASSERT_TRUE(programs[i]->send(lasts[i]));
  for (std::size_t i : sending) programs[i]->close_input();

  bool overlapped = false;
  if (hold_lock) {
    // Until each program waits for the lock, or has ended without it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<bool> waiting(programs.size(), false);
    for (bool looking = true; looking && std::chrono::steady_clock::now() < deadline;) {
      looking = false;
      for (std::size_t i = 0; i < programs.size(); ++i) {
        if (waiting[i] || programs[i]->ended()) continue;
        waiting[i] = waits_for_save_lock(*programs[i]);
        looking = looking || !waiting[i];
      }
      if (looking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), false), 0)
        << "not every save waited for the lock";
    EXPECT_EQ(dir.stage(), old) << "a save went ahead while another held the lock";
    overlapped = std::count(waiting.begin(), waiting.end(), true) > 1;
    lock->release();
    ++counts.held;
  }

  std::vector<bool> told_replaced(savers.size(), false);
  for (std::size_t i = 0; i < savers.size(); ++i) {
    SCOPED_TRACE(savers[i]->name);
    int status = programs[i]->wait_end(std::chrono::seconds(15));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A save that waited a while for the test's lock says so; a
    // replacement that came after another save says it replaced it.
    std::string err = programs[i]->err;
    const std::string waited = hold_lock ? waiting_line(getpid()) : "";
    if (hold_lock && err.compare(0, waited.size(), waited) == 0) err.erase(0, waited.size());
    told_replaced[i] = savers[i]->replaces && err == replaced_a_change;
    EXPECT_TRUE(err.empty() || told_replaced[i]) << programs[i]->err;
    EXPECT_EQ(programs[i]->out, savers[i]->before_last + savers[i]->after_last);
  }
  if (!hold_lock) {
    std::vector<save_span> spans;
    for (const std::filesystem::path& trace : traces) {
      std::optional<save_span> span = span_in(trace);
      EXPECT_TRUE(span.has_value()) << "no save in " << trace;
      if (span) spans.push_back(*span);
    }
    for (std::size_t a = 0; a < spans.size(); ++a)
      for (std::size_t b = a + 1; b < spans.size(); ++b)
        overlapped = overlapped || (spans[a].begin < spans[b].end && spans[b].begin < spans[a].end);
  }
  const auto results = serial_results(old, savers);
  std::optional<std::string> stage = dir.stage();
  ASSERT_TRUE(stage.has_value()) << "no stage_1_1 after the saves";
  auto found = results.find(*stage);
  if (found == results.end()) {
    std::string allowed;
    for (const auto& [text, orders] : results)
      allowed += names_of(savers, orders.front()) + ":\n" + text + "\n--\n";
    ADD_FAILURE() << "the stage is no order of the saves:\n" << *stage << "\nallowed:\n" << allowed;
  } else {
    // An order that gives this stage, in which no replacement said it
    // replaced another save's change where none came before it, and every
    // replacement after an addition said so. Replacements share their
    // turn, each putting a whole new file in the stage's place: one that
    // ran at the very moment of another's may not have seen it come, and
    // says nothing. An addition has its turn alone, so a replacement after
    // it always finds the stage changed since its dialogue began: one that
    // says nothing there lost the addition.
    const std::vector<std::size_t>* order = nullptr;
    for (const std::vector<std::size_t>& one : found->second) {
      bool agrees = true;
      bool after_an_addition = false;
      for (std::size_t at = 0; at < one.size(); ++at) {
        const std::size_t i = one[at];
        agrees = agrees && (!told_replaced[i] || at > 0) &&
                 (!savers[i]->replaces || !after_an_addition || told_replaced[i]);
        after_an_addition = after_an_addition || !savers[i]->replaces;
      }
      if (agrees) order = &one;
    }
    EXPECT_NE(order, nullptr) << "what the replacements told fits no order that gives the stage";
    if (order != nullptr) counts.orders.insert(names_of(savers, *order));
  }
  EXPECT_EQ(dir.files(), "stage_1_1") << "a temporary was left";
  ++counts.rounds;
  if (overlapped) ++counts.overlapped;
}

// Runs `rounds` rounds of the savers over an old stage, then as many with
// no stage file, the last answers sent in one order and then the other.
// Over a stage, every third round holds the stage's lock first where the
// system shows who waits for it. The rounds must have tested something:
// in some of them two saves ran at once, and the saves came out in more
// than one order.
void run_rounds(const std::vector<const saver*>& savers, int rounds) {
  const bool can_hold = lock_waits_visible();
  if (!strace_works()) GTEST_SKIP() << "needs strace to see whether two saves ran at once";
  for (bool had_stage : {true, false}) {
    SCOPED_TRACE(had_stage ? "over an existing stage" : "with no stage file");
    round_counts counts;
    std::optional<std::string> old;
    if (had_stage) old = old_stage;
    for (int i = 0; i < rounds && !testing::Test::HasFailure(); ++i)
      run_round(old, savers, had_stage && can_hold && i % 3 == 2, i % 2 == 1, counts);
    const std::string label = had_stage ? "over_stage" : "over_none";
    testing::Test::RecordProperty(label + "_rounds", counts.rounds);
    testing::Test::RecordProperty(label + "_overlapped", counts.overlapped);
    testing::Test::RecordProperty(label + "_held", counts.held);
    testing::Test::RecordProperty(label + "_orders_seen", static_cast<int>(counts.orders.size()));
    std::printf("%s: %d rounds, %d with saves at once (%d held on the lock), %zu orders\n",
                label.c_str(), counts.rounds, counts.overlapped, counts.held, counts.orders.size());
    if (testing::Test::HasFailure()) return;
    EXPECT_GT(counts.overlapped, 0) << "no two saves ran at once: the rounds tested nothing";
    if (had_stage && can_hold) {
      EXPECT_EQ(counts.held, rounds / 3);
    }
    EXPECT_GT(counts.orders.size(), 1u) << "the saves always came out in the same order";
  }
}

constexpr int rounds_per_case = 30;

TEST(Concurrency, TwoNewStagesAtOnce) {
  run_rounds({&six_line_stage, &flat_stage}, rounds_per_case);
}

TEST(Concurrency, NewStageAndBonusesAtOnce) {
  run_rounds({&six_line_stage, &shields}, rounds_per_case);
}

TEST(Concurrency, NewStageAndZoneAtOnce) { run_rounds({&flat_stage, &nebula}, rounds_per_case); }

TEST(Concurrency, TwoAdditionsAtOnce) { run_rounds({&shields, &nebula}, rounds_per_case); }

TEST(Concurrency, TwoBonusLinesAtOnce) { run_rounds({&shields, &all_bonuses}, rounds_per_case); }

TEST(Concurrency, ThreeProgramsAtOnce) {
  run_rounds({&six_line_stage, &all_bonuses, &nebula}, rounds_per_case);
}

// An addition waits for a reader's read lock on the stage; meanwhile
// another program renames a new stage into its place. Once the reader lets
// go, the addition goes to the new stage, not to the old file it waited on.
TEST(Concurrency, AnAdditionThatWaitedGoesToTheStageThatTookItsPlace) {
  if (!lock_waits_visible()) GTEST_SKIP() << "needs /proc/locks to see the save wait";
  for (const saver* s : {&shields, &nebula}) {
    SCOPED_TRACE(s->name);
    program_run dir;
    dir.write_stage(old_stage);
    const std::filesystem::path stage = dir.work() / "stage_1_1";
    const int reader = open(stage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(reader, F_SETLK, &lock), 0) << std::strerror(errno);
    live_program program(dir.work());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.send(s->answers));
    ASSERT_TRUE(program.wait_for(s->before_last));
    ASSERT_TRUE(program.send(s->last + "x\n"));
    program.close_input();
    bool waiting = false;
    for (int tries = 0; tries < 500 && !(waiting = waits_for_save_lock(program)); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waiting) << "the addition never waited for the reader";
    const std::filesystem::path made = dir.work() / "made_elsewhere";
    write_file(made, other_stage);
    std::filesystem::rename(made, stage);
    close(reader);
    const int status = program.wait_end(std::chrono::seconds(15));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(program.err, waiting_line(getpid()));
    EXPECT_EQ(dir.stage(), other_stage + s->text);
    EXPECT_EQ(dir.files(), "stage_1_1");
  }
}

// One program replaces the stage over and over, between two different
// stages, while the test reads it as fast as it can. Replaced by rename, a
// read finds the one stage or the other, whole. Rewritten in place (the
// stage has another name), a read may also find the new stage's bytes over
// the start of the old one, for the instant between the write and the cut
// that follows it, and while that one write is still under way (the system
// does not make a read wait for a write to a file): those are counted and
// shown, and nothing else may be found.
TEST(Concurrency, AReaderAlwaysFindsAWholeStage) {
  constexpr int saves = 200;
  struct reader_case {
    const char* name;
    bool second_name;
  } cases[] = {{"replaced by rename", false}, {"rewritten in place", true}};
  for (const reader_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run dir;
    dir.write_stage(other_stage);
    if (c.second_name)
      std::filesystem::create_hard_link(dir.work() / "stage_1_1", dir.work() / "other_name");
    live_program program(dir.work());
    ASSERT_TRUE(program.started());

    std::atomic<bool> stop{false};
    int reads = 0, six_line_reads = 0, other_reads = 0, mixed_reads = 0, bad_reads = 0;
    std::vector<std::string> bad;  // the first few reads that found no whole stage
    // Whether `text` is the stage `top` being written over `under` from the
    // start: its first bytes, up to any point, then the rest of `under`.
    auto written_over = [](const std::string& text, const std::string& top,
                           const std::string& under) {
      for (std::size_t k = 0; k <= top.size(); ++k)
        if (text == top.substr(0, k) + (k < under.size() ? under.substr(k) : "")) return true;
      return false;
    };
    std::thread reader([&] {
      const std::string path = (dir.work() / "stage_1_1").string();
      while (!stop.load()) {
        std::string text;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          text = std::string("cannot open: ") + std::strerror(errno);
        } else {
          char buffer[4096];
          ssize_t n = 0;
          while ((n = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
          close(fd);
        }
        ++reads;
        if (text == six_lines) {
          ++six_line_reads;
        } else if (text == other_stage) {
          ++other_reads;
        } else if (c.second_name && (written_over(text, six_lines, other_stage) ||
                                     written_over(text, other_stage, six_lines))) {
          ++mixed_reads;
        } else if (++bad_reads <= 5) {
          bad.push_back(text);
        }
      }
    });

    std::string input, shown = start;
    for (int i = 0; i < saves; ++i) {
      const saver& s = i % 2 == 0 ? six_line_stage : flat_stage;
      input += s.answers + s.last;
      shown += s.before_last.substr(start.size()) + s.after_last;
    }
    bool sent = program.send(input + "x\n");
    program.close_input();
    int status = program.wait_end(std::chrono::seconds(60));
    stop = true;
    reader.join();

    ASSERT_TRUE(sent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.out, shown);
    EXPECT_EQ(dir.stage(), other_stage) << "the last save is the flat stage";
    EXPECT_EQ(dir.files(), c.second_name ? "other_name stage_1_1" : "stage_1_1");
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
    for (const std::string& text : bad) ADD_FAILURE() << "a read found:\n" << text << "\n--";
    // Both stages were seen, so the reads really ran alongside the saves.
    EXPECT_GT(six_line_reads, 0);
    EXPECT_GT(other_reads, 0);
    std::printf(
        "%s: %d saves, %d reads: %d found one stage, %d the other, %d one being "
        "written over the other\n",
        c.name, saves, reads, six_line_reads, other_reads, mixed_reads);
  }
}

}  // namespace
