/*
 * Keeps a stage's old bytes while a save overwrites it, and gets them back after a save that was
 * cut short. The save record ties the two halves together: making a copy fills in its name, inode
 * and hash, and opening it later accepts a file only if it matches them. The judging functions
 * compare the stage with the old and new bytes to tell old, new, torn or changed. Putting back
 * writes the old bytes, then runs the same judgement on the result. Old bytes come from the record
 * where it names no copy, and from the copy otherwise.
 */
#include "stage/old_stage.h"

#include <algorithm>
#include <memory>
#include <new>

#include "stage/name_store.h"
#include "stage/new_file_rights.h"
#include "stage/temporary_names.h"

namespace {

// How many bytes move at a time: a stage of any size is held no more than
// this much at once.
constexpr std::size_t chunk_size = std::size_t{64} * 1024;
// Names a copy may try before giving up.

constexpr const char* out_of_memory = "Cannot allocate memory";
constexpr const char* not_a_copy_name = "it is not named as a copy of this program's";
constexpr const char* not_the_copy = "it is not the file its record names";
constexpr const char* no_copy = "No such file or directory";
constexpr const char* not_a_copy_file = "it is a symbolic link";
constexpr const char* not_as_kept = "it no longer holds the old stage";
constexpr const char* not_put_back = "the stage read back is not the old one";
constexpr const char* ended_early = "a read ended before the length it was to reach";

using buffer = std::unique_ptr<char[]>;

// Gives null instead of throwing when memory is short, so each caller tests the result and reports
// out_of_memory.
buffer chunk() { return buffer(new (std::nothrow) char[chunk_size]); }

// Reads up to `size` bytes of the old stage at `offset`, from the record or
// from its copy.
bool read_old(disk& d, const save_record& r, disk::handle copy, std::uint64_t offset, char* into,
              std::size_t size, std::size_t* got, std::string* err) {
  // An empty copy name means the old bytes are in the record, and the handle is not used. The
  // offset is tested first because std::string::copy throws past the end; here that gives 0 bytes,
  // as a file read at its end does. With 10 old bytes, a read of 64 at offset 8 gives 2.
  if (r.copy.empty()) {
    *got = offset >= r.old_bytes.size()
               ? 0
               : r.old_bytes.copy(into, size, static_cast<std::size_t>(offset));
    return true;
  }
  return d.read_at(copy, offset, into, size, got, err);
}

// Reads exactly `size` bytes at `offset`, or fewer only at the end.
bool read_fully(disk& d, disk::handle file, std::uint64_t offset, char* into, std::size_t size,
                std::size_t* got, std::string* err) {
  *got = 0;
  // One read may give less than was asked, so it goes on until the size is reached or a read gives
  // 0. An early end still returns true: callers must compare *got with what they wanted.
  while (*got < size) {
    std::size_t one = 0;
    if (!d.read_at(file, offset + *got, into + *got, size - *got, &one, err)) return false;
    if (one == 0) break;
    *got += one;
  }
  return true;
}

// Bytes in the record come whole from a single call; only a copy needs the repeated reads.
bool read_old_fully(disk& d, const save_record& r, disk::handle copy, std::uint64_t offset,
                    char* into, std::size_t size, std::size_t* got, std::string* err) {
  if (r.copy.empty()) return read_old(d, r, copy, offset, into, size, got, err);
  return read_fully(d, copy, offset, into, size, got, err);
}

// Failures while clearing up go to `ignored`, so that *err keeps the reason for giving up. An
// empty name means the file never had one, and closing it is enough.
kept give_up(disk& d, disk::handle copy, const std::string& name, kept how) {
  std::string ignored;
  d.close(copy, &ignored);
  if (!name.empty()) d.remove(name, &ignored);
  return how;
}

}  // namespace

// A stage that ends before `size` is not a failure here: *bytes is cut to what was read, and its
// length shows it.
bool read_small(disk& d, disk::handle stage, std::uint64_t size, std::string* bytes,
                std::string* err) {
  bytes->assign(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (!read_fully(d, stage, 0, bytes->data(), bytes->size(), &got, err)) return false;
  bytes->resize(got);
  return true;
}

// *record needs its version set beforehand, since the hash depends on it. Its other fields and
// *held are set only after the last step that can fail, so a failed copy leaves them as they were.
kept make_copy(disk& d, host& h, const std::string& path, disk::handle stage,
               const disk::facts& facts, save_record* record, disk::handle* held,
               std::string* err) {
  const std::string dir = directory_of(path);
  disk::handle copy = 0;
  std::string named;  // the name it has so far, where it has one
  std::string ignored;
  // Made under a new stage's name where it cannot be made without one,
  // its maker's alone until it is complete and has its rights; then it
  // takes a copy's name.
  switch (make_beside(d, path, 0600, &copy, &named, err)) {
    case made_beside::done: break;
    case made_beside::failed:
      // Tells a directory that refuses this user new names from any other failure. The answer's
      // own text is dropped, so *err still says why the file could not be made.
      return d.may(dir, disk::use::make_names, &ignored) ? kept::failed : kept::no_room;
    case made_beside::names_taken: return kept::failed;
  }
  buffer bytes = chunk();
  if (!bytes) {
    *err = out_of_memory;
    return give_up(d, copy, named, kept::failed);
  }
  stage_hash hash(record->version);
  std::uint64_t at = 0;
  // Runs to the stage's real end, not to facts.size, so that a stage that grew or shrank since it
  // was looked at is caught by the length test below. The hash takes the same bytes as the copy,
  // without a second read.
  for (;;) {
    std::size_t got = 0;
    if (!d.read_at(stage, at, bytes.get(), chunk_size, &got, err))
      return give_up(d, copy, named, kept::failed);
    if (got == 0) break;
    if (!d.write_at(copy, at, std::string_view(bytes.get(), got), err))
      return give_up(d, copy, named, kept::failed);
    hash.add(std::string_view(bytes.get(), got));
    at += got;
  }
  if (at != facts.size || !give_copy_rights(d, stage, facts, copy, err) || !d.sync(copy, err))
    return give_up(d, copy, named, kept::failed);
  std::string name;
  // Neither call replaces an existing file. A taken name leaves `name` empty, and the next round
  // tries a fresh one; a file without a name is linked, one with a name is renamed.
  for (int tries = 0; name.empty() && tries < name_tries; ++tries) {
    std::string one = copy_path(path, next_unique_name());
    disk::named got =
        named.empty() ? d.give_name(copy, one, err) : d.rename_to_new(named, one, err);
    if (got == disk::named::done) name = one;
    if (got == disk::named::failed) return give_up(d, copy, named, kept::failed);
  }
  if (name.empty()) {
    *err = names_taken;
    return give_up(d, copy, named, kept::failed);
  }
  disk::facts made;
  // From here the file goes by `name`, so that is what a failure must remove. The directory entry
  // is stored before the record learns the name, or a power cut could leave a record naming a file
  // that is not there.
  if (!store_names(d, h, dir, copy, err) || !d.look_open(copy, &made, err))
    return give_up(d, copy, name, kept::failed);
  *held = copy;
  // Only the base name is kept; open_copy() joins it to the stage's directory again. Once it is
  // set, reads of the old stage go to the copy, so the bytes in the record are cleared.
  record->copy = base_name_of(name);
  record->copy_device = made.device;
  record->copy_inode = made.inode;
  record->old_hash = hash.value();
  record->old_bytes.clear();
  return kept::done;
}

// The tests go from cheap to costly: name, kind, inode and length, then a hash of the whole
// content. *copy is open for the caller to close only when the result is `usable`.
copy_is open_copy(disk& d, const std::string& path, const save_record& r, disk::handle* copy,
                  std::string* why) {
  const std::string name = path_in(directory_of(path), r.copy);
  // The name is tested before anything is opened, so a record that names some other file never
  // gets it read.
  if (what_is(path, name) != beside::copy) {
    *why = not_a_copy_name;
    return copy_is::not_the_copy;
  }
  switch (d.open(name, disk::access::read, copy, why)) {
    case disk::opened::done: break;
    case disk::opened::missing: *why = no_copy; return copy_is::not_the_copy;
    case disk::opened::link: *why = not_a_copy_file; return copy_is::not_the_copy;
    // Not this user's to read, however often it tries.
    case disk::opened::denied: return copy_is::forbidden;
    // Held or failing now, perhaps not for long: it may be the copy.
    case disk::opened::busy:
    case disk::opened::failed: return copy_is::unreadable;
  }
  disk::facts f;
  copy_is found = d.look_open(*copy, &f, why) ? copy_is::usable : copy_is::unreadable;
  if (found == copy_is::usable && (f.what != disk::kind::regular || f.names != 1 ||
                                   f.inode != r.copy_inode || f.size != r.old_size)) {
    *why = not_the_copy;
    found = copy_is::not_the_copy;
  }
  // It still holds what its save copied into it. A read that fails, or
  // ends before the copy's length, tells nothing of what it holds.
  buffer bytes = found == copy_is::usable ? chunk() : nullptr;
  if (found == copy_is::usable && !bytes) {
    *why = out_of_memory;
    found = copy_is::unreadable;
  }
  stage_hash hash(r.version);
  for (std::uint64_t at = 0; found == copy_is::usable && at < r.old_size;) {
    std::size_t got = 0;
    const bool read = d.read_at(*copy, at, bytes.get(), chunk_size, &got, why);
    if (!read || got == 0) {
      if (read) *why = ended_early;
      found = copy_is::unreadable;
      break;
    }
    hash.add(std::string_view(bytes.get(), got));
    at += got;
  }
  // An old stage of length 0 skips the loop, and the hash of no bytes is compared.
  if (found == copy_is::usable && hash.value() != r.old_hash) {
    *why = not_as_kept;
    found = copy_is::not_the_copy;
  }
  if (found != copy_is::usable) {
    std::string ignored;
    d.close(*copy, &ignored);
  }
  return found;
}

// Each byte must be the old one or the new one at its place, or zero; any other means changed
// since. For a rewrite of "abcd" to "xyz", "xycd" is torn, but "xyqd" is changed since, as q fits
// neither.
bool judge(disk& d, disk::handle stage, std::uint64_t size, const save_record& r, disk::handle copy,
           found_as* found, std::string* err) {
  const bool addition = r.kind == save_record::change::addition;
  const std::uint64_t old_size = r.old_size;
  // `added` is only the tail for an addition, but the whole new stage for a rewrite. With 100 old
  // bytes and 20 added, lengths from 100 to 120 pass the test below.
  const std::uint64_t new_size = addition ? old_size + r.added.size() : r.added.size();
  // An addition changed nothing before the old length.
  const std::uint64_t from = addition ? old_size : 0;
  if (size < std::min(old_size, new_size) || size > std::max(old_size, new_size)) {
    *found = found_as::changed_since;
    return true;
  }
  buffer here = chunk();
  buffer old = chunk();
  if (!here || !old) {
    *err = out_of_memory;
    return false;
  }
  bool all_old = true;
  bool all_new = true;
  for (std::uint64_t at = from; at < size;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size - at));
    std::size_t got = 0;
    std::size_t old_got = 0;
    // The old stage may end inside a chunk. With 70000 old bytes and a stage of 90000, the second
    // chunk wants 24464 bytes of the stage but only 4464 of the old.
    const std::size_t old_want =
        !addition && at < old_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(want, old_size - at))
            : 0;
    if (!read_fully(d, stage, at, here.get(), want, &got, err)) return false;
    if (old_want > 0 && !read_old_fully(d, r, copy, at, old.get(), old_want, &old_got, err))
      return false;
    // Fewer bytes than the look gave, or than the old stage has: nothing
    // can be judged from that.
    if (got != want || old_got != old_want) {
      *err = ended_early;
      return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint64_t place = at + i;
      const char b = here[i];
      const bool as_old = !addition && place < old_size && i < old_got && b == old[i];
      const std::uint64_t in_new = addition ? place - old_size : place;
      // The length test comes first because it keeps the index inside `added`. For an addition,
      // `place` starts at old_size, so the subtraction above cannot wrap.
      const bool as_new = place < new_size && b == r.added[static_cast<std::size_t>(in_new)];
      if (!as_old && !as_new && b != '\0') {
        *found = found_as::changed_since;
        return true;
      }
      all_old = all_old && as_old;
      all_new = all_new && as_new;
    }
    at += got;
  }
  // The length counts as well as the bytes: an addition of "abc" that got as far as "ab" matches
  // the new bytes throughout, yet is torn. An addition at its old length had no bytes compared, so
  // length alone decides there.
  if (size == new_size && all_new)
    *found = found_as::new_stage;
  else if (size == old_size && (addition || all_old))
    *found = found_as::old_stage;
  else
    *found = found_as::torn;
  return true;
}

// One pass tries both answers: the bytes are compared with the new stage in the record, and hashed
// for comparison with the old one.
judged judge_without_copy(disk& d, disk::handle stage, std::uint64_t size, const save_record& r,
                          found_as* found, std::string* err) {
  // A length no save between the two could leave: changed since, as
  // judge() finds it.
  if (size < std::min<std::uint64_t>(r.old_size, r.added.size()) ||
      size > std::max<std::uint64_t>(r.old_size, r.added.size())) {
    *found = found_as::changed_since;
    return judged::found;
  }
  const bool maybe_new = size == r.added.size();
  const bool maybe_old = size == r.old_size;
  // With 5000 old bytes and 3000 new, a stage of 4000 can be neither whole, so nothing is read.
  if (!maybe_new && !maybe_old) return judged::needs_copy;
  buffer bytes = chunk();
  if (!bytes) {
    *err = out_of_memory;
    return judged::failed;
  }
  bool is_new = maybe_new;
  stage_hash hash(r.version);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size - at));
    std::size_t got = 0;
    if (!read_fully(d, stage, at, bytes.get(), want, &got, err)) return judged::failed;
    if (got != want) {
      *err = ended_early;
      return judged::failed;
    }
    const std::string_view piece(bytes.get(), got);
    is_new = is_new && r.added.compare(static_cast<std::size_t>(at), got, piece) == 0;
    // Hashed even while the bytes still match the new stage: a later difference may rule that out,
    // and the hash must cover the stage from its start.
    if (maybe_old) hash.add(piece);
    if (!is_new && !maybe_old) return judged::needs_copy;
    at += got;
  }
  if (is_new) {
    *found = found_as::new_stage;
    return judged::found;
  }
  if (!maybe_old || hash.value() != r.old_hash) return judged::needs_copy;
  *found = found_as::old_stage;
  return judged::found;
}

// judge() answers new first when old and new bytes are the same, so an equal length and hash are
// what show that a new stage is the old one too.
bool holds_old_stage(found_as found, const save_record& r) {
  if (found == found_as::old_stage) return true;
  return found == found_as::new_stage && r.kind == save_record::change::rewrite &&
         r.added.size() == r.old_size && hash_of(r.added, r.version) == r.old_hash;
}

// `stage` must be open for reading and writing. A rewrite is cut to length only after the old
// bytes are written, so a put-back of a torn stage that is itself cut short leaves a mix judge()
// still recognises, and it can be run again.
bool put_back(disk& d, disk::handle stage, const save_record& r, disk::handle copy,
              std::string* err) {
  if (r.kind == save_record::change::rewrite) {
    buffer bytes = chunk();
    if (!bytes) {
      *err = out_of_memory;
      return false;
    }
    for (std::uint64_t at = 0; at < r.old_size;) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, r.old_size - at));
      std::size_t got = 0;
      if (!read_old_fully(d, r, copy, at, bytes.get(), want, &got, err)) return false;
      // Tested before this chunk is written, though earlier chunks are already in the stage by
      // then.
      if (got != want) {
        *err = not_as_kept;
        return false;
      }
      if (!d.write_at(stage, at, std::string_view(bytes.get(), got), err)) return false;
      at += got;
    }
  }
  if (!d.truncate(stage, r.old_size, err) || !d.sync(stage, err)) return false;
  // Read back: only the old stage, whole, counts as put back.
  disk::facts now;
  if (!d.look_open(stage, &now, err)) return false;
  found_as found = found_as::changed_since;
  // judge() is asked only when the length is right; otherwise `found` stays at changed_since and
  // the test below refuses it. For an addition, the length is all this checks.
  if (now.size == r.old_size && !judge(d, stage, now.size, r, copy, &found, err)) return false;
  if (now.size != r.old_size || !holds_old_stage(found, r)) {
    *err = not_put_back;
    return false;
  }
  return true;
}
