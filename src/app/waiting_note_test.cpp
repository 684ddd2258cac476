// What a save that waits for its turn says of what holds the stage: the
// line it tells once it has waited a while, the note a signal writes
// during the wait, and why a save no one watches gives up; each for the
// holder as the disk tells of it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/interruption.h"
#include "stage/stage_file.h"
#include "stage/stage_lock.h"
#include "tests/support/memory_disk.h"

namespace {

const std::string old_stage = "# orvane\n# stage 1-1\n\nspeed: 100\n";

#ifdef _WIN32
constexpr char line_end[] = "\r\n";
#else
constexpr char line_end[] = "\n";
#endif

// A holder as the disk tells of it.
disk::holder held_by(long long process, const char* command, long long user, bool this_program) {
  disk::holder who;
  who.process = process;
  who.command = command;
  who.user = user;
  who.this_program = this_program;
  return who;
}

disk::holder unnamed_holder() {
  disk::holder who;
  who.unnamed = true;
  return who;
}

// What a save told, and what a signal during its wait would have said.
struct waited {
  std::vector<std::string> lines;
  std::vector<std::string> notes;  // the signal's note as each line was told
  std::string err;
  save_result result = save_result::unchanged;
};

// An addition ('o') to the stage, or its replacement ('r'), while another
// program holds a lock on it for `tries` tries: a read lock where `read`.
waited wait_for(const disk::holder& who, bool read, bool replace, int tries, bool watched) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  disk.watch(watched);
  waited w;
  stage_file file(disk, disk, [&w](const std::string& line) {
    w.lines.push_back(line);
    w.notes.emplace_back(interruption_note());
  });
  const bool opened = replace ? file.open_for_create(&w.err) : file.open_for_append(&w.err);
  EXPECT_TRUE(opened) << w.err;
  file.write_fragment(replace ? "speed: 90\n" : "zones: nebula@ 700");
  if (read)
    disk.hold_read_lock_elsewhere("stage_1_1", tries, who);
  else
    disk.hold_lock_elsewhere("stage_1_1", tries, who);
  w.result = file.close(&w.err);
  return w;
}

std::string note(const std::string& text) { return text + line_end; }

// Each holder of the stage's lock, told for what it is: another save of
// this program (a replace holds a read lock, which keeps an addition
// waiting, as another's addition holds the write lock), another program
// with its process and user where the system names them, an account the
// user database does not know, and a lock the system names no process for.
TEST(WaitsTold, EachHolderIsToldForWhatItHolds) {
  const std::string own_note = note(
      "Interrupted while waiting for another save of this program to end; stage_1_1 was not saved "
      "and is unchanged.");
  const std::string other_note = note(
      "Interrupted while waiting for another program to let go of stage_1_1; stage_1_1 was not "
      "saved and is unchanged.");
  const std::string own_save = "stage_1_1: waiting for another save of this program to end";
  const std::string other_lock =
      "stage_1_1: waiting for another program to let go of its lock on it";
  const std::string unwatched = " held it for 60 s, and no one watches this wait to end it";
  const struct {
    const char* name;
    disk::holder who;
    bool read;     // a read lock, where not the write lock
    bool replace;  // the waiting save is an 'r', where not an 'o'
    std::string line;
    std::string note;
    std::string refusal;
  } rows[] = {
      {"another save's addition, 'o'", memory_disk::another_save(), false, false,
       own_save + " (process 4242 (stage_creator) of tester)", own_note,
       "another save of this program" + unwatched + " (process 4242 (stage_creator) of tester)"},
      {"another save's addition, 'r'", memory_disk::another_save(), false, true,
       own_save + " (process 4242 (stage_creator) of tester)", own_note,
       "another save of this program" + unwatched + " (process 4242 (stage_creator) of tester)"},
      {"another save's replace, its read lock", memory_disk::another_save(), true, false,
       own_save + " (process 4242 (stage_creator) of tester)", own_note,
       "another save of this program" + unwatched + " (process 4242 (stage_creator) of tester)"},
      {"a reader's read lock", held_by(4120, "python3", memory_disk::someone_else, false), true,
       false, other_lock + " (process 4120 (python3) of colleague)", other_note,
       "another program" + unwatched + " (process 4120 (python3) of colleague)"},
      {"another program's write lock, 'r'", held_by(4120, "python3", 3456, false), false, true,
       other_lock + " (process 4120 (python3) of user 3456)", other_note,
       "another program" + unwatched + " (process 4120 (python3) of user 3456)"},
      {"a process the system does not name", held_by(0, "", disk::no_id, false), false, false,
       other_lock + " (the system does not say which process)", other_note,
       "another program" + unwatched + " (the system does not say which process)"},
      {"an open file description's lock", unnamed_holder(), true, false,
       other_lock + " (the system does not say which process: an open file description lock)",
       other_note,
       "another program" + unwatched +
           " (the system does not say which process: an open file description lock)"},
      {"a save of this program the system does not name", held_by(0, "", disk::no_id, true), false,
       false, own_save + " (the system does not say which process)", own_note,
       "another save of this program" + unwatched + " (the system does not say which process)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // At a terminal: told once, Ctrl-C's note in the same words, and the
    // save goes on once the holder lets go.
    const waited watched = wait_for(row.who, row.read, row.replace, 1000, true);
    EXPECT_EQ(watched.result, save_result::saved) << watched.err;
    EXPECT_EQ(watched.lines, std::vector<std::string>{row.line});
    EXPECT_EQ(watched.notes, std::vector<std::string>{row.note});
    // Where no one watches: refused once the bound is spent, naming it so.
    const waited unwatched_wait =
        wait_for(row.who, row.read, row.replace, unwatched_wait_tries + 50, false);
    EXPECT_EQ(unwatched_wait.result, save_result::unchanged);
    EXPECT_EQ(unwatched_wait.err, row.refusal);
    EXPECT_EQ(unwatched_wait.lines, std::vector<std::string>{row.line});
  }
}

// A signal before any holder was met, as the save reaches the stage, says
// that nothing was changed, and claims no other program.
TEST(WaitsTold, NoHolderMetIsNoneClaimed) {
  memory_disk disk;
  disk.put_file("stage_1_1", old_stage);
  std::string seen;
  stage_file file(disk, disk, [](const std::string&) {});
  std::string err;
  ASSERT_TRUE(file.open_for_append(&err)) << err;
  file.write_fragment("zones: nebula@ 700");
  // The first call the save makes of the disk, before any try of the lock.
  disk.call_between_operations([&seen]() {
    if (seen.empty()) seen = std::string(interruption_note());
  });
  EXPECT_EQ(file.close(&err), save_result::saved) << err;
  EXPECT_EQ(seen, note("Interrupted before the save changed anything; stage_1_1 was not saved and "
                       "is unchanged."));
}

}  // namespace
