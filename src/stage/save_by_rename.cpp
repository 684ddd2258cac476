// The ways of saving that put a whole new file in the stage's place: a new
// stage where there is none, and a replace.

#include "stage/name_store.h"
#include "stage/new_file_rights.h"
#include "stage/save_ways.h"
#include "stage/stage_checks.h"
#include "stage/stage_name.h"
#include "stage/temporary_names.h"

void add_note(std::string* notes, const std::string& note) {
  if (!notes->empty()) *notes += note_separator;
  *notes += note;
}

// New file: there is no stage.
// 1. Signals wait (the caller's guard).
// 2. A new file beside the stage, with the permissions any new file gets:
//    unnamed (O_TMPFILE) where the system makes such files; otherwise
//    under a new stage's name, readable by its maker alone until complete.
// 3. The stage's bytes written and stored.
// 4. Named "stage_1_1" (linkat, or a rename that does not replace), which
//    fails where the name has been taken meanwhile: the file goes, and the
//    save starts again on the stage that took it.
// 5. The directory stored.
// After 4 the new stage is in place; after 5 it survives a power cut.
save_result make_new_stage(const save_job& job, const std::string& path, bool* taken,
                           std::string* err) {
  disk& d = job.d;
  std::string ignored;
  disk::handle file = 0;
  std::string temporary;  // its name until it is the stage, where it has one
  switch (make_beside(d, path, 0666, &file, &temporary, err)) {  // 2
    case made_beside::done: break;
    case made_beside::failed:
    case made_beside::names_taken:
      *err = cannot_create_in(path, *err);
      return save_result::unchanged;
  }
  const bool written = d.write_at(file, 0, job.bytes, err) &&  // 3
                       (temporary.empty() || d.set_mode(file, 0666 & ~d.new_file_mask(), err)) &&
                       d.sync(file, err);
  disk::named got = disk::named::failed;
  if (written)  // 4
    got = temporary.empty() ? d.give_name(file, path, err) : d.rename_to_new(temporary, path, err);
  if (got != disk::named::done) {
    d.close(file, &ignored);
    if (!temporary.empty()) d.remove(temporary, &ignored);
    *taken = got == disk::named::taken;
    return save_result::unchanged;
  }
  // The stage now, which keeps no save waiting for its own lock.
  d.hold_as_own(file, false, &ignored);
  const bool stored = store_names(d, job.system, directory_of(path), file, err);  // 5
  d.close(file, &ignored);
  return stored ? save_result::saved : save_result::not_durable;
}

namespace {

// The tries a replace gives a program that holds the stage open so that it
// cannot be replaced (a sharing mode on Windows) before the stage is
// rewritten in place instead: kept_open_tries × turn_retry, three seconds.
constexpr int kept_open_tries = 300;
// A rename refused with no holder to be seen is refused for a reason of
// its own; where programs hold files open with sharing modes (Windows),
// only after this many such refusals running, as a reader that opens the
// stage over and over may have let go between the rename and the look.
constexpr int refusals_without_sharing_holder = 10;
// What a failed rename tells where the new stage is gone too.
constexpr const char* new_stage_gone =
    "; the old stage may be gone, and another program removed the new one";

// The new stage of a replace, from its making to its rename.
class new_stage {
 public:
  new_stage(const save_job& job, held_stage& stage) : d_(job.d), stage_(stage) {}
  ~new_stage() { discard(); }
  new_stage(const new_stage&) = delete;
  new_stage& operator=(const new_stage&) = delete;

  // Made beside the stage with the stage's mode: false where the
  // directory takes none.
  bool make(std::string* err) {
    open_ = make_beside(d_, stage_.path, stage_.facts.mode & 07777, &file_, &name_, err) ==
            made_beside::done;
    unnamed_ = name_.empty();
    return open_;
  }
  disk::handle file() const { return file_; }
  bool open() const { return open_; }
  const std::string& name() const { return name_; }
  // Gives an unnamed file a new stage's name, trying name_tries.
  bool give_name(std::string* err);
  void close() {
    std::string ignored;
    if (open_) d_.close(file_, &ignored);
    open_ = false;
  }
  // Closed, and removed where it has a name: one that cannot be removed
  // stays, and is told with the save's outcome.
  void discard() {
    close();
    std::string why;
    if (!name_.empty() && !d_.remove(name_, &why))
      add_note(&stage_.left, "the new stage " + name_ + " could not be removed: " + why);
    name_.clear();
  }
  // Kept where it is: it may hold the only stage there is.
  void keep() { name_.clear(); }

 private:
  disk& d_;
  held_stage& stage_;
  disk::handle file_ = 0;
  std::string name_;
  bool open_ = false;
  bool unnamed_ = false;
};

bool new_stage::give_name(std::string* err) {
  for (int tries = 0; unnamed_ && name_.empty() && tries < name_tries; ++tries) {
    std::string one = new_stage_path(stage_.path, next_unique_name());
    switch (d_.give_name(file_, one, err)) {
      case disk::named::done: name_ = one; break;
      case disk::named::taken: break;
      case disk::named::failed: return false;
    }
  }
  if (!name_.empty()) return true;
  *err = names_taken;
  return false;
}

// Whether the stage is still the file `stage` holds, just before the
// rename: another replace may have put its stage in this one's place since
// the lock was taken (replaces share their turn), and this one comes after
// it, saying so. Anything but a stage there stops the replace.
bool still_the_stage(disk& d, const held_stage& stage, replace_outcome* outcome, bool* name_free,
                     std::string* err) {
  disk::facts before_rename;
  if (!d.look(stage.path, &before_rename, err)) return false;
  if (same_file(before_rename, stage.facts)) return true;
  const disk::kind k = before_rename.what;
  *name_free = k == disk::kind::missing;
  if (k != disk::kind::regular && k != disk::kind::missing && k != disk::kind::link) {
    *err = stage_replaced;
    return false;
  }
  outcome->replaced_another = true;
  return true;
}

// The record a rename over the stage at `path` carried to the new stage,
// removed; where it cannot be, the next run finds it and tells the stage
// changed since its save, which it is.
void drop_carried_record(disk& d, const std::string& path) {
  disk::handle file = 0;
  std::string ignored;
  if (d.open(path, disk::access::read, &file, &ignored) != disk::opened::done) return;
  d.remove_record(file, &ignored);
  d.close(file, &ignored);
}

// After a rename that failed where the stage may be gone: the new stage is
// kept, and named, where it is still there; where another program removed
// it meanwhile, that is told, and no name of a file that is gone.
void keep_or_tell_gone(disk& d, new_stage& made, std::string* err) {
  disk::facts left;
  std::string ignored;
  if (d.look(made.name(), &left, &ignored) && left.what == disk::kind::missing) {
    *err += new_stage_gone;
    made.keep();
    return;
  }
  *err += "; the old stage may be gone, and the new one is kept in " + made.name();
  made.keep();
}

// The rename over the stage, tried again while a program holds the stage
// open so that it cannot be replaced (a sharing mode on Windows), for
// kept_open_tries at the most and told after quiet_tries; then the stage
// is to be rewritten in place. A rename that failed part-way may have
// taken the old stage away: unless a look shows it still there, the new
// file may hold the only stage there is, and stays. Where the stage's name
// was found free just before, the new stage takes it by a rename that
// replaces nothing, which Windows' replace cannot do.
save_result rename_over(const save_job& job, held_stage& stage, new_stage& made, bool name_free,
                        replace_outcome* outcome, std::string* err) {
  disk& d = job.d;
  std::string ignored;
  if (name_free) {
    switch (d.rename_to_new(made.name(), stage.path, err)) {
      case disk::named::done: return save_result::saved;
      case disk::named::taken: break;  // another's stage came: it is replaced
      case disk::named::failed: return save_result::unchanged;
    }
  }
  const int refusals_without_holder = d.can().sharing_modes ? refusals_without_sharing_holder : 1;
  int refusals = 0;
  for (int tries = 0;; ++tries) {
    if (d.rename(made.name(), stage.path, err)) return save_result::saved;
    made.close();
    disk::facts now;
    const bool looked = d.look(stage.path, &now, &ignored);
    // A replace that failed part-way (Windows' ReplaceFileW) may have taken
    // the old stage away and left the new one under its own name: the move
    // is finished here, where nothing took the stage's name meanwhile.
    if (looked && now.what == disk::kind::missing &&
        d.rename_to_new(made.name(), stage.path, &ignored) == disk::named::done)
      return save_result::saved;
    if (!looked || !same_file(now, stage.facts)) {
      keep_or_tell_gone(d, made, err);
      return save_result::damaged;
    }
    // A holder that lets the stage be neither replaced nor written keeps
    // the rewrite in place from it too: the save waits for it where Ctrl-C
    // ends the wait at once, before its new file is made.
    if (kept_from_every_save(d, stage.path)) {
      outcome->reach_again = true;
      return save_result::unchanged;
    }
    refusals = d.can().sharing_modes && d.kept_open(stage.path) ? 0 : refusals + 1;
    if (refusals == refusals_without_holder) {
      outcome->in_place = true;
      return save_result::unchanged;
    }
    if (tries == kept_open_tries) {
      outcome->in_place = true;
      outcome->kept_open = true;
      *err = kept_open_by_another;
      return save_result::unchanged;
    }
    if (tries == quiet_tries) job.tell(std::string(stage_name) + waiting_for_holder);
    job.system.pause(turn_retry);
  }
}

}  // namespace

// Replace: a new file can stand in for the stage (it has one name, and the
// program may give a file its owner and group).
// 1. Signals wait (the caller's guard).
// 2. A new file beside the stage, with the stage's permissions, held as
//    this save's own from its making to the rename (make_beside()): the
//    start of another run, which may take its turn on a stage another
//    replace put in this one's place meanwhile, leaves it alone.
// 3. The bytes written; the stage's owner, group, permissions, access
//    lists and attributes given (give_stage_identity()); all of it stored. One
//    that cannot be all the stage is to its users does not stand in for it:
//    the stage is to be rewritten in place instead.
// 4. Named ".stage_1_1.new-X", where it was made with no name.
// 5. The name looked at (still_the_stage()).
// 6. Renamed over the stage (rename_over()). Where files have sharing
//    modes (Windows) the new file is closed first: Windows puts no file
//    that is open in the stage's place (Wine's ReplaceFileW opens it
//    sharing nothing).
// 7. The directory stored.
// Where the system's rename over a file gives the new one the old one's
// record (Windows' ReplaceFileW keeps its streams), that record goes from
// the new stage: it was the old stage's, and does not come along, as a
// rename leaves it with the old file on POSIX systems.
// Until 6 the stage is the old one, after it the new one, and after 7 a
// power cut keeps it. A kill between 4 and 6 leaves a complete new stage
// under its temporary name, with the stage's own rights, held by no one:
// no call names a new file over another, and the next run removes it.
// Where files have sharing modes (Windows) the new file is closed before
// 6, and let go of with it; there replaces do not share their turn, and no
// run's start reaches the stage's lock before 6 is done.
save_result replace_stage(const save_job& job, held_stage& stage, const disk::facts& dir,
                          replace_outcome* outcome, std::string* err) {
  disk& d = job.d;
  new_stage made(job, stage);
  if (!made.make(err)) {  // 2
    outcome->in_place = true;
    std::string ignored;
    if (!d.may(directory_of(stage.path), disk::use::make_names, &ignored))
      outcome->no_new_file = *err;
    return save_result::unchanged;
  }
  if (!d.write_at(made.file(), 0, job.bytes, err)) return save_result::unchanged;  // 3
  if (!give_stage_identity(d, stage.file, stage.facts, made.file(), dir, err)) {
    outcome->in_place = true;
    return save_result::unchanged;
  }
  bool name_free = false;
  if (!d.sync(made.file(), err) || !made.give_name(err) ||   // 4
      !still_the_stage(d, stage, outcome, &name_free, err))  // 5
    return save_result::unchanged;
  if (d.can().sharing_modes) made.close();
  const save_result renamed = rename_over(job, stage, made, name_free, outcome, err);  // 6
  if (renamed != save_result::saved) return renamed;
  made.keep();  // it is the stage now, which keeps no save waiting for its own lock
  std::string ignored;
  if (made.open()) d.hold_as_own(made.file(), false, &ignored);
  if (d.can().replace_keeps_record) drop_carried_record(d, stage.path);
  const bool stored =
      store_names(d, job.system, directory_of(stage.path), made.open() ? made.file() : stage.file,
                  err);  // 7
  return stored ? save_result::saved : save_result::not_durable;
}
