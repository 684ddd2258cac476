#pragma once

#include <chrono>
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

// Between two tries of a lock, or of a stage, that another program holds.
constexpr std::chrono::milliseconds turn_retry{10};
// Tries before a wait is told: quiet_tries × turn_retry, a second.
constexpr int quiet_tries = 100;

// What a wait tells, once, after quiet_tries: who holds the lock, where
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
