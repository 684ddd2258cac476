// A power cut on real file systems. The program runs in an ext4, xfs or
// btrfs image mounted through a loop device and is killed at each system
// call of a save in turn. At that instant the image file is copied, before
// anything flushes the mounted file system: what the kernel still holds in
// memory is what a power cut loses. The copy is then mounted, which replays
// its journal as the next boot would, and the program is run once in it, as
// it would be after the boot: it finishes what a save cut short left. The
// stage must then be the old one or the new one, byte for byte, and the new
// one once the save has ended, with nothing beside it. A rewrite in place
// may leave a torn stage when the power goes in its middle; the next run
// puts the old stage back from the copy it kept. What the cut left torn and
// what the next run put back are counted and shown. Each run prints its
// table.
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
#include <sstream>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"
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

using scenario = save_scenario;

// Replacing by rename and rewriting in place (a stage with two names, and a
// member's save of a colleague's stage), making a stage and adding to one.
const std::vector<scenario> scenarios =
    save_scenarios_named({"ReplacingAStage", "CreatingAStage", "ReplacingAHardLinkedStage",
                          "ReplacingAColleaguesStage", "AddingBonuses"});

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
// lives. The loop device goes when the image is unmounted.
class mounted_image {
 public:
  mounted_image(const fs::path& image, const fs::path& at, const std::string& options,
                const fs::path& log)
      : at_(at), log_(log) {
    std::string all = "loop" + (options.empty() ? "" : "," + options);
    mounted_ = shell("mount -o " + all + " " + quoted(image) + " " + quoted(at), log, &error_) == 0;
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

// The calls of a rewrite in place in the save [begin, end): its first
// change of the stage, and its last flush of it; 0 when the save changes
// the stage's file in no way.
struct rewrite_span {
  std::size_t begin = 0, end = 0;
};

rewrite_span find_rewrite(const std::vector<save_call>& calls, const save_span& save) {
  rewrite_span r;
  for (std::size_t i = save.begin; i < save.end; ++i) {
    if (calls[i].on != file::stage) continue;
    bool change = calls[i].does == act::write || calls[i].does == act::cut;
    if (change && r.begin == 0) r.begin = i;
    if (calls[i].does == act::flush && r.begin != 0) r.end = i;
  }
  return r;
}

// What the power cut and the next run left.
enum class found { old_stage, new_stage, torn };

struct tally {
  int cuts = 0, old_stage = 0, new_stage = 0, torn = 0;
  int torn_by_the_cut = 0, recovered = 0;  // before the next run; put back by it
  std::string calls;                       // each point, in order: "rename#1 old"
};

class PowerCut : public testing::TestWithParam<std::tuple<file_system, scenario>> {
 protected:
  const file_system& system() const { return std::get<0>(GetParam()); }
  const scenario& session() const { return std::get<1>(GetParam()); }

  // The image with the stage as the session finds it, made once, unmounted
  // cleanly, so that everything in it is on the image.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount file system images on loop devices";
    std::string output;
    fs::path log = base_.scratch("log");
    if (shell("losetup -f", log, &output) != 0)
      GTEST_SKIP() << "no loop device can be set up here: " << output;
    std::string mkfs = std::string("mkfs.") + system().name;
    if (shell("command -v " + mkfs, log) != 0) GTEST_SKIP() << mkfs << " is not installed";
    if (!saver_of(session()).empty()) SKIP_UNLESS_SETPRIV();
    SKIP_UNLESS_STRACE();
    ASSERT_EQ(shell("truncate -s " + std::string(system().size) + " " + quoted(image()) + " && " +
                        mkfs + " " + system().mkfs_options + " " + quoted(image()),
                    log, &output),
              0)
        << output;
    mounted_image base(image(), base_.work(), system().mount_options, log);
    if (!base.mounted())
      GTEST_SKIP() << "cannot mount a " << system().name << " image: " << base.error();
    prepare(base_.work(), session());
    base.unmount();
  }

  fs::path image() const { return base_.scratch("base.img"); }

  // Runs the session in a fresh copy of the image, under strace's `options`,
  // and cuts the power when the program has ended, killed or not: copies
  // the image at once and mounts the copy, where the program is run once
  // more; the stage and names it leaves are then checked. `told`: the save
  // had ended.
  struct after_cut {
    std::vector<save_call> calls;             // the trace's
    std::optional<std::string> stage, other;  // stage_1_1 and its other name
  };
  after_cut cut(const std::vector<std::string>& options, const std::string& point, bool told,
                int want_status) {
    const scenario& s = session();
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
      for (const std::string& word : saver_of(s)) run.launch.wrapper.push_back(word);
      run.run(s.input);
      // The power cut: nothing has flushed the file system since the program ended.
      EXPECT_EQ(shell("cp --sparse=always " + quoted(disk) + " " + quoted(copy), log, &output), 0)
          << output;
    }
    EXPECT_EQ(run.status, want_status) << point << ": " << run.err;
    if (want_status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, s.saved_out);
    }

    mounted_image after(copy, run.work(), system().mount_options, log);
    if (!after.mounted()) {
      ADD_FAILURE() << point << ": the copy does not mount after the cut: " << after.error();
      return {};
    }
    auto found_in = [&](const std::optional<std::string>& stage) {
      return stage == s.new_stage   ? found::new_stage
             : stage == s.old_stage ? found::old_stage
                                    : found::torn;
    };
    const bool torn_by_the_cut = found_in(run.stage()) == found::torn;

    // The next boot's first run of the program there, only to exit: it puts
    // back the old stage from a copy that a rewrite in place kept, and
    // removes what else a save cut short left.
    const std::string put_back =
        "stage_1_1: a save was cut short; the old stage was put back from " + temporary_prefix(s) +
        "old\n";
    run.launch.wrapper = saver_of(s);
    run.run("x\n");
    EXPECT_EQ(run.status, 0) << point << ": the next run: " << run.err;
    EXPECT_EQ(run.out, start) << point;
    EXPECT_TRUE(run.err.empty() || run.err == put_back) << point << ": " << run.err;
    const bool recovered = run.err == put_back;

    std::optional<std::string> stage = run.stage();
    found what = found_in(stage);
    static const char* const found_names[] = {"old", "new", "torn"};
    ++tally_.cuts;
    tally_.calls += (tally_.calls.empty() ? "" : " ") + point + " " +
                    (torn_by_the_cut ? "torn-" : "") + found_names[static_cast<int>(what)] +
                    (recovered ? "(put back)" : "");
    if (what == found::old_stage) ++tally_.old_stage;
    if (what == found::new_stage) ++tally_.new_stage;
    if (what == found::torn) ++tally_.torn;
    tally_.torn_by_the_cut += torn_by_the_cut;
    tally_.recovered += recovered;
    if (told) {
      EXPECT_EQ(stage, s.new_stage) << point << ": the save had ended";
      EXPECT_FALSE(recovered) << point << ": the save had ended";
    } else if (what == found::torn) {
      ADD_FAILURE() << point
                    << ": neither the old stage nor the new one: " << testing::PrintToString(stage);
    }

    // Beside the stage, its other name if it has one, and nothing else.
    std::vector<std::string> names;
    for (const std::string& name : run.all_files())
      if (name.compare(0, 10, "lost+found") != 0) names.push_back(name);  // ext4's own
    EXPECT_EQ(names, files_after(s, stage.has_value())) << point << ": after the next run";
    after_cut result{read_save_trace(trace, stage_path(s)), stage, std::nullopt};
    if (s.at == stage_at::two_names && fs::exists(run.work() / second_name))
      result.other = read_file(run.work() / second_name);
    return result;
  }

  void TearDown() override {
    if (tally_.cuts == 0) return;
    std::ostringstream row;
    row << "power cut on " << system().name << ", " << session().name << ": " << tally_.cuts
        << " cuts; after the next run: old " << tally_.old_stage << ", new " << tally_.new_stage
        << ", torn " << tally_.torn << ", recovered " << tally_.recovered
        << " (torn as the cut left it " << tally_.torn_by_the_cut << ")\n  " << tally_.calls
        << "\n";
    std::cout << row.str();
    RecordProperty("cuts", tally_.cuts);
    RecordProperty("old", tally_.old_stage);
    RecordProperty("new", tally_.new_stage);
    RecordProperty("torn", tally_.torn);
    RecordProperty("recovered", tally_.recovered);
    RecordProperty("torn_by_the_cut", tally_.torn_by_the_cut);
  }

  program_run base_;  // its scratch holds the images, its working directory the mount
  tally tally_;
};

TEST_P(PowerCut, AtEachCallOfTheSave) {
  const scenario& s = session();
  // The whole session, cut when it has ended, shows where its save is.
  after_cut whole = cut(save_trace_options(), "exit", true, 0);
  const std::vector<save_call>& calls = whole.calls;
  save_span save = find_save(calls);
  rewrite_span rewrite = find_rewrite(calls, save);
  ASSERT_LT(save.begin, save.end) << "no save found in the trace";
  ASSERT_LT(save.end, calls.size());
  // A stage with another name is rewritten in place, where the save can, and
  // both names keep the same file; a replacement by rename leaves the old
  // stage under the other name.
  bool in_place = s.at == stage_at::two_names && rewrite.begin != 0;
  auto expect_other_name = [&](const after_cut& after, const std::string& point) {
    if (s.at != stage_at::two_names) return;
    EXPECT_EQ(after.other, in_place ? after.stage : s.old_stage) << point;
  };
  expect_other_name(whole, "exit");
  for (std::size_t i = save.begin; i <= save.end; ++i) {
    const trace_line& at = calls[i];
    std::string point = at.name + "#" + std::to_string(at.ordinal);
    after_cut killed =
        cut({"-e", "trace=" + at.name, "-e",
             "inject=" + at.name + ":signal=SIGKILL:when=" + std::to_string(at.ordinal)},
            point, i == save.end, 128 + SIGKILL);
    ASSERT_FALSE(killed.calls.empty()) << point;
    EXPECT_EQ(killed.calls.back().ordinal, at.ordinal) << point << ": killed at some other call";
    expect_other_name(killed, point);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PowerCut,
                         testing::Combine(testing::ValuesIn(file_systems),
                                          testing::ValuesIn(scenarios)),
                         [](const testing::TestParamInfo<PowerCut::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
