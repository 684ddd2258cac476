// The ways of saving that change the stage's own file: a rewrite in place
// and an addition, each under a record that lets the next run tell what it
// did and undo it (next_run.h), and the undo of either where it fails.

#include <vector>

#include "stage/next_run.h"
#include "stage/old_stage.h"
#include "stage/save_record.h"
#include "stage/save_ways.h"
#include "stage/stage_checks.h"

namespace {

constexpr const char* too_large_without_copy =
    "the old stage is too large for its record, and its directory takes no new file for a copy";

save_record record_of(const save_job& job, save_record::change kind, const held_stage& stage) {
  save_record record;
  record.kind = kind;
  record.saver = job.d.user();
  record.time = job.system.now();
  record.old_size = stage.facts.size;
  record.added = std::string(job.bytes);
  return record;
}

// The old stage, kept in the copy beside the stage, which stays open, held
// as this save's own, until its turn ends.
bool copy_old_stage(disk& d, host& h, held_stage& stage, save_record* record, std::string* err) {
  switch (make_copy(d, h, stage.path, stage.file, stage.facts, record, &stage.copy, err)) {
    case kept::done: stage.has_copy = true; return true;
    case kept::no_room: *err = too_large_without_copy; return false;
    case kept::failed: return false;
  }
  return false;
}

// The old stage, kept in the record where it fits, or in a copy.
bool keep_old_stage(disk& d, host& h, held_stage& stage, save_record* record, std::string* err) {
  if (stage.facts.size > largest_kept_in_record) return copy_old_stage(d, h, stage, record, err);
  if (!read_small(d, stage.file, stage.facts.size, &record->old_bytes, err)) return false;
  if (record->old_bytes.size() != stage.facts.size) {
    *err = stage_replaced;
    return false;
  }
  record->old_hash = hash_of(record->old_bytes, record->version);
  return true;
}

// Removes the copy `record` names, where it names one: one that cannot be
// removed stays, and is told with the save's outcome.
void drop_copy(disk& d, held_stage& stage, const save_record& record) {
  if (record.copy.empty()) return;
  const std::string copy = path_in(directory_of(stage.path), record.copy);
  std::string why;
  if (!d.remove(copy, &why))
    add_note(&stage.left, "the copy " + copy + " could not be removed: " + why);
}

// The record set on the stage and stored; a record too large for the file
// system moves the old stage into a copy and is set again.
bool set_record(disk& d, host& h, held_stage& stage, save_record* record, std::string* err) {
  disk::set s = d.write_record(stage.file, encode(*record), err);
  if (s == disk::set::too_large && record->copy.empty()) {
    if (!copy_old_stage(d, h, stage, record, err)) return false;
    s = d.write_record(stage.file, encode(*record), err);
  }
  if (s != disk::set::done) {
    if (s == disk::set::unsupported) *err = no_rewrite_in_place(stage.facts);
    if (s == disk::set::exists) *err = record_in_the_way;
    drop_copy(d, stage, *record);
    return false;
  }
  std::string ignored;
  if (d.sync(stage.file, err)) return true;
  d.remove_record(stage.file, &ignored);
  drop_copy(d, stage, *record);
  return false;
}

// What a failed rewrite or addition leaves, put back from `record` and read
// back. A change that failed before its first byte left the stage as it
// was: a look tells, where the put-back itself failed. Where the stage
// cannot be put back, the record stays for the next run.
save_result undo(disk& d, held_stage& stage, const save_record& record, std::string* err) {
  std::string why;
  disk::handle copy = 0;
  const bool with_copy = !record.copy.empty();
  // A copy that open_copy() refuses is closed already: it is neither read
  // nor closed again.
  const bool copy_open =
      with_copy && open_copy(d, stage.path, record, &copy, &why) == copy_is::usable;
  const bool readable = !with_copy || copy_open;
  bool restored = readable && put_back(d, stage.file, record, copy, &why);
  disk::facts now;
  found_as found = found_as::changed_since;
  std::string ignored;
  if (!restored && readable && d.look_open(stage.file, &now, &ignored) &&
      judge(d, stage.file, now.size, record, copy, &found, &ignored) &&
      holds_old_stage(found, record))
    restored = true;
  if (copy_open) d.close(copy, &ignored);
  if (restored) {
    std::string note;
    if (!drop_record(d, stage, record, &note)) *err += note_separator + note;
    return save_result::unchanged;
  }
  *err += "; then putting the old stage back failed: " + why;
  std::string kept_for_next;
  if (d.read_record(stage.file, &kept_for_next, &ignored) == disk::record::found)
    *err += "; the next run puts it back";
  return save_result::damaged;
}

}  // namespace

// Rewrite in place: 'r' on a stage that has other names, another user's, or
// one a rename cannot replace. Every name keeps the file, and its owner,
// group and access lists stay as they are.
// 1. Signals wait (the caller's guard).
// 2. The old stage kept: read into the record where it is at most
//    largest_kept_in_record bytes, otherwise copied into a copy beside the
//    stage (old_stage.h); a directory that takes no new file has none, and
//    a stage too large for its record is then refused, unchanged.
// 3. The record set on the stage and stored: from here on, the next run
//    can tell what this save did and undo it.
// 4. The new bytes written over the old, the length cut, stored.
// 5. The record removed, and that stored: only now is the save told done.
// 6. The copy removed.
// A failure at 4 puts the old stage back from the record (or the copy) and
// reads it back; where that fails too, the record stays, and the next run
// puts it back.
save_result rewrite_in_place(const save_job& job, held_stage& stage, std::string* err) {
  disk& d = job.d;
  save_record record = record_of(job, save_record::change::rewrite, stage);
  if (!keep_old_stage(d, job.system, stage, &record, err) ||
      !set_record(d, job.system, stage, &record, err))  // 2, 3
    return save_result::unchanged;
  if (!d.write_at(stage.file, 0, job.bytes, err) ||  // 4
      !d.truncate(stage.file, job.bytes.size(), err) || !d.sync(stage.file, err))
    return undo(d, stage, record, err);
  std::string note;
  if (!drop_record(d, stage, record, &note)) {  // 5, 6
    *err = note;
    return save_result::saved_leaving_temporary;
  }
  return save_result::saved;
}

bool finish_first(const save_job& job, held_stage& stage, std::string* err) {
  std::vector<std::string> told;
  std::string why;
  const bool finished = finish_record(job.d, job.system, stage, &told, &why);
  for (const std::string& line : told) job.tell(line);
  if (!finished) {
    *err = why.empty() ? record_in_the_way : why;
    return false;
  }
  // A put-back changed what is there.
  return told.empty() || job.d.look_open(stage.file, &stage.facts, err);
}

namespace {

// Another save's record on a stage opened to add to: finished first, as
// the next run would, through the stage opened to read and write too,
// since what is opened to add to can only add. Then this save's own record
// is set, with the stage's length as the finishing left it. Where it fails,
// the reason is in *err.
disk::set finish_and_record(const save_job& job, held_stage& stage, save_record* record,
                            std::string* why, std::string* err) {
  disk& d = job.d;
  held_stage whole = stage;
  if (d.open(stage.path, disk::access::read_and_write, &whole.file, err) != disk::opened::done)
    return disk::set::failed;
  stage.second = whole.file;
  stage.has_second = true;
  disk::facts opened;
  if (!d.look_open(whole.file, &opened, err)) return disk::set::failed;
  if (!same_file(opened, stage.facts)) {
    *err = stage_replaced;
    return disk::set::failed;
  }
  if (!finish_first(job, whole, err)) return disk::set::failed;
  stage.facts = whole.facts;
  record->old_size = stage.facts.size;
  const disk::set s = d.write_record(stage.file, encode(*record), why);
  if (s == disk::set::exists) {
    *err = record_in_the_way;
    return disk::set::failed;
  }
  if (s == disk::set::failed || s == disk::set::too_large) *err = *why;
  return s;
}

}  // namespace

// Addition ('o', 'e'): the stage's old bytes are never touched.
// 1. The record set: the addition and the old length. None where the file
//    system keeps none, or on a stage that takes only additions, which
//    cannot be cut back and takes no record. Another save's record found
//    there is finished first (finish_and_record()).
// 2. Signals wait. The record comes before: setting it changes nothing a
//    reader of the stage sees, and a kill between 1 and 3 leaves a record
//    under which the next run finds the old stage, and removes it.
// 3. The addition written in one call at the end, and stored.
// 4. The record removed.
// A failure at 3 cuts the stage back to its old length. The record is not
// stored before 3 nor its removal after 4: a file system that journals its
// metadata (ext4, xfs, btrfs) stores it no later than it stores any part of
// the addition, and a record left after 4 finds the whole addition in
// place, which the next run keeps. That saves two flushes of every
// addition; POSIX alone promises neither order.
save_result add_to_stage(const save_job& job, held_stage& stage, std::string* err) {
  if (job.bytes.empty()) return save_result::saved;
  disk& d = job.d;
  save_record record = record_of(job, save_record::change::addition, stage);
  std::string why;
  disk::set s = stage.facts.append_only ? disk::set::unsupported
                                        : d.write_record(stage.file, encode(record), &why);  // 1
  // Only where no record can be kept does an addition go on without one:
  // elsewhere, a record that could not be set would leave the next run
  // nothing to cut a part of the addition back by.
  const auto refused = [](disk::set set) {
    return set == disk::set::failed || set == disk::set::too_large;
  };
  if (s == disk::set::exists) {
    s = finish_and_record(job, stage, &record, &why, err);
    if (refused(s)) return save_result::unchanged;
  }
  if (refused(s)) {
    *err = why;
    return save_result::unchanged;
  }
  const bool recorded = s == disk::set::done;
  job.guard.hold();                                                       // 2
  if (d.append(stage.file, job.bytes, err) && d.sync(stage.file, err)) {  // 3
    // 4. One that stays is told: the next run finds the whole addition
    // under it, keeps it and removes the record.
    if (recorded && !d.remove_record(stage.file, err)) {
      *err = record_stays + *err;
      return save_result::saved_leaving_temporary;
    }
    return save_result::saved;
  }
  // Whatever part of it reached the file comes off again.
  return undo(d, stage, record, err);
}
