// A power cut on real file systems. The program runs in an ext4, xfs or
// btrfs image mounted through a loop device and is killed at each system
// call of a save in turn. At that instant the image file is copied, before
// anything flushes the mounted file system: what the kernel still holds in
// memory is what a power cut loses. The copy is then mounted, which replays
// its journal as the next boot would, and the program is run once in it by
// another writer where the case has one, then by the saver, as they would
// after the boot: they finish what a save cut short left. What the cut
// left must be the old stage or the new one, or a torn stage with its
// record on it; after the next runs the stage must be the old one or the
// new one, byte for byte, with no record and nothing beside it, its owner,
// group, mode, links and access list as they were, and the new one
// wherever the save had been told done. The cases (save_cases.h) are a
// replace by rename, a new stage, rewrites in place with their record
// (a second name; a member's save of a colleague's stage; an ACL-only
// writer's), a rewrite of a large stage through its copy, and additions
// with their record, by the test's user in its own directory and by each
// kind of writer in a sticky team directory. Each run prints its figures.
// The kernel may flush of its own accord while the image is copied, as it
// may before a real power cut: that only makes the cut come later.
// Root only, where loop devices and the file systems' tools are at hand;
// elsewhere the tests are skipped, saying why.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/save_cases.h"
#include "tests/support/save_trace.h"
#include "tests/support/strace_reader.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

struct file_system {
  const char* name;          // as mkfs.NAME and mount know it
  const char* size;          // of the image: about the least its mkfs accepts
  const char* mkfs_options;  // 4 KiB blocks on ext4, as on a disk of any size
  // The images of a test are copies of one, with one identity: xfs mounts
  // a second of them only when told not to mind.
  const char* mount_options;
};

const file_system file_systems[] = {
    {"ext4", "32M", "-q -F -T default", ""},
    {"xfs", "300M", "-q -f", "nouuid"},
    {"btrfs", "128M", "-q -f", ""},
};

// The sessions and places cut, each by name (save_cases.h).
std::vector<save_case> power_cut_cases() {
  const std::pair<const char*, const char*> names[] = {
      {"Replacing", "Own"},
      {"Creating", "Own"},
      {"Replacing", "OwnHardLinked"},
      {"ReplacingALargeStage", "OwnHardLinked"},
      {"AddingBonuses", "Own"},
      {"Replacing", "StickyOwner"},
      {"Replacing", "StickyMember"},
      {"ReplacingALargeStage", "StickyMember"},
      {"Replacing", "StickyAclOnly"},
      {"EditingTheSpeed", "StickyMember"},
      {"AddingBonuses", "StickyNoAccount"},
  };
  std::vector<save_case> cases;
  for (const auto& n : names) cases.push_back(case_of(n.first, n.second));
  return cases;
}

void PrintTo(const file_system& f, std::ostream* out) { *out << f.name; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command with its output in `log`; its exit status, and what
// it wrote in `output`.
int shell(const std::string& command, const fs::path& log, std::string* output = nullptr) {
  int raw = std::system(("{ " + command + "; } > " + quoted(log) + " 2>&1").c_str());
  if (output) *output = read_file(log);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// An image mounted through a loop device of its own for as long as this
// lives, or a device given (a path under /dev). The loop device goes when
// the image is unmounted.
class mounted_image {
 public:
  mounted_image(const fs::path& image, const fs::path& at, const std::string& options,
                const fs::path& log)
      : at_(at), log_(log) {
    const bool device = image.string().rfind("/dev/", 0) == 0;
    std::string all =
        std::string(device ? "" : "loop") + (options.empty() || device ? "" : ",") + options;
    mounted_ =
        shell("mount " + (all.empty() ? "" : "-o " + all + " ") + quoted(image) + " " + quoted(at),
              log, &error_) == 0;
  }
  ~mounted_image() { unmount(); }
  mounted_image(const mounted_image&) = delete;
  mounted_image& operator=(const mounted_image&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // A file system still busy is detached all the same, and goes once free.
  void unmount() {
    if (!mounted_) return;
    mounted_ = false;
    std::string output;
    if (shell("umount " + quoted(at_), log_, &output) == 0) return;
    ADD_FAILURE() << "umount " << at_ << ": " << output;
    shell("umount -l " + quoted(at_), log_);
  }

 private:
  fs::path at_, log_;
  bool mounted_ = false;
  std::string error_;
};

// What the cuts found, over one case.
struct tally {
  int cuts = 0, runs = 0, torn_by_the_cut = 0;
  std::map<found, int> after;          // the stage after the next runs
  std::map<next_said, int> next_told;  // what the next runs said
  std::string calls;                   // each point, in order: "rename#1 old"
};

class PowerCut : public testing::TestWithParam<std::tuple<file_system, save_case>> {
 protected:
  const file_system& system() const { return std::get<0>(GetParam()); }
  const save_case& session() const { return std::get<1>(GetParam()); }

  // The image with the stage as the session finds it, made once, unmounted
  // cleanly, so that everything in it is on the image.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount file system images on loop devices";
    const save_case& c = session();
    for (writer w : {c.where.saver, c.where.other.value_or(c.where.saver)})
      if (std::optional<std::string> why = missing_for(w)) GTEST_SKIP() << *why;
    std::string output;
    fs::path log = base_.scratch("log");
    if (shell("losetup -f", log, &output) != 0)
      GTEST_SKIP() << "no loop device can be set up here: " << output;
    std::string mkfs = std::string("mkfs.") + system().name;
    if (shell("command -v " + mkfs, log) != 0) GTEST_SKIP() << mkfs << " is not installed";
    SKIP_UNLESS_STRACE();
    ASSERT_EQ(shell("truncate -s " + std::string(system().size) + " " + quoted(image()) + " && " +
                        mkfs + " " + system().mkfs_options + " " + quoted(image()),
                    log, &output),
              0)
        << output;
    mounted_image base(image(), base_.work(), system().mount_options, log);
    if (!base.mounted())
      GTEST_SKIP() << "cannot mount a " << system().name << " image: " << base.error();
    prepare(base_.work(), c);
    before_ = identity_of(base_.work() / stage_path(c));
    base.unmount();
  }

  fs::path image() const { return base_.scratch("base.img"); }

  // Runs the session in a fresh copy of the image, under strace's `options`,
  // and cuts the power when the program has ended, killed or not: copies
  // the image at once and mounts the copy, where the next runs are made;
  // what the cut and they left is then checked. `told`: the save had been
  // told done. The trace's calls, and what the stage was after the next
  // runs.
  std::pair<std::vector<save_call>, found> cut(const std::vector<std::string>& options,
                                               const std::string& point, bool told,
                                               int want_status) {
    SCOPED_TRACE(point);
    const save_case& c = session();
    program_run run;
    fs::path disk = run.scratch("disk.img"), copy = run.scratch("copy.img"),
             log = run.scratch("log"), trace = run.scratch("trace");
    std::string output;
    EXPECT_EQ(shell("cp --sparse=always " + quoted(image()) + " " + quoted(disk), log, &output), 0)
        << output;
    {
      mounted_image mounted(disk, run.work(), system().mount_options, log);
      if (!mounted.mounted()) {
        ADD_FAILURE() << "mount: " << mounted.error();
        return {};
      }
      run.launch.wrapper = under_strace(trace, options);
      for (const std::string& word : run_as(person_of(c.where.saver)))
        run.launch.wrapper.push_back(word);
      run.run(c.typed.input);
      // The power cut: nothing has flushed the file system since the program ended.
      EXPECT_EQ(shell("cp --sparse=always " + quoted(disk) + " " + quoted(copy), log, &output), 0)
          << output;
    }
    ++tally_.runs;
    EXPECT_EQ(run.status, want_status) << run.err;
    if (want_status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, c.typed.saved_out);
    }

    mounted_image after(copy, run.work(), system().mount_options, log);
    if (!after.mounted()) {
      ADD_FAILURE() << "the copy does not mount after the cut: " << after.error();
      return {};
    }
    const found left = expect_left_by_a_cut(run.work(), c, state_of(run.work(), c), before_);
    // The next boot's first runs of the program there, only to exit.
    std::vector<writer> next = {c.where.saver};
    if (c.where.other) next.insert(next.begin(), *c.where.other);
    found now = found::torn;
    for (std::size_t i = 0; i < next.size(); ++i) {
      const next_report r = run_next(run, c, next[i], before_, i + 1 == next.size());
      ++tally_.runs;
      for (const next_line& l : r.lines) ++tally_.next_told[l.what];
      now = r.after;
    }
    ++tally_.cuts;
    ++tally_.after[now];
    tally_.torn_by_the_cut += left == found::torn;
    tally_.calls += (tally_.calls.empty() ? "" : " ") + point + " " +
                    (left == found::torn ? "torn-" : "") + name_of(now);
    if (told) {
      EXPECT_EQ(now, found::new_stage) << "the save had been told done";
    }
    return {read_save_trace(trace, stage_path(c)), now};
  }

  void TearDown() override {
    if (tally_.cuts == 0) return;
    auto n = [this](found f) { return tally_.after.count(f) ? tally_.after.at(f) : 0; };
    std::ostringstream row;
    row << "| " << system().name << " | " << session().typed.name << " | " << session().where.name
        << " | " << person_of(session().where.saver).role << " | " << tally_.cuts << " | "
        << tally_.runs << " | " << n(found::old_stage) << " | " << n(found::new_stage) << " | "
        << n(found::torn) << " | " << tally_.torn_by_the_cut << " |";
    for (next_said s : {next_said::put_back, next_said::cut_back, next_said::kept,
                        next_said::not_begun, next_said::leftover})
      if (tally_.next_told.count(s)) row << " " << name_of(s) << " " << tally_.next_told.at(s);
    std::cout << "power cuts " << row.str() << "\n  " << tally_.calls << "\n";
    RecordProperty("figures", row.str());
  }

  program_run base_;  // its scratch holds the images, its working directory the mount
  std::optional<identity> before_;
  tally tally_;
};

TEST_P(PowerCut, AtEachCallOfTheSave) {
  // The whole session, cut when it has ended, shows where its save is.
  const std::vector<save_call> calls = cut(save_trace_options(), "exit", true, 0).first;
  const save_span save = find_save(calls);
  ASSERT_LT(save.begin, save.end) << "no save found in the trace";
  ASSERT_LT(save.end, calls.size());
  // Each call of the save, and the output after it, once the save is told.
  for (std::size_t i = save.begin; i <= save.end; ++i) {
    const trace_line& at = calls[i];
    const std::string point = at.name + "#" + std::to_string(at.ordinal);
    const std::vector<save_call> killed =
        cut({"-e", "trace=" + at.name, "-e",
             "inject=" + at.name + ":signal=SIGKILL:when=" + std::to_string(at.ordinal)},
            point, i == save.end, 128 + SIGKILL)
            .first;
    ASSERT_FALSE(killed.empty()) << point;
    EXPECT_EQ(killed.back().ordinal, at.ordinal) << point << ": killed at some other call";
  }
}

// A loop device the image is attached to for as long as this lives.
class loop_device {
 public:
  loop_device(const fs::path& image, const fs::path& log) : log_(log) {
    if (shell("losetup -f --show " + quoted(image), log, &path_) != 0) path_.clear();
    while (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  ~loop_device() {
    if (!path_.empty()) shell("losetup -d " + path_, log_);
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  const std::string& path() const { return path_; }

 private:
  fs::path log_;
  std::string path_;
};

// A rewrite through a copy killed as it cut the stage leaves it torn, with
// its record naming the copy. After a reboot the file system may be found
// on another device: a loop device, a removable disk or a disk found in
// another order, and every btrfs mount, get their numbers anew. The next run
// must put the old stage back from its copy all the same. Here the image is
// mounted from one loop device for the save, and from another, the first
// still attached, for the next run.
class MovedFileSystem : public testing::TestWithParam<file_system> {};

TEST_P(MovedFileSystem, ATornRewriteIsPutBackFromItsCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount file system images on loop devices";
  const file_system& system = GetParam();
  program_run run;
  const fs::path log = run.scratch("log"), image = run.scratch("disk.img"),
                 trace = run.scratch("trace");
  std::string output;
  const std::string mkfs = std::string("mkfs.") + system.name;
  if (shell("command -v " + mkfs, log) != 0) GTEST_SKIP() << mkfs << " is not installed";
  SKIP_UNLESS_STRACE();
  ASSERT_EQ(shell("truncate -s " + std::string(system.size) + " " + quoted(image) + " && " + mkfs +
                      " " + system.mkfs_options + " " + quoted(image),
                  log, &output),
            0)
      << output;
  const save_case c = case_of("ReplacingALargeStage", "OwnHardLinked");
  loop_device first(image, log);
  if (first.path().empty()) GTEST_SKIP() << "no loop device can be set up here";
  std::optional<identity> before;
  {
    mounted_image mounted(first.path(), run.work(), system.mount_options, log);
    if (!mounted.mounted()) GTEST_SKIP() << "cannot mount: " << mounted.error();
    prepare(run.work(), c);
    before = identity_of(run.work() / "stage_1_1");
    // The save's first cut of the stage, from a trace of the whole session.
    run.launch.wrapper = under_strace(trace, save_trace_options());
    run.run(c.typed.input);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<save_call> calls = read_save_trace(trace);
    auto cut = std::find_if(calls.begin(), calls.end(), [](const save_call& call) {
      return call.does == act::cut && call.on == file::stage;
    });
    ASSERT_NE(cut, calls.end());
    write_file(run.work() / "stage_1_1", large_stage);
    run.launch.wrapper = under_strace(
        trace, {"-e", "trace=" + cut->name, "-e",
                "inject=" + cut->name + ":signal=SIGKILL:when=" + std::to_string(cut->ordinal)});
    run.run(c.typed.input);
    ASSERT_EQ(run.status, 128 + SIGKILL);
    ASSERT_EQ(found_in(c, run.stage_bytes()), found::torn);
    ASSERT_TRUE(has_record(run.work() / "stage_1_1"));
  }
  loop_device second(image, log);
  ASSERT_FALSE(second.path().empty());
  ASSERT_NE(second.path(), first.path());
  mounted_image again(second.path(), run.work(), system.mount_options, log);
  ASSERT_TRUE(again.mounted()) << again.error();
  const next_report r = run_next(run, c, writer::tester, before, true);
  ASSERT_EQ(r.lines.size(), 1u) << run.err;
  EXPECT_EQ(r.lines[0].what, next_said::put_back) << run.err;
  EXPECT_EQ(r.after, found::old_stage);
}

INSTANTIATE_TEST_SUITE_P(Images, MovedFileSystem, testing::ValuesIn(file_systems),
                         [](const testing::TestParamInfo<file_system>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Images, PowerCut,
                         testing::Combine(testing::ValuesIn(file_systems),
                                          testing::ValuesIn(power_cut_cases())),
                         [](const testing::TestParamInfo<PowerCut::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
