#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "stage/disk.h"
#include "stage/host.h"

// How saves of one stage take turns.
//
// Their lock is a write lock on the stage's own file. Only a program that
// may write the stage can open it to write, and so take the lock; the
// system lets go of it when the program ends, however it ends, so nothing
// is left to clean up; and no file beside the stage is needed, so nothing
// planted there can take its place. A replace, which writes nothing into
// the stage, opens it only to read and takes a read lock, which it shares
// with other replaces: it waits for the saves that write into the stage,
// and breaks no other program's read lease on it. A program that holds a
// read lock on the stage (fcntl's; flock's are apart) delays a save: the
// save then waits, names the holder after quiet_tries, and Ctrl-C ends the
// wait. A missing stage has nothing to lock: it is made under its name in
// one step that fails where the name is taken, and the save then starts
// again on the stage that took it.
//
// Calling sequence, as stage_file::close() follows it: a stage_turn;
// reach() until it is not `again` (at most reach_tries times); where it is
// `held`, take_alone() if the save writes into a stage it reached shared;
// the save; let_waiting_go_first(), still under the save's guard; then,
// once the guard has ended, end(), which closes the stage and so lets go
// of the lock.

// Between two tries of a lock, or of a stage, that another program holds.
constexpr std::chrono::milliseconds turn_retry{10};
// Tries before a wait is told: quiet_tries × turn_retry, a second.
constexpr int quiet_tries = 100;

// The longest a save waits for its turn where no one watches the wait
// (host::watched()), all its waits together: unwatched_wait_tries ×
// turn_retry. At a terminal a save waits as long as the holder holds, and
// Ctrl-C ends the wait.
constexpr std::chrono::seconds unwatched_wait{60};
constexpr int unwatched_wait_tries = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(unwatched_wait) / turn_retry);

// What is left of a save's wait where no one watches it. Whether anyone
// does is asked of the host the first time a wait goes on past
// quiet_tries, so that a save that does not wait asks nothing.
class wait_budget {
 public:
  // Whether the wait is bounded: no one watches it.
  bool bounded(host& h) {
    if (!known_) {
      known_ = true;
      if (!h.watched()) tries_left_ = unwatched_wait_tries - quiet_tries;
    }
    return tries_left_ >= 0;
  }
  bool spent() const { return tries_left_ == 0; }
  void spend() {
    if (tries_left_ > 0) --tries_left_;
  }

 private:
  bool known_ = false;
  int tries_left_ = -1;  // unbounded
};

// What a wait tells, once, after quiet_tries: what the system says of the
// holder of the lock.
using waiting_note = std::function<void(const disk::holder& who)>;

// The line a save tells while it waits for the lock, after the stage's
// name: another save of this program, or another program that holds a lock
// on the stage, with its process where the system names it
// (lock_holder_told()).
std::string lock_wait_line(host& h, const disk::holder& who);
// Who holds the lock, in parentheses: its process, the process's name and
// user, as far as the system tells ("(process 4120 (python3) of alice)"),
// or that the system does not say which process, and why where it says.
std::string lock_holder_told(host& h, const disk::holder& who);

// Waits for the lock of the stage open as `stage`, spending `budget`. False
// where the system gives no such lock, the wait failed or the budget ran
// out.
bool take_turn(disk& d, host& h, disk::handle stage, const waiting_note& note, wait_budget* budget,
               std::string* err);

// Waits until no save runs on the stage open (to read) as `stage`, and keeps
// saves waiting until it is closed: a replace, which writes nothing into the
// stage, takes turns with the saves that do so, and leaves another
// program's read lease on the stage alone. Two replaces may run at once:
// each puts a whole new file in the stage's place, the later one last.
bool take_shared_turn(disk& d, host& h, disk::handle stage, const waiting_note& note,
                      wait_budget* budget, std::string* err);

// Takes the lock of `stage` if no other program holds it, without waiting.
bool take_turn_now(disk& d, disk::handle stage);

// What a save tells while it waits, after the stage's name.
inline constexpr const char* waiting_for_holder = ": waiting for another program to let go of it";

// Whether another program holds the stage at `path` open so that it can be
// neither replaced nor written, where files have sharing modes (on
// Windows, one that shares reading alone): then no way of saving can go
// on, and a save waits for it as for a holder that keeps the stage from
// being opened at all.
bool kept_from_every_save(disk& d, const std::string& path);

// The stage as a save holds it: where it is, the file open and locked,
// and what a look at it under the lock found.
struct held_stage {
  std::string path;
  disk::handle file = 0;
  disk::facts facts;
  // Opened to read and write beside `file` where a record must be
  // finished through an addition's, or a stage reached shared is to be
  // written; closed with it, as closing either lets go of the lock.
  disk::handle second = 0;
  bool has_second = false;
  bool shared = false;  // opened to read, its turn shared with other replaces
  // The copy of the old stage the save made beside it, kept open, and so
  // held as the save's own, until the turn ends: closed with `file`.
  disk::handle copy = 0;
  bool has_copy = false;
  // What the save made beside it and could not remove: told with how the
  // save ended.
  std::string left;
};

// A save's turn on the stage, from its first reach for it to its end. Its
// states, and the calls that move it from one to the next:
//
//   from              call and outcome                           to
//   reaching          reach(): again (the name led elsewhere)     reaching
//   reaching          reach(): missing, or failed                 done
//   reaching          reach(): held, opened to read, to replace   held_shared
//   reaching          reach(): held, opened to write into it      held_alone
//   held_shared       take_alone()                                held_alone
//   held_*            let_waiting_go_first(): none waits          held_* (end(): done)
//   held_*            let_waiting_go_first(): others marked       letting_go_first
//   letting_go_first  end(): each had its turn, or a second went  done
//   any               end()                                       done
//
// On Windows each replace puts another file in the stage's place, so a
// save that waits for one would have to find and lock the new file before
// that program's next save does, and a copy that saves dialogue after
// dialogue would take every turn. So a save that waits marks it, and one
// that finds the stage replaced when its turn comes keeps that file marked
// until it has its turn on the new one (reach()); a save that ends while
// such marks are on its stage lets go of the lock and waits, a second at
// the most, until each of those saves has its turn (end()). Elsewhere the
// disk keeps no marks, and none of that happens.
class stage_turn {
 public:
  enum class state { reaching, held_shared, held_alone, letting_go_first, done };
  enum class reached { held, missing, again, failed };
  using note_call = std::function<void(const std::string& note)>;

  // How often the name may lead elsewhere while the save waits for the lock
  // before the save gives up. Each time, another program put a file in the
  // stage's place, as every replace by another copy of this one does: a
  // save that waits behind a few such copies may find it moved many times.
  static constexpr int reach_tries = 100;
  // The tries a save that ends gives the saves that waited for its turn to
  // take theirs, where the system shows them: waiting_saves_tries ×
  // turn_retry, a second, far longer than one takes to find and lock it.
  static constexpr int waiting_saves_tries = 100;

  stage_turn(disk& d, host& h, note_call tell) : disk_(d), host_(h), tell_(std::move(tell)) {}
  ~stage_turn() { end(); }
  stage_turn(const stage_turn&) = delete;
  stage_turn& operator=(const stage_turn&) = delete;

  // Opens the stage `how`, takes its turn (shared where `how` is to read
  // and replaces share turns) and looks at it again under the lock. With
  // `whole` ('r'), a stage that takes only additions is refused. On
  // `missing` and `failed` the turn is done; on `again` the save reaches
  // again.
  reached reach(disk::access how, bool whole, std::string* err);
  // The stage opened to read and write too, and its turn taken for this
  // save alone: for a stage reached shared that is to be rewritten in
  // place after all.
  bool take_alone(std::string* err);
  // Where other programs' saves are marked as waiting for this turn: lets
  // go of the lock, and true; end() then waits for them.
  bool let_waiting_go_first();
  // Waits for those let go first, then closes the stage and what it kept
  // open: the turn is done.
  void end();

  state now() const { return state_; }
  held_stage& stage() { return stage_; }
  const std::string& path() const { return stage_.path; }

 private:
  // The stage's name opened `how`, links followed as resolve_stage()
  // allows, another program's lease waited for.
  disk::opened open_stage(disk::access how, bool whole, std::string* err);
  // The stage at `path` opened `how`, once: `busy` too where it opened,
  // but another program keeps it from every save (kept_from_every_save()).
  disk::opened open_once(const std::string& path, disk::access how, std::string* err);
  // The turn taken, and the stage looked at under it.
  bool take_and_look(bool whole, std::string* err);
  // `held` where the name still leads to the file whose turn was taken;
  // `again` where it does not, the file let go of (kept, marked, where
  // `marked`); `failed` where the look failed.
  reached still_named(bool marked, std::string* err);
  // Whether the stage reached to be replaced may be written, as at the
  // dialogue's start.
  bool writable(std::string* err);
  void close_stage();
  // Closes the stage waited for and found replaced, once this save has its
  // turn on another, or ends.
  void drop_passed();
  // A note that the save waits, told the first time, with the holder where
  // the system names one.
  waiting_note wait_teller() const;

  disk& disk_;
  host& host_;
  note_call tell_;
  state state_ = state::reaching;
  held_stage stage_;
  bool open_ = false;  // whether stage_.file is open
  // What is left of the wait for the turn, across every reach.
  wait_budget budget_;
  // The stage this save waited for, which another file replaced meanwhile:
  // kept open, and marked as waited for, until this save has its turn on
  // the file that took its place, so that the program that replaced it
  // lets this save go before its own next one.
  disk::handle passed_ = 0;
  bool has_passed_ = false;
};
