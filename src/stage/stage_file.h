#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stage/disk.h"
#include "stage/host.h"
#include "stage/save_result.h"
#include "stage/stage_name.h"

class stage_turn;
struct held_stage;
struct save_job;

// The one file the program writes, "stage_1_1" in the working directory.
//
// Calling sequence, for an action that writes: open_for_create() or
// open_for_append(); write_fragment() any number of times; close(). The
// file on disk changes only at close(): until then the fragments are held
// here, so an action that never reaches close() (input ended, Ctrl-C, a
// crash) leaves the stage exactly as it was, or still missing. Opening
// checks, changing nothing, that the file can be saved, so that the
// dialogue can tell the user at once. Before the menu, the program calls
// finish_cut_short_saves() once.
//
// What a save promises
// --------------------
// 1. Old or new. After any kill, signal or power cut, and once anyone who
//    may read and write the stage has run the program again, the stage is
//    the old one or the new one. The exceptions: an addition on a file
//    system that keeps no records, where a power cut before the addition
//    is stored may keep a part of it; and a stage torn by a rewrite whose
//    copy no one but root or the copy's owner may read, which stays torn,
//    its record and copy with it, until one of them runs the program (or
//    its record is removed by hand); no run of anyone else's saves into
//    it meanwhile but a replace, which writes a whole new stage.
// 2. A save told done is never undone: nothing is put back over a stage
//    that is not what the save being undone could have left.
// 3. Nothing someone who may not write the stage puts beside it can make a
//    save fail, lose it, make it go on without taking turns, or get
//    itself opened, read, written or put into the stage. At most, one who
//    may read the stage can delay a save by holding a read lock on it; the
//    save then says what it waits for, and Ctrl-C ends the wait. Where no
//    one watches the wait (host::watched()), it lasts unwatched_wait at the
//    most, and the save is refused, unchanged, naming the holder. Beside
//    the stage, the program opens only the copy a record names and, at the
//    start of a run, each regular file with one name that is named as a
//    save's new stage or copy: once, to read, following no link and
//    waiting for no lease; it reads nothing of it, and tries a lock of it
//    without waiting, to see whether a running save holds it as its own
//    (next_run.cpp). One held, or that cannot be opened, is never removed.
// 4. Nothing a save makes gives anyone more than the stage gives them.
// 5. No file ever has a name of the save's with other than its final
//    rights: a new stage is complete, with the stage's rights, before it is
//    named (save_by_rename.cpp), but where no file can be made without a
//    name.
// 6. Nothing is rewritten in place or put back without taking turns.
// 7. Signals wait: every signal that can be caught, but a fault of the
//    program's own, waits from a save's first change of the stage's bytes
//    or names to its end, and is then taken with its usual note
//    (save_guard.h). An addition's record is set before that (its steps,
//    save_in_place.cpp), and finishing another save's record may be cut
//    short by Ctrl-C, as the start of a run may: the next run does it again.
//
// What may be on and beside the stage
// -----------------------------------
// The lock. No file: saves take turns on a lock of the stage's own file
//   (stage_lock.h).
// The record, "user.stage_creator": an extended attribute of the stage
//   (save_record.h; an alternate data stream on Windows). The system lets
//   exactly those who may write the stage set it, and those who may read
//   it read it, so it shows no one more than the stage does, and no one but
//   a writer can plant one. A rewrite in place sets and stores it before it
//   changes a byte of the stage; an addition sets it before it adds; each
//   removes it once the change is stored. A file system that keeps no user
//   attributes (some network and removable ones) has no records: an
//   addition there goes on without one, and a rewrite in place is refused,
//   before the first question where it can be foreseen.
// A new stage, ".stage_1_1.new-X" (X six letters and digits), which a kill
//   leaves only between its naming and its rename (save_by_rename.cpp).
//   The save holds it as its own, by a lock of the open file
//   (disk::hold_as_own()), from its making to its rename: the start of a
//   run leaves a file so held, as it is a running save's, even where that
//   save's turn is on a stage another replace has put out of place.
// A copy of the old stage, ".stage_1_1.old-X", made only for a rewrite in
//   place of a stage over largest_kept_in_record bytes (old_stage.h), named
//   by the record, and held as the save's own, as a new stage is, from its
//   making until the save's turn ends.
// Nothing else. Names that only look like these, and what development
//   builds from before the record left (".stage_1_1.lock", ".stage_1_1.old",
//   ".stage_1_1.X"), are ordinary files: no save opens, makes, locks, waits
//   for, removes or names them.
//
// The ways of saving
// ------------------
// close() reaches the stage (stage_turn::reach(): it opens the name, takes
// its turn, and looks again under the lock, starting again at most
// stage_turn::reach_tries times where the name led elsewhere meanwhile),
// then save_held() picks one way from that look, each the list of its
// steps above its function:
// - a new file, where there is no stage (make_new_stage());
// - a replace ('r' where a new file can stand in for the stage:
//   replace_stage());
// - a rewrite in place ('r' on a stage that has other names, another
//   user's, or one a rename cannot replace: rewrite_in_place());
// - an addition ('o', 'e': add_to_stage()).
// Refused, before the first question where the first look shows it and
// otherwise at the save, unchanged: a directory, FIFO or device; a stage
// that may not be changed (immutable), or only added to ('r'); one with
// other names in a directory others may write (anyone could have linked
// their own file there); a link that is not to be followed; a rewrite in
// place where no record can be kept (stage_checks.h).
// A rewrite in place or an addition after a replace in the same run whose
// flush of the directory failed flushes the directory again before it is
// told done (store_name()).
// The next run (next_run.h) finishes a save a kill cut short, from its
// record, under the stage's lock; a save that finds a record on the stage
// under its lock finishes it first.
//
// What the user is told
// ---------------------
// | where it failed or what was found     | standard error, after "stage_1_1"      |
// |---------------------------------------|----------------------------------------|
// | the first look: refused               | ": cannot open: " and the reason; for  |
// |                                       |   rights, what they lack (rights_      |
// |                                       |   refusal.h)                           |
// | before the stage changed              | " was not saved and is unchanged: "    |
// | stored, the directory's flush failed  | " was saved, but may not survive a     |
// |                                       |   power cut: "                         |
// | the change failed, putting back too   | " was not saved, and may hold part of  |
// |                                       |   it: " (the record stays)             |
// | saved, a leftover could not go        | " was saved; " and what stays          |
// | a wait of quiet_tries × turn_retry    | ": waiting for ..." with the holder    |
// | 'r' over another program's change     | " had been changed by another program  |
// |                                       |   since this dialogue began; ..."      |
// | the next run: a save cut short        | ": a save by U on D at T UTC of the    |
// |                                       |   speed edit ('e') was cut short; ..." |
// |                                       |   (next_run.cpp)                       |
// | the next run: a leftover that stays   | ": left ..." with its owner            |
// The dialogues print the first five (dialogues/steps.cpp); a signal's own
// notes are app/interruption.cpp's.
//
// Where Windows differs
// ---------------------
// There is no unnamed file and no directory to flush: a new stage is made
// under its temporary name, its maker's alone, written, given the stage's
// attributes and access list, flushed and closed, and put in place with
// ReplaceFileW (MoveFileExW, written through, where there is no stage),
// which keeps the old stage's attributes, access lists and streams (Wine's
// keeps none: hence the copy before). ReplaceFileW cannot be written
// through: the flush of the new file before it is what makes the replace
// safe from a power cut, which finds the old stage or the new one, whole.
// A program that holds the stage open without sharing its removal keeps
// ReplaceFileW from it: the replace waits for it, and then rewrites in
// place. One that shares reading alone keeps the rewrite from it too: the
// save waits for it as long as it holds, as for one that keeps the stage
// from being opened (stage_turn::open_once()). The lock is LockFileEx on a
// byte far beyond the end of the stage, which blocks no reader; a replace
// takes it for itself too, as two ReplaceFileW calls at once get in each
// other's way; saves that wait are let go first (stage_lock.h). The record
// is an alternate data stream of the stage where the volume has them
// (NTFS), and otherwise there is none. There are no user ids: the stage's
// owner never keeps a new file from standing in for it. Links are not
// followed; one of Wine's host, which Wine shows as the file it leads to,
// is told by that file's own path.
class stage_file {
 public:
  static constexpr const auto& name = stage_name;

  // What the stage file tells on the way, which is not a failure: that a
  // save waits for another program, or that it replaced another program's
  // change.
  using note_call = std::function<void(const std::string& note)>;

  stage_file(disk& on, host& system, note_call notes = nullptr);

  // Whether there is a stage on `on`: the name, or the file its links lead
  // to (something where a link is not to be followed).
  static bool exists(disk& on);

  // Before the menu: finishes what saves cut short left on and beside the
  // stage. One line each for what the user should know.
  std::vector<std::string> finish_cut_short_saves();

  // Prepare to replace the whole file, or to add to its end (creating it
  // when missing, even if nothing is added). False, with the reason in
  // *err, when it could not be saved.
  bool open_for_create(std::string* err) { return open(mode::create, err); }
  bool open_for_append(std::string* err) { return open(mode::append, err); }

  // Adds one fragment; a "%d" in it is replaced by value.
  void write_fragment(std::string_view fragment, int value = 0);

  // Saves everything written since the open; the reason goes in *err when
  // the result is not `saved`.
  save_result close(std::string* err);

 private:
  enum class mode { closed, create, append };

  bool open(mode m, std::string* err);
  // One check of the stage, for open(); first_look_ is what it found.
  bool open_once(mode m, std::string* err);
  // Whether an existing stage at `path` may be saved in mode `m` by this
  // user: written, and read too where it may have to be rewritten in place.
  bool may_save(mode m, const std::string& path, const disk::facts& found, std::string* err);
  // Whether this user may make a file in the directory of `path`, as a new
  // stage is made.
  bool may_make_beside(const std::string& path, std::string* err);
  // How the save opens the stage it reaches.
  disk::access reach_access(mode m) const;

  // Saves the stage that `turn` holds, the way its look picks.
  save_result save_held(mode m, stage_turn& turn, const save_job& job, std::string* err);
  // The stage rewritten in place or added to, with its turn taken alone,
  // and what a replace told of that (`kept_open`).
  save_result save_in_place(mode m, stage_turn& turn, const save_job& job, bool kept_open,
                            std::string* err);
  // Where the stage's name may not be stored yet: stores it, or makes
  // *result not_durable.
  void store_name(const held_stage& stage, save_result* result, std::string* err);
  void tell(const std::string& note) const;

  disk& disk_;
  host& host_;
  note_call notes_;
  mode mode_ = mode::closed;       // how close() will change the file
  std::string pending_;            // fragments written since the open
  disk::facts first_look_;         // what the dialogue's open found
  bool readable_ = false;          // and whether it may be read
  bool replaced_another_ = false;  // a stage another replace put in while this one ran
  bool reach_again_ = false;       // a replace found the stage kept from every save
};
