#pragma once

#include <functional>
#include <string>

#include "stage/disk.h"

// How saves of one stage take turns (the top of stage_file.cpp tells the
// whole save).
//
// Their lock is a write lock on the stage's own file. Only a program that
// may write the stage can open it to write, and so take the lock; the
// system lets go of it when the program ends, however it ends, so nothing
// is left to clean up; and no file beside the stage is needed, so nothing
// planted there can take its place. A program that holds a read lock on
// the stage (fcntl's; flock's are apart) delays a save: the save then
// waits, names the holder after about a second, and Ctrl-C ends the wait.
// A missing stage has nothing to lock: it is made under its name in one
// step that fails where the name is taken, and the save then starts again
// on the stage that took it.
//
// Calling sequence: open the stage to write (to read, for a replace, which
// writes nothing into it); take_turn() (take_shared_turn()); look at the
// stage again (it may have been replaced while the save waited: then close
// it and start again); save; close the stage, which lets go of the lock.
//
// Earlier versions of the program took turns on a lock file beside the
// stage, ".stage_1_1.lock". So that their saves and this program's take
// turns, a save that changes the stage's bytes in place also takes that
// file's lock where the file is there (an earlier version's save holds it
// while it runs), and a rewrite in place makes it where it is missing, as
// those versions do, so that their saves wait. That file is
// waited for a few seconds at the most: anyone who may write the directory
// can make one, and it must not hold a save up for ever.

// What a wait tells, once, after about a second: who holds the lock, where
// the system says ("process 1234 (stage_creator)"), or empty.
using waiting_note = std::function<void(const std::string& holder)>;

// Waits for the lock of the stage open as `stage`. False where the system
// gives no such lock or the wait failed.
bool take_turn(disk& d, disk::handle stage, const waiting_note& note, std::string* err);

// Waits until no save runs on the stage open (to read) as `stage`, and keeps
// saves waiting until it is closed: a replace, which writes nothing into the
// stage, takes turns with the saves that do so, and leaves another
// program's read lease on the stage alone. Two replaces may run at once:
// each puts a whole new file in the stage's place, the later one last.
bool take_shared_turn(disk& d, disk::handle stage, const waiting_note& note, std::string* err);

// Takes the lock of `stage` if no other program holds it, without waiting.
bool take_turn_now(disk& d, disk::handle stage);

// An earlier version's lock file beside the stage at `path`, held while
// this program's save runs.
class earlier_versions_lock {
 public:
  explicit earlier_versions_lock(disk& d) : disk_(d) {}
  ~earlier_versions_lock() { release(); }
  earlier_versions_lock(const earlier_versions_lock&) = delete;
  earlier_versions_lock& operator=(const earlier_versions_lock&) = delete;

  // Takes its lock where the file is there, waiting a few seconds at the
  // most; with `make`, makes the file first where it is missing, with the
  // rights those versions give it (`stage` the stage's facts). What it
  // cannot have, it goes without: one line to `tell` says so where a
  // program held it too long.
  // `before_making` is called just before the file is made: from there on
  // the save changes the disk.
  void take(const std::string& path, const disk::facts& stage, bool make,
            const waiting_note& waiting, const std::function<void(const std::string&)>& tell,
            const std::function<void()>& before_making);
  // Lets go of it, and removes the file where it is still so named, as
  // those versions do when their save ends: false, with the reason in
  // *why, where a file this save made stays (one it made, could not lock
  // and could not remove at once included). One it found there and may
  // not remove (another's, in a sticky directory) is not this save's to
  // tell of: the start of a run names it.
  bool release(std::string* why = nullptr);
  // Whether its lock is held, which release() then lets go of.
  bool held() const { return held_; }

 private:
  disk& disk_;
  std::string name_;
  disk::handle file_ = 0;
  bool held_ = false;
  bool open_ = false;
  bool made_ = false;  // whether this save made the file
  std::string stays_;  // why one it made and let go of at once could not go
};

// The lock file of earlier versions beside the stage at `path`.
std::string earlier_lock_path(const std::string& path);
