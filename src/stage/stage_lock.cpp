#include "stage/stage_lock.h"

#include <memory>

#include "stage/save_guard.h"
#include "stage/stage_checks.h"
#include "stage/stage_name.h"

namespace {

// The words for what holds the stage, in the lines a wait tells, after the
// stage's name. Another save of this program, where the holder's process
// runs it; otherwise another program, whose lock on the stage keeps the
// save waiting (a reader's read lock among them).
constexpr const char* waiting_for_own_save = ": waiting for another save of this program to end";
constexpr const char* waiting_for_other_lock =
    ": waiting for another program to let go of its lock on it";
// Where the system names no process for the lock, and where it says why.
constexpr const char* process_untold = "the system does not say which process";
constexpr const char* open_file_description_lock = ": an open file description lock";

// Why a save no one watches gave up its wait, before the holder where the
// system tells of one.
const std::string unwatched_for = " held it for " + std::to_string(unwatched_wait.count()) +
                                  " s, and no one watches this wait to end it";
const std::string held_unwatched = "another program" + unwatched_for;
const std::string held_unwatched_by_own_save = "another save of this program" + unwatched_for;

// What the note of a signal that ends the wait says holds the stage, in
// the waiting line's words.
save_guard::holder kind_of(const disk::holder& who) {
  return who.this_program ? save_guard::holder::own_save : save_guard::holder::other_program;
}

// Tries the lock, shared or not, quietly for a while; then tells `note`
// once who holds it. Where someone watches, the wait is then the system's,
// which a signal ends; where no one does, the tries go on until the budget
// is spent. Each try that finds it held tells the guard what holds it, for
// the note a signal's handler writes.
bool take_lock(disk& d, host& h, disk::handle stage, bool shared, const waiting_note& note,
               wait_budget* budget, std::string* err) {
  for (int tries = 0;; ++tries) {
    disk::holder who;
    const disk::locked got =
        shared ? d.try_shared_lock(stage, &who, err) : d.try_lock(stage, &who, err);
    switch (got) {
      case disk::locked::taken: save_guard::waits_for(save_guard::holder::none_seen); return true;
      case disk::locked::failed: return false;
      case disk::locked::held: break;
    }
    save_guard::waits_for(kind_of(who));
    if (tries == quiet_tries && note) note(who);
    if (tries >= quiet_tries) {
      if (!budget->bounded(h)) break;
      if (budget->spent()) {
        *err = (who.this_program ? held_unwatched_by_own_save : held_unwatched) +
               lock_holder_told(h, who);
        return false;
      }
      budget->spend();
    }
    h.pause(turn_retry);
  }
  const bool taken = shared ? d.wait_shared_lock(stage, err) : d.wait_lock(stage, err);
  if (taken) save_guard::waits_for(save_guard::holder::none_seen);
  return taken;
}

}  // namespace

std::string lock_wait_line(host& h, const disk::holder& who) {
  return std::string(stage_name) +
         (who.this_program ? waiting_for_own_save : waiting_for_other_lock) +
         lock_holder_told(h, who);
}

std::string lock_holder_told(host& h, const disk::holder& who) {
  if (who.process <= 0)
    return std::string(" (") + process_untold + (who.unnamed ? open_file_description_lock : "") +
           ")";
  std::string told = "process " + std::to_string(who.process);
  if (!who.command.empty()) told += " (" + who.command + ")";
  if (who.user != disk::no_id) told += " of " + h.name_of_user(who.user);
  return " (" + told + ")";
}

bool take_turn(disk& d, host& h, disk::handle stage, const waiting_note& note, wait_budget* budget,
               std::string* err) {
  return take_lock(d, h, stage, false, note, budget, err);
}

bool take_shared_turn(disk& d, host& h, disk::handle stage, const waiting_note& note,
                      wait_budget* budget, std::string* err) {
  return take_lock(d, h, stage, true, note, budget, err);
}

bool kept_from_every_save(disk& d, const std::string& path) {
  if (!d.can().sharing_modes || !d.kept_open(path)) return false;
  // An open to write, which writes nothing: refused as busy only by such a
  // holder.
  disk::handle probe = 0;
  std::string ignored;
  const disk::opened o = d.open(path, disk::access::write, &probe, &ignored);
  if (o == disk::opened::done) d.close(probe, &ignored);
  return o == disk::opened::busy;
}

bool take_turn_now(disk& d, disk::handle stage) {
  disk::holder who;
  std::string ignored;
  return d.try_lock(stage, &who, &ignored) == disk::locked::taken;
}

// -- A save's turn --------------------------------------------------------

// Reaching the stage:
// 1. Its name opened `how`, its last link not followed: a link is followed
//    only as resolve_stage() allows, then the file it leads to is opened.
//    Another program's lease, or its hold that keeps the stage from being
//    opened so or from every save (open_once()), is waited for, told after
//    quiet_tries.
// 2. Marked as waiting, where the system shows it (Windows), so that the
//    save that holds the turn now lets this one go first.
// 3. The turn taken, waiting with Ctrl-C free to end the wait, and the
//    stage looked at once more, through what was opened: nothing the
//    dialogue's first look found is trusted from here on.
// 4. A replace that shares its turn looks at the name just before its
//    rename instead, which puts the new stage there whatever took the name
//    meanwhile; it reaches again only where the file it opened has no name
//    left, another replace having put its stage in its place already.
// 5. Otherwise the name must still lead to the file the lock is on: where
//    another program replaced the stage while the save waited, it lets go
//    and reaches again.
stage_turn::reached stage_turn::reach(disk::access how, bool whole, std::string* err) {
  state_ = state::reaching;
  stage_ = held_stage{};
  const disk::opened o = open_stage(how, whole, err);  // 1
  if (o == disk::opened::link) return reached::again;
  if (o != disk::opened::done) {
    state_ = state::done;
    return o == disk::opened::missing ? reached::missing : reached::failed;
  }
  open_ = true;
  stage_.shared = how == disk::access::read;
  const bool marked = disk_.can().waiting_marks && disk_.mark_waiting(stage_.file, true);  // 2
  reached r = take_and_look(whole, err) ? reached::held : reached::failed;                 // 3
  const bool shares = stage_.shared && disk_.can().replaces_share_turns;
  if (r == reached::held && shares && stage_.path == stage_name) {  // 4
    if (stage_.facts.names == 0) r = reached::again;
  } else if (r == reached::held) {
    r = still_named(marked, err);  // 5
  }
  if (r != reached::held) {
    close_stage();
    if (r == reached::failed) state_ = state::done;
    return r;
  }
  if (marked) disk_.mark_waiting(stage_.file, false);
  state_ = stage_.shared ? state::held_shared : state::held_alone;
  return r;
}

disk::opened stage_turn::open_stage(disk::access how, bool whole, std::string* err) {
  std::string path = stage_name;
  disk::opened o = open_once(path, how, err);
  if (o == disk::opened::link) {
    disk::facts found;
    if (!resolve_stage(disk_, &path, &found, err) || !acceptable(disk_, whole, path, found, err))
      return disk::opened::failed;
    if (found.what == disk::kind::missing) o = disk::opened::missing;
    if (found.what == disk::kind::regular) o = open_once(path, how, err);
  }
  stage_.path = path;
  // Another program must let go of it first: it is asked to, and the save
  // waits, saying so after quiet_tries; Ctrl-C ends the wait, and where no
  // one watches, the budget does.
  for (int tries = 0; o == disk::opened::busy; ++tries) {
    save_guard::waits_for(save_guard::holder::other_program);
    if (tries == quiet_tries) tell_(std::string(stage_name) + waiting_for_holder);
    if (tries >= quiet_tries && budget_.bounded(host_)) {
      if (budget_.spent()) {
        *err = held_unwatched;
        return disk::opened::failed;
      }
      budget_.spend();
    }
    host_.pause(turn_retry);
    o = open_once(path, how, err);
  }
  return o;
}

// A replace opens the stage only to read, which a holder that shares
// reading alone lets it do; but it keeps the stage from the replace, and
// from the rewrite in place that would stand in for it, for as long as it
// holds. Such a holder is waited for here, before any file is made beside
// the stage and while Ctrl-C still ends the wait at once.
disk::opened stage_turn::open_once(const std::string& path, disk::access how, std::string* err) {
  const disk::opened o = disk_.open(path, how, &stage_.file, err);
  if (o != disk::opened::done || how != disk::access::read || !kept_from_every_save(disk_, path))
    return o;
  std::string ignored;
  disk_.close(stage_.file, &ignored);
  return disk::opened::busy;
}

bool stage_turn::take_and_look(bool whole, std::string* err) {
  const waiting_note waiting = wait_teller();
  // Replaces share their turn where a rename puts one whole file in the
  // stage's place in one step, whichever comes last. Windows' ReplaceFileW
  // moves the old stage away first, and two at once get in each other's
  // way: there a replace takes the stage's lock for itself, as Windows lets
  // a program do through a file it opened only to read.
  const bool turn = stage_.shared && disk_.can().replaces_share_turns
                        ? take_shared_turn(disk_, host_, stage_.file, waiting, &budget_, err)
                        : take_turn(disk_, host_, stage_.file, waiting, &budget_, err);
  // With a turn here, the stage waited for before has no place to keep.
  if (turn) drop_passed();
  return turn && disk_.look_open(stage_.file, &stage_.facts, err) &&
         acceptable(disk_, whole, stage_.path, stage_.facts, err) && writable(err);
}

stage_turn::reached stage_turn::still_named(bool marked, std::string* err) {
  std::string now_path = stage_name;
  disk::facts now;
  const bool looked = stage_.path == stage_name ? disk_.look(now_path, &now, err)
                                                : resolve_stage(disk_, &now_path, &now, err);
  if (!looked) return reached::failed;
  if (now_path == stage_.path && same_file(now, stage_.facts)) return reached::held;
  // Its turn is let go of, and the file kept, marked, while the save waits
  // for the file that took its place: the program that replaced it then
  // sees this save still waiting when its save ends.
  std::string ignored;
  if (marked && disk_.unlock(stage_.file, &ignored)) {
    passed_ = stage_.file;
    has_passed_ = true;
    open_ = false;
  }
  return reached::again;
}

bool stage_turn::writable(std::string* err) {
  // Opened to write, it is; opened to read for a replace, a stage made
  // read-only during the dialogue is refused as at its start. The
  // permission bits tell where the stage is this user's, so that only a
  // stage they keep from its own owner is asked about, in the system's
  // words.
  if (!stage_.shared) return true;
  const long long me = disk_.user();
  const bool own = stage_.facts.owner == me || stage_.facts.owner == disk::no_id;
  if (me == 0 || (own && (stage_.facts.mode & 0200) != 0)) return true;
  return disk_.may(stage_.path, disk::use::write, err);
}

// Taking the turn alone, for a stage reached shared:
// 1. The stage opened to read and write beside the first handle, which
//    stays open: closing it would let go of every lock of this program's
//    on the stage. Where a lock is the handle's own (Windows), the shared
//    one would keep this program's own second handle out: there the first
//    handle goes.
// 2. The turn taken on it, marked as waiting meanwhile where the system
//    shows it.
// 3. The stage looked at again: it must be the file reached.
bool stage_turn::take_alone(std::string* err) {
  if (state_ != state::held_shared) return state_ == state::held_alone;
  disk::handle file = 0;
  if (disk_.open(stage_.path, disk::access::read_and_write, &file, err) != disk::opened::done)
    return false;
  if (disk_.can().locks_per_handle) {
    std::string dropped;
    disk_.close(stage_.file, &dropped);
  } else {
    stage_.second = stage_.file;
    stage_.has_second = true;
  }
  stage_.file = file;
  stage_.shared = false;
  state_ = state::held_alone;
  const bool marked = disk_.can().waiting_marks && disk_.mark_waiting(stage_.file, true);
  const bool turn = take_turn(disk_, host_, stage_.file, wait_teller(), &budget_, err);
  if (marked) disk_.mark_waiting(stage_.file, false);
  disk::facts opened;
  if (!turn || !disk_.look_open(stage_.file, &opened, err)) return false;
  if (!same_file(opened, stage_.facts)) {
    *err = "another file took the stage's name during the save";
    return false;
  }
  stage_.facts = opened;
  return true;
}

bool stage_turn::let_waiting_go_first() {
  if (state_ != state::held_shared && state_ != state::held_alone) return false;
  if (!disk_.can().waiting_marks) return false;
  std::string ignored;
  if (!disk_.others_waiting(stage_.file) || !disk_.unlock(stage_.file, &ignored)) return false;
  state_ = state::letting_go_first;
  return true;
}

void stage_turn::end() {
  // Each one that waited has its turn once its mark is gone: on this file,
  // or on the file that took its place. Ctrl-C ends this wait at once.
  for (int tries = 0; state_ == state::letting_go_first && tries < waiting_saves_tries &&
                      disk_.others_waiting(stage_.file);
       ++tries)
    host_.pause(turn_retry);
  close_stage();
  drop_passed();
  state_ = state::done;
}

void stage_turn::close_stage() {
  std::string ignored;
  if (open_) disk_.close(stage_.file, &ignored);
  if (stage_.has_second) disk_.close(stage_.second, &ignored);
  if (stage_.has_copy) disk_.close(stage_.copy, &ignored);
  open_ = false;
  stage_.has_second = false;
  stage_.has_copy = false;
}

void stage_turn::drop_passed() {
  if (!has_passed_) return;
  std::string ignored;
  disk_.close(passed_, &ignored);
  has_passed_ = false;
}

waiting_note stage_turn::wait_teller() const {
  auto told = std::make_shared<bool>(false);
  return [this, told](const disk::holder& who) {
    if (*told) return;
    *told = true;
    tell_(lock_wait_line(host_, who));
  };
}
