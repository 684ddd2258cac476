#include "stage/stage_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stage/save_guard.h"
#include "tests/support/memory_disk.h"

namespace {

const std::string old_stage = "# orvane\n# stage 1-1\n\nspeed: 100\n";
const std::string addition = "zones: nebula@ 700";

enum class how { create, append };

bool open(stage_file& file, how h, std::string* err) {
  return h == how::create ? file.open_for_create(err) : file.open_for_append(err);
}

// What the memory disk holds besides `except` and the working directory:
// temporaries left behind show here.
std::vector<std::string> paths_besides(const memory_disk& disk, const std::string& except) {
  std::vector<std::string> rest;
  for (const std::string& path : disk.paths())
    if (path != except && path != ".") rest.push_back(path);
  return rest;
}

struct object_case {
  const char* name;
  std::function<void(memory_disk&)> make;  // what is there before the open
  std::optional<std::string> refused;      // the reason, when the open must fail
};

// The check at a dialogue's start refuses what cannot hold a stage, and
// changes nothing in any case.
TEST(StageFile, OpenChecksWithoutChangingAnything) {
  const object_case cases[] = {
      {"no file", [](memory_disk&) {}, std::nullopt},
      {"a regular file", [](memory_disk& d) { d.put_file("stage_1_1", old_stage); }, std::nullopt},
      {"a directory", [](memory_disk& d) { d.put_directory("stage_1_1"); }, "Is a directory"},
      {"a FIFO or device", [](memory_disk& d) { d.put_other("stage_1_1"); }, "Not a regular file"},
      {"a read-only file", [](memory_disk& d) { d.put_file("stage_1_1", old_stage, 0444); },
       "Permission denied"},
      {"a link to a file",
       [](memory_disk& d) {
         d.put_directory("levels");
         d.put_file("levels/one", old_stage);
         d.put_link("stage_1_1", "levels/one");
       },
       std::nullopt},
      {"a dangling link", [](memory_disk& d) { d.put_link("stage_1_1", "nowhere"); }, std::nullopt},
      {"a link to a device",
       [](memory_disk& d) {
         d.put_other("/dev/full");
         d.put_link("stage_1_1", "/dev/full");
       },
       "Not a regular file"},
      {"a link loop",
       [](memory_disk& d) {
         d.put_link("stage_1_1", "loop");
         d.put_link("loop", "stage_1_1");
       },
       "Too many levels of symbolic links"},
      {"a dangling link into a missing directory",
       [](memory_disk& d) { d.put_link("stage_1_1", "gone/stage"); },
       "cannot create a file in 'gone': No such file or directory"},
  };
  for (const object_case& c : cases) {
    for (how h : {how::create, how::append}) {
      SCOPED_TRACE(std::string(c.name) + (h == how::create ? ", create" : ", append"));
      memory_disk disk;
      c.make(disk);
      const std::vector<std::string> before = disk.paths();
      stage_file file(disk);
      std::string err;
      EXPECT_EQ(open(file, h, &err), !c.refused);
      if (c.refused) {
        EXPECT_EQ(err, *c.refused);
      }
      EXPECT_EQ(disk.paths(), before);
    }
  }
}

TEST(StageFile, AStageInADirectoryThatTakesNoNewFiles) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  disk.fail("check_can_create", "Permission denied", 1);
  stage_file file(disk);
  std::string err;
  EXPECT_TRUE(file.open_for_append(&err)) << "adding needs no new file";
  EXPECT_TRUE(file.open_for_create(&err)) << "a stage that can be read is rewritten in place";
  file.write_fragment("speed: 90\n");
  disk.fail("create_temporary", "Permission denied");
  EXPECT_EQ(file.close(&err), save_result::saved) << err;
  EXPECT_EQ(disk.file("stage_1_1"), "speed: 90\n");
  EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});

  // Neither a new file nor a rewrite: refused, naming the directory.
  disk.fail("check_can_create", "Permission denied");
  disk.fail("check_readable", "Permission denied");
  EXPECT_FALSE(file.open_for_create(&err));
  EXPECT_EQ(err, "cannot create a file in '.': Permission denied");
}

// One save: which open, over what, and what the file must hold once it is saved.
struct save_case {
  const char* name;
  how h;
  int links;          // names the old stage has: more than one, and it is rewritten in place
  bool no_new_names;  // a directory that takes no new files: rewritten in place
  std::optional<std::string> old;  // nothing: no file before
  std::string written;
  std::string saved;
};

const save_case saves[] = {
    {"replace a stage", how::create, 1, false, old_stage, "speed: 90\n", "speed: 90\n"},
    {"make a new stage", how::create, 1, false, std::nullopt, "speed: 90\n", "speed: 90\n"},
    {"add to a stage", how::append, 1, false, old_stage, addition, old_stage + addition},
    {"add to no file", how::append, 1, false, std::nullopt, addition, addition},
    {"add nothing to no file", how::append, 1, false, std::nullopt, "", ""},
    {"replace a stage that has another name", how::create, 2, false, old_stage, "speed: 90\n",
     "speed: 90\n"},
    {"replace a stage in a directory that takes no new files", how::create, 1, true, old_stage,
     "speed: 90\n", "speed: 90\n"},
};

// Runs the save of `c`, with `prepare` given the disk just before close().
save_result run_save(memory_disk& disk, const save_case& c, std::string* err,
                     const std::function<void(memory_disk&)>& prepare = {}) {
  if (c.old) disk.put_file("stage_1_1", *c.old, 0644, c.links);
  if (c.no_new_names) disk.put_directory(".", 0555);
  stage_file file(disk);
  if (!open(file, c.h, err)) return save_result::unchanged;
  file.write_fragment(c.written);
  if (prepare) prepare(disk);
  return file.close(err);
}

TEST(StageFile, SavesInOneGoAndLeavesNothingElse) {
  for (const save_case& c : saves) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    std::string err;
    EXPECT_EQ(run_save(disk, c, &err), save_result::saved) << err;
    EXPECT_EQ(disk.file("stage_1_1"), c.saved);
    EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
    EXPECT_FALSE(disk.locked());
  }
}

// Every operation of every save made to fail in turn: the stage is then the
// old one or the new one, never anything else; the result says which, and a
// save that says it failed changed nothing.
TEST(StageFile, EveryFailingStepLeavesTheOldStageOrTheNew) {
  for (const save_case& c : saves) {
    memory_disk measure;
    std::string err;
    const std::size_t before_close = [&] {
      std::size_t at = 0;
      run_save(measure, c, &err, [&](memory_disk& d) { at = d.log().size(); });
      return at;
    }();
    const std::size_t steps = measure.log().size() - before_close;
    ASSERT_GT(steps, 0u);
    for (std::size_t step = 1; step <= steps; ++step) {
      const std::string operation = measure.log()[before_close + step - 1];
      for (const char* reason : {"No space left on device", "Input/output error"}) {
        SCOPED_TRACE(std::string(c.name) + ": " + operation + " (step " + std::to_string(step) +
                     ") fails with " + reason);
        memory_disk disk;
        std::string why;
        save_result result = run_save(disk, c, &why, [&](memory_disk& d) {
          d.fail_operation(static_cast<int>(step), reason);
        });
        std::optional<std::string> now = disk.file("stage_1_1");
        EXPECT_TRUE(now == c.old || now == c.saved) << "torn: " << now.value_or("(none)");
        // A temporary stays only where removing it failed, and is told.
        if (result != save_result::saved_leaving_temporary) {
          EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
        }
        EXPECT_FALSE(disk.locked());
        switch (result) {
          case save_result::saved: EXPECT_EQ(now, c.saved); break;
          case save_result::not_durable:
            EXPECT_EQ(now, c.saved);
            EXPECT_EQ(why, reason);
            break;
          case save_result::unchanged:
            EXPECT_EQ(now, c.old);
            EXPECT_TRUE(why == reason ||
                        why == "cannot create a file in '.': " + std::string(reason) ||
                        why == "the copy .stage_1_1.old of the old stage could not be removed: " +
                                   std::string(reason))
                << why;
            break;
          case save_result::saved_leaving_temporary:
            EXPECT_EQ(operation, "remove");
            EXPECT_EQ(now, c.saved);
            EXPECT_TRUE(why == "the temporary .stage_1_1.000001 could not be removed: " +
                                   std::string(reason) ||
                        why == "the copy .stage_1_1.old of the old stage could not be removed: " +
                                   std::string(reason) +
                                   "; remove it, or the next run puts the old stage back")
                << why;
            break;
          case save_result::damaged: ADD_FAILURE() << "one failure cannot damage the file"; break;
        }
        // Only a close after the bytes are safe, the lock (the save goes on
        // without one) or an unlock may fail unseen, or a step of the
        // replacement by a temporary, which a rewrite in place then stands
        // in for, or of the opening for that rewrite, which the replacement
        // does without.
        if (result == save_result::saved) {
          EXPECT_TRUE(operation == "close" || operation == "unlock" || operation == "lock" ||
                      (c.old && (operation == "create_temporary" || operation == "give_identity" ||
                                 operation == "rename" || operation == "check_readable" ||
                                 operation == "open_existing" || operation == "check_can_create")))
              << operation;
        }
      }
    }
  }
}

enum class found { old_stage, new_stage, torn };

// What a disk found after a power cut holds at stage_1_1, for the save `c`.
found stage_after_cut(const memory_disk& after, const save_case& c) {
  const memory_disk::node* n = after.at("stage_1_1");
  const bool kept_mode = n == nullptr || n->mode == 0644;
  const std::optional<std::string> now = after.file("stage_1_1");
  if (kept_mode && now == c.old) return found::old_stage;
  if (kept_mode && now == c.saved) return found::new_stage;
  return found::torn;
}

// Whether, after the operations `done` of a save (the one at `failing`
// failed), a rewrite in place has bytes out that no sync has yet stored:
// from an overwrite to the sync that follows it and succeeds.
bool rewrite_not_stored(const std::vector<std::string>& done, std::size_t failing) {
  bool out = false;
  for (std::size_t at = 0; at < done.size(); ++at) {
    if (at == failing) continue;
    if (done[at] == "overwrite") out = true;
    if (done[at] == "sync") out = false;
  }
  return out;
}

// The next run, on the disk a cut left: it finishes what a save cut short
// left beside the stage, and leaves nothing but the stage.
memory_disk after_next_run(memory_disk after) {
  stage_file next(after);
  next.finish_cut_short_saves();
  EXPECT_EQ(paths_besides(after, "stage_1_1"), std::vector<std::string>{}) << "left beside it";
  return after;
}

// The power cut at every operation of every save, with no step failing and
// with each step failing in turn: what is found afterwards is the old stage
// or the new one, and the new one once the save said it was saved. A
// rewrite in place is the one exception, and only from its overwrite to the
// sync that stores it (or stores the old bytes written back): it may be
// found torn. The figures are printed, the tears among them.
TEST(StageFile, APowerCutAtAnyStepFindsTheOldStageOrTheNew) {
  // Per save: how many were run (one with no failure, one for each step
  // failing), how many of them rewrote in place, the cuts, and the disks
  // found after them holding the old stage, the new one, or a torn one.
  std::printf("%-56s %5s %8s %5s %5s %5s %5s  %s\n", "save", "runs", "in place", "cuts", "old",
              "new", "torn", "torn after");
  for (const save_case& c : saves) {
    memory_disk measure;
    std::string err;
    std::size_t steps = 0;
    run_save(measure, c, &err, [&](memory_disk& d) { steps = d.log().size(); });
    steps = measure.log().size() - steps;
    int cuts = 0, old_found = 0, new_found = 0, torn_found = 0, in_place_runs = 0;
    std::set<std::string> torn_after;
    // Step 0: nothing fails.
    for (std::size_t step = 0; step <= steps; ++step) {
      memory_disk disk;
      std::size_t before_close = 0;
      std::vector<std::string> done;
      // Every disk a cut now may leave: none torn but where a rewrite is
      // not yet stored; `told` is what the save said, once it has ended.
      auto cut = [&](std::optional<save_result> told) {
        ++cuts;
        done.assign(disk.log().begin() + static_cast<long>(before_close), disk.log().end());
        for (const memory_disk& cut_disk : disk.after_power_cut()) {
          const memory_disk after = after_next_run(cut_disk);
          found what = stage_after_cut(after, c);
          SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step) +
                       " failing, cut after " + std::to_string(done.size()) + " operations (" +
                       (done.empty() ? "none" : done.back()) +
                       "): " + after.file("stage_1_1").value_or("(none)"));
          switch (what) {
            case found::old_stage: ++old_found; break;
            case found::new_stage: ++new_found; break;
            case found::torn:
              ++torn_found;
              torn_after.insert(done.back());
              EXPECT_TRUE(c.no_new_names && rewrite_not_stored(done, step - 1))
                  << "torn outside a rewrite in place without a copy";
              break;
          }
          if (!told) continue;
          if (*told == save_result::saved || *told == save_result::saved_leaving_temporary) {
            EXPECT_EQ(what, found::new_stage) << "told saved";
          }
          if (*told == save_result::unchanged) {
            EXPECT_EQ(what, found::old_stage) << "told unchanged";
          }
        }
      };
      std::string why;
      save_result told = run_save(disk, c, &why, [&](memory_disk& d) {
        before_close = d.log().size();
        if (step > 0) d.fail_operation(static_cast<int>(step), "Input/output error");
        d.call_between_operations([&] { cut(std::nullopt); });
      });
      disk.call_between_operations({});
      cut(told);
      for (const std::string& operation : done) in_place_runs += operation == "overwrite";
    }
    std::string after;
    for (const std::string& operation : torn_after)
      after += (after.empty() ? "" : ", ") + operation;
    std::printf("%-56s %5zu %8d %5d %5d %5d %5d  %s\n", c.name, steps + 1, in_place_runs, cuts,
                old_found, new_found, torn_found, after.c_str());
    // A cut shows the rewrite in place without a copy torn; nothing else,
    // once the next run has put the old stage back from its copy.
    if (in_place_runs > 0 && c.no_new_names) {
      EXPECT_GT(torn_found, 0) << c.name;
    } else {
      EXPECT_EQ(torn_found, 0) << c.name;
    }
    EXPECT_GT(old_found, 0) << c.name;
    EXPECT_GT(new_found, 0) << c.name;
  }
}

TEST(StageFile, AFailedAdditionIsCutBackToTheOldLength) {
  for (const char* failing : {"write", "sync"}) {
    SCOPED_TRACE(failing);
    memory_disk disk;
    std::string err;
    save_result result = run_save(
        disk, saves[2], &err, [&](memory_disk& d) { d.fail(failing, "No space left on device"); });
    EXPECT_EQ(result, save_result::unchanged);
    EXPECT_EQ(disk.file("stage_1_1"), old_stage);
  }
}

TEST(StageFile, AnAdditionThatCannotBeCutBackIsToldAsDamage) {
  memory_disk disk;
  std::string err;
  save_result result = run_save(disk, saves[2], &err, [&](memory_disk& d) {
    d.fail("sync", "Input/output error");
    d.fail("truncate", "Read-only file system");
  });
  EXPECT_EQ(result, save_result::damaged);
  EXPECT_EQ(err, "Input/output error; then cutting it back failed: Read-only file system");
}

// Where the step that would put the old stage back fails too, the stage is
// read back: one the failed write left as it was is told unchanged, truly.
TEST(StageFile, AStageTheFailuresLeftAsItWasIsToldUnchanged) {
  {
    SCOPED_TRACE("an addition whose write and cut both fail");
    memory_disk disk;
    std::string err;
    save_result result = run_save(disk, saves[2], &err, [&](memory_disk& d) {
      d.fail("write", "File too large");
      d.fail("truncate", "File too large");
    });
    EXPECT_EQ(result, save_result::unchanged) << err;
    EXPECT_EQ(disk.file("stage_1_1"), old_stage);
  }
  {
    SCOPED_TRACE("a rewrite without a copy whose write and put-back both fail");
    memory_disk disk;
    std::string err;
    save_result result = run_save(disk, saves[6], &err, [&](memory_disk& d) {
      d.fail("overwrite", "File too large");
      d.fail("overwrite", "File too large");
    });
    EXPECT_EQ(result, save_result::unchanged) << err;
    EXPECT_EQ(disk.file("stage_1_1"), old_stage);
  }
}

TEST(StageFile, ReplacingKeepsThePermissionsAndWritesThroughLinks) {
  memory_disk disk;
  disk.put_directory("levels");
  disk.put_file("levels/one", old_stage, 0600);
  disk.put_link("stage_1_1", "levels/one");
  stage_file file(disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err));
  file.write_fragment("speed: %d\n", 90);
  EXPECT_EQ(file.close(&err), save_result::saved);
  ASSERT_NE(disk.at("stage_1_1"), nullptr);
  EXPECT_TRUE(disk.at("stage_1_1")->link);
  EXPECT_EQ(disk.file("levels/one"), "speed: 90\n");
  EXPECT_EQ(disk.at("levels/one")->mode, 0600u);
  EXPECT_EQ(disk.paths(), (std::vector<std::string>{"levels", "levels/one", "stage_1_1"}));
}

TEST(StageFile, AStageThatChangedDuringTheDialogueIsLookedAtAgain) {
  memory_disk disk;
  std::string err;
  save_result result =
      run_save(disk, saves[0], &err, [](memory_disk& d) { d.put_other("stage_1_1"); });
  EXPECT_EQ(result, save_result::unchanged);
  EXPECT_EQ(err, "Not a regular file");
  EXPECT_EQ(disk.at("stage_1_1")->what, disk::kind::other);
}

TEST(StageFile, TheSaveHoldsTheLockFromFirstStepToLast) {
  memory_disk disk;
  std::string err;
  std::size_t before_close = 0;
  run_save(disk, saves[0], &err, [&](memory_disk& d) { before_close = d.log().size(); });
  std::vector<std::string> save(disk.log().begin() + static_cast<long>(before_close),
                                disk.log().end());
  EXPECT_EQ(save,
            (std::vector<std::string>{"resolve", "lock", "look", "look", "check_writable",
                                      "create_temporary", "give_identity", "write", "sync", "close",
                                      "look", "rename", "sync_directory", "unlock"}));
}

// Signals are held back from the moment the lock is held to the save's end,
// and not while it is waited for; the save is counted, with how it ended.
TEST(StageFile, SignalsWaitOnlyWhileTheLockIsHeld) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signal mask to read; its Ctrl-C handler waits on the guard";
#endif
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failing save" : "a save");
    memory_disk disk;
    std::string err;
    std::size_t before_close = 0;
    const int saves_before = save_guard::saves_ended();
    run_save(disk, saves[0], &err, [&](memory_disk& d) {
      before_close = d.log().size();
      if (fails) d.fail("write", "No space left on device");
    });
    // Held from the first step that changes anything: the looks and opens
    // before it may wait, and can be cut short.
    bool changing = false;
    for (std::size_t at = before_close; at < disk.log().size(); ++at) {
      const std::string& operation = disk.log()[at];
      const std::set<std::string> looks = {"resolve",        "lock",           "look",
                                           "check_writable", "check_readable", "open_existing"};
      changing = changing || looks.count(operation) == 0;
      EXPECT_EQ(disk.held_log()[at], changing) << operation;
    }
    EXPECT_FALSE(signals_held_back());
    EXPECT_FALSE(save_guard::waiting());
    EXPECT_EQ(save_guard::saves_ended(), saves_before + 1);
    EXPECT_EQ(save_guard::last_result(), fails ? save_result::unchanged : save_result::saved);
  }
}

// A replacement that fails part-way, as Windows' ReplaceFileW may, taking
// the old stage away: the temporary, the only stage left, is kept and named.
class disk_losing_the_stage_in_rename : public memory_disk {
 public:
  bool rename(const std::string&, const std::string& to, std::string* err) override {
    std::string ignored;
    memory_disk::remove(to, &ignored);
    *err = "Access is denied";
    return false;
  }
};

TEST(StageFile, ATemporaryThatIsTheOnlyStageLeftIsKept) {
  disk_losing_the_stage_in_rename disk;
  disk.put_file("stage_1_1", old_stage);
  stage_file file(disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err));
  file.write_fragment("speed: 90\n");
  EXPECT_EQ(file.close(&err), save_result::damaged);
  EXPECT_EQ(
      err,
      "Access is denied; the old stage may be gone, and the new one is kept in .stage_1_1.000001");
  EXPECT_EQ(disk.file(".stage_1_1.000001"), "speed: 90\n");
}

// What a rewrite in place cut short leaves beside the stage is finished by
// the next run: its copy of the old stage is put back, where it can be
// trusted, and this user's temporaries that no save owns go.
TEST(StageFile, TheNextRunFinishesASaveCutShort) {
  const std::string torn = "speed: 90\nstage 1-1\n\nspeed: 100\n";
  struct recovery_case {
    const char* name;
    long long copy_owner;
    unsigned stage_mode;
    unsigned copy_mode;
    bool put_back;
    std::string told;
  } cases[] = {
      {"this user's copy", memory_disk::this_user, 0644, 0644, true,
       "stage_1_1: a save was cut short; the old stage was put back from .stage_1_1.old"},
      {"a team member's copy, the stage open to the team", memory_disk::someone_else, 0664, 0640,
       true, "stage_1_1: a save was cut short; the old stage was put back from .stage_1_1.old"},
      {"a copy by someone who may not write the stage", memory_disk::someone_else, 0644, 0644,
       false, "stage_1_1: left alone .stage_1_1.old: its owner may not write the stage"},
      {"a copy others may read more of than the stage", memory_disk::this_user, 0640, 0644, false,
       "stage_1_1: left alone .stage_1_1.old: it lets others read more than the stage does"},
  };
  for (const recovery_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    disk.put_file("stage_1_1", torn, c.stage_mode);
    disk.give("stage_1_1", memory_disk::this_user, memory_disk::someone_else);
    disk.put_file(".stage_1_1.old", old_stage, c.copy_mode);
    disk.give(".stage_1_1.old", c.copy_owner, memory_disk::someone_else);
    disk.put_file(".stage_1_1.abc123", "speed: 9", 0600);
    disk.put_file(".stage_1_1.def456", "speed: 9", 0600);
    disk.give(".stage_1_1.def456", memory_disk::someone_else, memory_disk::someone_else);
    stage_file next(disk);
    EXPECT_EQ(next.finish_cut_short_saves(), std::vector<std::string>{c.told});
    EXPECT_EQ(disk.file("stage_1_1"), c.put_back ? old_stage : torn);
    EXPECT_EQ(disk.file(".stage_1_1.old").has_value(), !c.put_back);
    EXPECT_FALSE(disk.file(".stage_1_1.abc123")) << "a stale temporary of this user's stays";
    EXPECT_TRUE(disk.file(".stage_1_1.def456")) << "another user's temporary was touched";
    EXPECT_FALSE(disk.locked());
  }
}

// With nothing beside the stage, the next run takes no lock and changes
// nothing.
TEST(StageFile, ARunWithNothingToFinishOnlyLooks) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  stage_file next(disk);
  EXPECT_TRUE(next.finish_cut_short_saves().empty());
  EXPECT_EQ(disk.log(), (std::vector<std::string>{"resolve", "names_beside"}));
}

// A team member's 'r' of a colleague's stage cannot give a temporary the
// colleague's owner: the stage is rewritten in place, after a copy of the
// old one that the team may read is stored beside it, and nothing is left.
TEST(StageFile, AMembersSaveKeepsACopyUntilTheRewriteIsStored) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage, 0664);
  disk.give("stage_1_1", memory_disk::someone_else, memory_disk::this_user);
  std::optional<memory_disk::node> copy_seen;
  stage_file file(disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err)) << err;
  file.write_fragment("speed: 90\n");
  disk.call_between_operations([&] {
    if (!copy_seen && !disk.log().empty() && disk.log().back() == "overwrite" &&
        disk.at(".stage_1_1.old") != nullptr)
      copy_seen = *disk.at(".stage_1_1.old");
  });
  EXPECT_EQ(file.close(&err), save_result::saved) << err;
  disk.call_between_operations({});
  EXPECT_EQ(disk.file("stage_1_1"), "speed: 90\n");
  EXPECT_EQ(disk.at("stage_1_1")->owner, memory_disk::someone_else);
  ASSERT_TRUE(copy_seen.has_value()) << "no copy stood beside the stage as it was overwritten";
  EXPECT_EQ(copy_seen->bytes, old_stage);
  EXPECT_EQ(copy_seen->mode, 0644u) << "the team's read rights, written by its maker alone";
  EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{});
}

// A copy that an earlier save cut short left, and that could not be put
// back, stands in the way of a rewrite in place: the next run that can put
// it back would undo the rewrite. Nothing is saved, and the copy stays.
TEST(StageFile, ACopyLeftBesideTheStageStopsARewriteInPlace) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage, 0644, 2);
  disk.put_file(".stage_1_1.old", "speed: 60\n", 0644);
  disk.give(".stage_1_1.old", memory_disk::someone_else, memory_disk::someone_else);
  stage_file file(disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err)) << err;
  file.write_fragment("speed: 90\n");
  EXPECT_EQ(file.close(&err), save_result::unchanged);
  EXPECT_EQ(err,
            "a copy of the old stage from an earlier save cut short is still beside it: "
            ".stage_1_1.old");
  EXPECT_EQ(disk.file("stage_1_1"), old_stage);
  EXPECT_EQ(disk.file(".stage_1_1.old"), "speed: 60\n");
}

// Another file given the stage's name during the save, just before the new
// stage would take it, is neither replaced nor written through.
TEST(StageFile, AFileSwappedInBeforeTheRenameIsLeftAlone) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  disk.put_file("private", "my own file", 0600);
  stage_file file(disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err));
  file.write_fragment("speed: 90\n");
  bool swapped = false;
  disk.call_between_operations([&] {
    if (swapped || disk.log().empty() || disk.log().back() != "close") return;
    swapped = true;
    disk.put_link("stage_1_1", "private");
  });
  EXPECT_EQ(file.close(&err), save_result::unchanged);
  disk.call_between_operations({});
  EXPECT_TRUE(swapped);
  EXPECT_EQ(err, "another file took the stage's name during the save");
  EXPECT_EQ(disk.file("private"), "my own file");
  EXPECT_TRUE(disk.at("stage_1_1")->link);
  EXPECT_EQ(paths_besides(disk, "stage_1_1"), std::vector<std::string>{"private"});
}

// A link in a directory that others may write is followed only where it is
// the user's own or the directory's owner's.
TEST(StageFile, OnlyALinkTheUserMayTrustIsFollowed) {
  struct link_case {
    const char* name;
    long long link_owner;
    unsigned directory_mode;
    bool followed;
  } cases[] = {
      {"another user's link in a directory only its owner writes", memory_disk::someone_else, 0755,
       true},
      {"the user's own link in a directory the team writes", memory_disk::this_user, 0775, true},
      {"another user's link in a directory the team writes", memory_disk::someone_else, 0775,
       false},
      {"another user's link in a sticky directory anyone writes", memory_disk::someone_else, 01777,
       false},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_disk disk;
    disk.put_directory("team", c.directory_mode);
    disk.put_file("team/mine", old_stage);
    disk.put_link("team/stage_1_1", "mine");
    disk.give("team/stage_1_1", c.link_owner, c.link_owner);
    disk.put_link("stage_1_1", "team/stage_1_1");
    stage_file file(disk);
    std::string err;
    EXPECT_EQ(file.open_for_create(&err), c.followed) << err;
    if (!c.followed) {
      EXPECT_EQ(err,
                "a symbolic link owned by someone else, in a directory others may write, which is "
                "not followed: Permission denied");
    }
  }
}

TEST(StageFile, NothingIsWrittenWithoutAnOpen) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  stage_file file(disk);
  file.write_fragment("speed: 90\n");
  std::string err;
  EXPECT_EQ(file.close(&err), save_result::saved);
  EXPECT_EQ(disk.file("stage_1_1"), old_stage);
  EXPECT_TRUE(disk.log().empty());
}

TEST(StageFile, ValuesTakeThePlaceOfPercentD) {
  memory_disk disk;
  stage_file file(disk);
  std::string err;
  ASSERT_TRUE(file.open_for_create(&err));
  for (const char* fragment : {"speed: %d\n", "%d-", "%d, 1-1\n", " %d", "no value"})
    file.write_fragment(fragment, 2700);
  EXPECT_EQ(file.close(&err), save_result::saved);
  EXPECT_EQ(disk.file("stage_1_1"), "speed: 2700\n2700-2700, 1-1\n 2700no value");
}

}  // namespace
