#include "stage/next_run.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "stage/fragments.h"
#include "stage/old_stage.h"
#include "stage/save_guard.h"
#include "stage/stage_checks.h"
#include "stage/stage_name.h"
#include "stage/temporary_names.h"

namespace {

// The most names a run reads of the stage's directory at its start.
constexpr std::size_t listing_bound = 4096;

// What the next run tells of a save cut short, after the stage's name and
// which_save().
constexpr const char* was_put_back =
    " was cut short; the stage was put back as it was before that save, whose changes are "
    "lost and must be made again";
constexpr const char* was_cut_back =
    " was cut short; what it had added was taken off again, and must be added again";
constexpr const char* was_kept =
    " was cut short after it had written the stage, which keeps its changes";
// The old stage under a record: the save had not changed it yet, or a run
// had put it back and was cut short itself before the record went. No
// file tells the two apart.
constexpr const char* was_not_begun =
    " was cut short; the stage is as it was before that save, which had not changed it yet or "
    "has been put back since: its changes must be made again";
// These two end with what to compare the stage with (dialogue::compare).
constexpr const char* was_changed_since =
    " was cut short, and the stage has been changed since; it was left as it is: ";
constexpr const char* copy_unusable = " was cut short, and the copy of the old stage it kept, ";
constexpr const char* copy_unusable_end = ", cannot be used; the stage may be torn: ";
constexpr const char* put_back_failed =
    " was cut short, and putting the old stage back failed; the next run tries again: ";
// A stage whose copy this user may not read: who can finish the save, or
// how its record can go by hand instead.
constexpr const char* copy_forbidden =
    " was cut short, and the stage may be torn; the copy of the old stage it kept, ";
constexpr const char* copy_forbidden_reason = ", may not be read by this user (";
constexpr const char* copy_forbidden_who = "): root, or ";
constexpr const char* copy_forbidden_once = " once they may read it";
constexpr const char* copy_forbidden_end =
    ", can finish that save by running this program; or, once the stage has been checked, its "
    "record can be removed by hand: ";
// Where files have no owners (Windows), who may read the copy.
constexpr const char* copy_reader = "): a user the copy's access list lets read it";
#ifdef _WIN32
constexpr const char* record_removal = "Remove-Item stage_1_1 -Stream stage_creator.save";
#else
constexpr const char* record_removal = "setfattr -x user.stage_creator stage_1_1";
#endif
// Why a save into such a stage is refused.
constexpr const char* torn_unfinished =
    "a save cut short may have torn it, and that save must be finished first, by one who may "
    "read its copy";
constexpr const char* unreadable_record =
    ": a record of a save that this program cannot read was on the stage, and was removed: ";
// What the next run tells of what stays beside the stage.
constexpr const char* left_beside = ": left ";
constexpr const char* left_beside_end =
    ", named as a save's leftover, which this user may not remove here; it never stops a save: "
    "its owner or the directory's owner may remove it by hand";
// A file under such a name that this run may not open to see whether a
// running save holds it: it may be that save's, and is never removed
// unseen.
constexpr const char* left_unopened =
    ", named as a save's leftover, which this user may not open to see whether a running save "
    "holds it: ";
constexpr const char* left_unopened_end =
    "; it never stops a save: the next run of one who may read it removes it, or its owner "
    "may remove it by hand";
// Where files have no owners (Windows).
constexpr const char* left_unremoved =
    ", which a save cut short left and which could not be removed: ";
constexpr const char* left_unremoved_end = "; the next run tries again, or remove it by hand";

// "on 2026-12-26 at 10:15 UTC": one time for a whole team, whatever zone
// each member's machine is set to, and read from no environment variable
// (the local time would be TZ's).
std::string when(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm* utc = std::gmtime(&t);
  char text[40];
  if (utc == nullptr || std::strftime(text, sizeof text, "on %Y-%m-%d at %H:%M UTC", utc) == 0)
    return "at an unknown time";
  return text;
}

// The dialogue a save was, in the menu's words, and what the stage is to be
// compared with once its record, which held what it wrote, has gone.
struct dialogue {
  const char* name;
  const char* compare;
};
constexpr dialogue new_stage_dialogue = {
    "the new stage ('r')", "compare it with what the 'r' dialogue would have written"};
constexpr dialogue optional_dialogue = {"the optional values added ('o')",
                                        "compare it with what the 'o' dialogue would have added"};
constexpr dialogue edit_dialogue = {"the speed edit ('e')",
                                    "compare it with what the 'e' dialogue would have added"};

// Whether `added` begins with the stage's header, its line ends as the
// platform writes them (CR LF on Windows): only the speed edit's addition
// does, as the optional values begin with their own lines.
bool begins_with_header(std::string_view added) {
  std::size_t at = 0;
  for (char c : header_block) {
    if (c == '\n' && at < added.size() && added[at] == '\r') ++at;
    if (at == added.size() || added[at] != c) return false;
    ++at;
  }
  return true;
}

// Which dialogue made the save `record` is of: the record tells a rewrite,
// which only 'r' makes, from an addition, and the bytes it adds tell 'e'
// from 'o'.
const dialogue& dialogue_of(const save_record& record) {
  if (record.kind == save_record::change::rewrite) return new_stage_dialogue;
  return begins_with_header(record.added) ? edit_dialogue : optional_dialogue;
}

// "stage_1_1: a save by alice on 2026-12-26 at 10:15 UTC of the new stage
// ('r')", which the lines about a save cut short begin with.
std::string which_save(host& h, const save_record& record) {
  const std::string who = record.saver < 0 ? "someone" : h.name_of_user(record.saver);
  return std::string(stage_name) + ": a save by " + who + " " + when(record.time) + " of " +
         dialogue_of(record).name;
}

// The line for a stage whose copy `record` names and this user may not
// read (`why`): the copy, its owner and mode, and who can finish the save.
std::string forbidden_copy_line(disk& d, host& h, const held_stage& stage,
                                const save_record& record, const std::string& why) {
  const std::string copy = path_in(directory_of(stage.path), record.copy);
  disk::facts f;
  std::string ignored;
  std::string whose;
  std::string reader = copy_reader;
  if (d.look(copy, &f, &ignored) && f.owner != disk::no_id) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", f.mode & 07777U);
    const std::string owner = h.name_of_user(f.owner);
    whose = " (" + owner + "'s, mode " + mode + ")";
    reader = copy_forbidden_who + owner + copy_forbidden_once;
  }
  return which_save(h, record) + copy_forbidden + copy + whose + copy_forbidden_reason + why +
         reader + copy_forbidden_end + record_removal;
}

// A record no save of this program's could have made is of no use to
// anyone: it goes, and is told removed only once it is.
bool drop_unreadable(disk& d, held_stage& stage, const std::string& why,
                     std::vector<std::string>* told, std::string* failed) {
  std::string removal;
  if (!d.remove_record(stage.file, &removal)) {
    *failed = removal;
    return false;
  }
  told->push_back(std::string(stage_name) + unreadable_record + why);
  return true;
}

// What follows from the record's judgement of the stage (`judged` false
// where it could not be made, with why in `why`), for a record whose copy
// (where it names one and it was needed) is open as `copy`:
// - torn: the old stage is put back, stored and read back, and only then
//   does the record go; Ctrl-C may end the put-back, and the record stays;
// - new: what the stage holds is stored before the record goes;
// - old, or changed since: the record goes (a later change is never
//   undone).
// `dropped` is the record removed then: with its copy, where the copy was
// found to be the one it names; otherwise the record alone, and a copy
// goes with the start of a run, as a save's leftover.
bool finish_as_found(disk& d, host& h, held_stage& stage, const save_record& record,
                     const save_record& dropped, disk::handle copy, bool judged, found_as found,
                     std::string why, std::vector<std::string>* told, std::string* failed) {
  const std::string who = which_save(h, record);
  bool finished = judged;
  if (judged && found == found_as::torn) {
    save_guard::restoring(true);
    finished = put_back(d, stage.file, record, copy, &why);
    save_guard::restoring(false);
    if (finished)
      told->push_back(who +
                      (record.kind == save_record::change::addition ? was_cut_back : was_put_back));
  }
  if (judged && found == found_as::changed_since)
    told->push_back(who + was_changed_since + dialogue_of(record).compare);
  if (judged && found == found_as::old_stage) told->push_back(who + was_not_begun);
  if (judged && found == found_as::new_stage) told->push_back(who + was_kept);
  if (finished && found == found_as::new_stage) finished = d.sync(stage.file, &why);
  if (!finished) {
    told->push_back(who + put_back_failed + why);
    *failed = why;
    return false;
  }
  std::string note;
  if (!drop_record(d, stage, dropped, &note))
    told->push_back(std::string(stage_name) + ": " + note);
  return true;
}

// The record's judgement of the stage, with the copy open as `copy` where
// the record names one, and what follows from it.
bool judge_and_finish(disk& d, host& h, held_stage& stage, const save_record& record,
                      disk::handle copy, std::vector<std::string>* told, std::string* failed) {
  std::string why;
  disk::facts now;
  found_as found = found_as::changed_since;
  const bool judged = d.look_open(stage.file, &now, &why) &&
                      judge(d, stage.file, now.size, record, copy, &found, &why);
  return finish_as_found(d, h, stage, record, record, copy, judged, found, why, told, failed);
}

// Whether a stage whose record names a copy is already the old stage or the
// new one, which needs no copy: then the save is finished without opening
// it, as a copy this user may not read, or one held open, must not keep a
// whole stage's record on it. A look or a read that fails judges nothing,
// and the record stays, as it does where the copy is read.
bool finished_without_copy(disk& d, host& h, held_stage& stage, const save_record& record,
                           std::vector<std::string>* told, std::string* failed) {
  std::string why;
  disk::facts now;
  found_as found = found_as::changed_since;
  const judged j = d.look_open(stage.file, &now, &why)
                       ? judge_without_copy(d, stage.file, now.size, record, &found, &why)
                       : judged::failed;
  if (j == judged::needs_copy) return false;
  finish_as_found(d, h, stage, record, save_record{}, 0, j == judged::found, found, why, told,
                  failed);
  return true;
}

}  // namespace

bool drop_record(disk& d, held_stage& stage, const save_record& record, std::string* note) {
  std::string why;
  const bool gone = d.remove_record(stage.file, &why) && d.sync(stage.file, &why);
  const std::string copy =
      record.copy.empty() ? std::string() : path_in(directory_of(stage.path), record.copy);
  if (!gone) {
    *note = record_stays + why;
    // A record that stays still names its copy, which the next run needs
    // to judge the stage by: it stays too.
    if (!copy.empty()) *note += "; the copy " + copy + " stays with it for the next run";
    return false;
  }
  if (!copy.empty() && !d.remove(copy, &why)) {
    *note = "the copy " + copy + " could not be removed: " + why;
    return false;
  }
  return true;
}

// Finishing a record, under the stage's lock:
// 1. The record read; none, or a file system that keeps none: nothing to
//    do. One this program cannot read is removed (drop_unreadable()).
// 2. A record that names a copy: where the stage is already the old one
//    (its length and hash) or the new one, the record goes without the copy
//    being opened (finished_without_copy()). Otherwise the copy is used only
//    where it is the one file its name, inode and hash give (open_copy():
//    its device may change from one boot to the next, and is not held
//    against it). One whose reads fail stays, with its record, for the next
//    run. One this user has no right to read stays too, with its record,
//    for root or its owner, and the line says so: the stage may be torn, and
//    nothing is saved into it meanwhile. One that is not the copy makes the
//    record of no use: it goes, and the stage is to be checked. A stage
//    whose length lies outside the record's two is changed since, with no
//    copy opened either.
// 3. The stage judged against the record, and finished (judge_and_finish()).
bool finish_record(disk& d, host& h, held_stage& stage, std::vector<std::string>* told,
                   std::string* failed) {
  std::string bytes;
  std::string why;
  switch (d.read_record(stage.file, &bytes, &why)) {  // 1
    case disk::record::none:
    case disk::record::unsupported: return true;
    case disk::record::failed: *failed = why; return false;
    case disk::record::found: break;
  }
  save_record record;
  if (!decode(bytes, &record, &why)) return drop_unreadable(d, stage, why, told, failed);
  if (!record.copy.empty() && finished_without_copy(d, h, stage, record, told, failed))  // 2
    return failed->empty();
  disk::handle copy = 0;
  switch (record.copy.empty() ? copy_is::usable
                              : open_copy(d, stage.path, record, &copy, &why)) {  // 2
    case copy_is::usable: break;
    case copy_is::unreadable:
      told->push_back(which_save(h, record) + put_back_failed + why);
      *failed = why;
      return false;
    case copy_is::forbidden:
      // No run of this user's can do more: the record and its copy stay
      // for one who can, and nothing is saved into the stage meanwhile.
      told->push_back(forbidden_copy_line(d, h, stage, record, why));
      *failed = torn_unfinished;
      return false;
    case copy_is::not_the_copy: {
      std::string note;
      told->push_back(which_save(h, record) + copy_unusable + record.copy + " (" + why + ")" +
                      copy_unusable_end + dialogue_of(record).compare);
      if (!drop_record(d, stage, save_record{}, &note))
        told->push_back(std::string(stage_name) + ": " + note);
      return true;
    }
  }
  const bool finished = judge_and_finish(d, h, stage, record, copy, told, failed);  // 3
  std::string ignored;
  if (copy != 0) d.close(copy, &ignored);
  return finished;
}

namespace {

// At most this many leftovers that stay are named one by one in a run;
// the rest are counted, with their owners, so that names planted by the
// thousand cannot flood standard error.
constexpr std::size_t named_leftovers = 3;
constexpr const char* more_left =
    " more named as a save's leftovers stay, which this user may "
    "not remove here: ";
constexpr const char* removed_others =
    " named as a save's leftovers, not this user's own, were "
    "removed: ";

// Owners, as a user reads them: "alice's, bob's".
std::string owners_of(host& h, const std::set<long long>& owners) {
  std::string text;
  for (long long one : owners) text += (text.empty() ? "" : ", ") + h.name_of_user(one) + "'s";
  return text;
}

// What the start of a run found beside the stage and tells of it.
struct beside_tally {
  std::size_t stayed = 0;              // leftovers that stay, named or counted
  std::set<long long> stayed_owners;   // of those counted
  std::size_t others_removed = 0;      // leftovers of other users', removed
  std::set<long long> removed_owners;  // whose
};

// One leftover at `path` beside the stage, named `one`, that stays: one
// that could not be removed, or, `unopened`, one that could not be opened
// to see whether a running save holds it.
void tell_stays(host& h, const std::string& one, const disk::facts& facts, const std::string& why,
                bool unopened, beside_tally* tally, std::vector<std::string>* told) {
  if (++tally->stayed > named_leftovers) {
    if (facts.owner != disk::no_id) tally->stayed_owners.insert(facts.owner);
    return;
  }
  if (unopened) {
    const std::string whose =
        facts.owner == disk::no_id ? "" : " (" + h.name_of_user(facts.owner) + "'s)";
    told->push_back(std::string(stage_name) + left_beside + one + whose + left_unopened + why +
                    left_unopened_end);
  } else if (facts.owner == disk::no_id) {
    // No owner to name: what keeps it is another program that holds it
    // open, or its access list.
    told->push_back(std::string(stage_name) + left_beside + one + left_unremoved + why +
                    left_unremoved_end);
  } else {
    told->push_back(std::string(stage_name) + left_beside + one + " (" +
                    h.name_of_user(facts.owner) + "'s)" + left_beside_end);
  }
}

// The lines that count what the names did not: leftovers beyond those
// named, and other users' leftovers removed.
void tell_counts(host& h, const beside_tally& tally, std::vector<std::string>* told) {
  const std::string stage = stage_name;
  if (tally.stayed > named_leftovers)
    told->push_back(
        stage + ": " + std::to_string(tally.stayed - named_leftovers) + more_left +
        (tally.stayed_owners.empty() ? "owners not known" : owners_of(h, tally.stayed_owners)));
  if (tally.others_removed > 0)
    told->push_back(stage + ": " + std::to_string(tally.others_removed) + removed_others +
                    owners_of(h, tally.removed_owners));
}

// What a file named as a save's leftover, which a look found as `facts`,
// is to the start of a run.
enum class beside_is { removable, left_alone, unopened };

// A regular file with one name, as a save's new stage or copy is, may be a
// running save's own: a save holds each as its own from its making
// (make_beside()), and a replace that shares its turn, or waits on a stage
// another replace put in its place, does not hold the lock of the stage
// this run takes its turn on. Such a file is opened once, to read nothing,
// and tried (disk::probe_own_lock()): one held is that save's, and is left
// as it is, unnamed; one that cannot be opened may be, and stays, named,
// with why. One that has become another file since the look is left for
// the next run. Nothing else is a save's: a link, a FIFO, a file with other
// names is removed unopened.
beside_is held_by_a_save(disk& d, const std::string& path, const disk::facts& facts,
                         std::string* why) {
  if (facts.what != disk::kind::regular || facts.names != 1) return beside_is::removable;
  disk::facts opened;
  switch (d.probe_own_lock(path, &opened, why)) {
    case disk::own_lock::free:
      return same_file(opened, facts) && opened.names == 1 ? beside_is::removable
                                                           : beside_is::left_alone;
    case disk::own_lock::held:
    case disk::own_lock::missing: return beside_is::left_alone;
    case disk::own_lock::failed: break;
  }
  return beside_is::unopened;
}

// Removes, or names, what saves cut short left beside the stage at `path`:
// new stages and copies, only where `locked()` (the stage's lock is held
// and no record is on it). No save of this stage runs while its lock is
// held, and the lock is held here only once finish_record() finished any
// record. In a sticky directory only the maker of a file (or the
// directory's owner) may remove it: what stays is named, with its owner,
// named_leftovers of them at the most. One removed there that was another
// user's (by root, or by the directory's owner) is told too, as it may
// have held what that user kept; elsewhere anyone who may write the
// directory may remove it, as a colleague clears a colleague's leftovers.
// A file a running save holds as its own is never removed, nor one that
// may be such a file (held_by_a_save()).
void clear_beside(disk& d, host& h, const std::string& path, const std::function<bool()>& locked,
                  std::vector<std::string>* told) {
  const std::string dir = directory_of(path);
  std::vector<std::string> names;
  bool complete = false;
  std::string ignored;
  std::string why;
  if (!d.list(dir, "." + base_name_of(path) + ".", listing_bound, &names, &complete, &ignored))
    return;
  beside_tally tally;
  std::optional<bool> sticky;  // looked at once, where something is removed
  for (const std::string& one : names) {
    const std::string beside_path = path_in(dir, one);
    if (what_is(path, beside_path) == beside::something_else || !locked()) continue;
    disk::facts facts;
    if (!d.look(beside_path, &facts, &ignored) || facts.what == disk::kind::missing) continue;
    switch (held_by_a_save(d, beside_path, facts, &why)) {
      case beside_is::removable: break;
      case beside_is::left_alone: continue;
      case beside_is::unopened: tell_stays(h, one, facts, why, true, &tally, told); continue;
    }
    if (d.remove(beside_path, &why)) {
      if (facts.owner == disk::no_id || facts.owner == d.user()) continue;
      disk::facts dir_facts;
      if (!sticky) sticky = d.look(dir, &dir_facts, &ignored) && (dir_facts.mode & 01000) != 0;
      if (*sticky) {
        ++tally.others_removed;
        tally.removed_owners.insert(facts.owner);
      }
      continue;
    }
    tell_stays(h, one, facts, why, false, &tally, told);
  }
  tell_counts(h, tally, told);
}

// The stage at `path`, opened `how` as the file `found` describes, for the
// start of a run; false, closed, where it is not that file.
bool open_as_found(disk& d, const std::string& path, const disk::facts& found, disk::access how,
                   held_stage* stage) {
  std::string ignored;
  if (d.open(path, how, &stage->file, &ignored) != disk::opened::done) return false;
  if (d.look_open(stage->file, &stage->facts, &ignored) &&
      stage->facts.what == disk::kind::regular && same_file(stage->facts, found))
    return true;
  d.close(stage->file, &ignored);
  return false;
}

// The start of a run's hold on the stage: opened to read first, as a look
// for a record breaks no other program's read lease on it; opened to read
// and write, and its lock taken without waiting, only where a record must
// be finished or something must be removed beside it. A program that holds
// the lock is saving, and its record and files are its own.
class start_hold {
 public:
  start_hold(disk& d, host& h, std::string path, const disk::facts& found)
      : d_(d), h_(h), path_(std::move(path)), found_(found) {
    stage_.path = path_;
  }
  ~start_hold() {
    std::string ignored;
    if (open_) d_.close(stage_.file, &ignored);
  }
  start_hold(const start_hold&) = delete;
  start_hold& operator=(const start_hold&) = delete;

  // 1. Whether a record is on the stage, opened to read.
  bool has_record() {
    open_ = found_.what == disk::kind::regular &&
            open_as_found(d_, path_, found_, disk::access::read, &stage_);
    std::string bytes;
    std::string ignored;
    return open_ && d_.read_record(stage_.file, &bytes, &ignored) == disk::record::found;
  }
  // 2. The stage reopened to read and write, and locked, to finish its
  // record: where that cannot be done, the record stays, and so does
  // anything beside the stage it may name.
  void finish(std::vector<std::string>* told) {
    reopen_locked();
    std::string why;
    record_stays_ = !locked_ || !finish_record(d_, h_, stage_, told, &why);
  }
  // 3. Locked, once, where it is not yet, before anything beside the stage
  // goes: a record that came, or could not be read before, may name a copy
  // beside the stage, and nothing goes then.
  bool lock_to_clear() {
    if (record_stays_) return false;
    if (locked_ || tried_ || found_.what != disk::kind::regular) return locked_;
    tried_ = true;
    reopen_locked();
    if (locked_) {
      std::string bytes;
      std::string ignored;
      const disk::record r = d_.read_record(stage_.file, &bytes, &ignored);
      record_stays_ = r != disk::record::none && r != disk::record::unsupported;
    }
    return locked_ && !record_stays_;
  }

 private:
  void reopen_locked() {
    std::string ignored;
    if (open_) d_.close(stage_.file, &ignored);
    open_ = open_as_found(d_, path_, found_, disk::access::read_and_write, &stage_);
    locked_ = open_ && take_turn_now(d_, stage_.file);
  }

  disk& d_;
  host& h_;
  std::string path_;
  disk::facts found_;
  held_stage stage_;
  bool open_ = false;
  bool locked_ = false;
  bool tried_ = false;
  bool record_stays_ = false;
};

}  // namespace

// The start of a run:
// 1. The stage looked for, opened to read (a run that may not write it is
//    no writer, and leaves all to the next one that is), and its record
//    read.
// 2. With a record on it, the stage opened to read and write and locked
//    without waiting, and the record finished (finish_record()).
// 3. What saves cut short left beside the stage (new stages and copies no
//    record names) removed under the lock, or named where this user may
//    not remove it (clear_beside()). The directory is read once, up to
//    listing_bound names.
// A save that finds a record on the stage under its lock does 2 first
// (finish_first()).
std::vector<std::string> finish_cut_short_saves(disk& d, host& h) {
  std::vector<std::string> told;
  std::string path;
  disk::facts found;
  std::string ignored;
  if (!resolve_stage(d, &path, &found, &ignored)) return told;
  start_hold hold(d, h, path, found);
  if (hold.has_record()) hold.finish(&told);  // 1, 2
  clear_beside(
      d, h, path, [&hold] { return hold.lock_to_clear(); }, &told);  // 3
  return told;
}
