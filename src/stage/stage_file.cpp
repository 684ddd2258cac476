#include "stage/stage_file.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "stage/save_guard.h"
#include "stage/temporary_names.h"

namespace {

constexpr const char* is_a_directory = "Is a directory";
constexpr const char* out_of_memory = "Cannot allocate memory";

// Between a reason and a note that follows it.
constexpr const char* note_separator = "; ";

// How many bytes a copy moves at a time: the rewrite of a stage of any size
// holds no more than this of it.
constexpr std::size_t copy_chunk = std::size_t{64} * 1024;

// How often the name may lead elsewhere while the save waits for the lock
// before the save gives up.
constexpr int lock_tries = 3;

// What the save and the next run tell on standard error, after the stage's
// name.
constexpr const char* waiting_for_save = ": waiting for another program's save to end";
constexpr const char* waiting_for_holder = ": waiting for another program to let go of it";
constexpr const char* no_lock = ": saves of several programs may not take turns here: ";
constexpr const char* put_back = ": a save was cut short; the old stage was put back from ";
constexpr const char* left_alone = ": left alone ";
constexpr const char* moved_while_waiting = "the stage's name led elsewhere while the save waited";

// Why a rewrite in place does not go ahead.
constexpr const char* copy_in_the_way =
    "a copy of the old stage from an earlier save cut short is still beside it: ";

// Why a copy beside the stage is not used.
constexpr const char* copy_not_regular = "it is not a regular file with one name";
constexpr const char* copy_not_a_writer = "its owner may not write the stage";
constexpr const char* copy_gives_more = "it lets others read more than the stage does";
constexpr const char* copy_without_stage = "there is no stage to put it back into";

// Why a link is not followed.
constexpr const char* protected_link =
    "a symbolic link owned by someone else, in a directory others may write, which is not "
    "followed: Permission denied";

// Why a stage may not be rewritten in place, or replaced at all.
constexpr const char* shared_other_names =
    "the stage has other hard links, in a directory anyone may write";
constexpr const char* append_only_stage = "the stage takes only additions (append-only)";
constexpr const char* immutable_stage = "the stage may not be changed (immutable)";

// Why a path that is not a regular file cannot hold the stage; nothing when
// it can.
const char* refusal(disk::kind what) {
  switch (what) {
    case disk::kind::directory: return is_a_directory;
    case disk::kind::other: return not_a_regular_file;
    case disk::kind::missing:
    case disk::kind::regular: break;
  }
  return nullptr;
}

// Names the directory that refused a new file, not the stage.
std::string cannot_create_in(const std::string& path, const std::string& reason) {
  return "cannot create a file in '" + directory_of(path) + "': " + reason;
}

// Whether anyone may make or remove names in the directory `dir` describes:
// there another user's link or hard link may stand in for the stage.
bool open_to_all(const disk::facts& dir) {
  constexpr unsigned sticky = 01000;
  constexpr unsigned others_write = 0002;
  return (dir.mode & (sticky | others_write)) != 0;
}

// Whether `temporary` is one of the temporaries a save makes beside `path`:
// the name and six letters or digits.
bool is_temporary_of(const std::string& path, const std::string& temporary) {
  const std::string prefix = temporary_path(path, "");
  if (temporary.size() != prefix.size() + 6 || temporary.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(temporary.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     temporary.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

bool stage_file::resolve(std::string* path, std::string* err) {
  std::vector<disk::link_step> links;
  if (!disk_.resolve(name, path, &links, err)) return false;
  // In a directory that others may write, sticky or not, a link is
  // followed only where it is this user's or the directory's owner's, as
  // the system's own protection of sticky directories (fs.protected_symlinks)
  // has it: anyone else's could lead a save into a file of this user's that
  // is no stage.
  constexpr unsigned others_write = 0022;
  for (const disk::link_step& link : links) {
    bool shared = (link.directory.mode & others_write) != 0;
    if (shared && link.owner != disk_.user() && link.owner != link.directory.owner) {
      *err = protected_link;
      return false;
    }
  }
  return true;
}

void stage_file::tell(const std::string& note) const {
  if (notes_) notes_(note);
}

disk::waiting_call stage_file::told_once(const char* what) const {
  // Each wait is told once, however often the disk says it still waits.
  auto told = std::make_shared<bool>(false);
  return [this, what, told](const std::string& holder) {
    if (*told) return;
    *told = true;
    tell(std::string(name) + what + (holder.empty() ? "" : " (" + holder + ")"));
  };
}

bool stage_file::acceptable(mode m, const std::string& path, const disk::facts& stage,
                            std::string* err) {
  if (stage.link) {
    *err = stage_replaced;
    return false;
  }
  if (const char* reason = refusal(stage.what)) {
    *err = reason;
    return false;
  }
  if (stage.what == disk::kind::missing) return true;
  if (stage.immutable) {
    *err = immutable_stage;
    return false;
  }
  if (m == mode::append) return true;
  if (stage.append_only) {
    *err = append_only_stage;
    return false;
  }
  // There, another user's hard link may stand in for the stage, and a
  // rewrite in place would write into a file of theirs.
  disk::facts dir;
  if (stage.names > 1) {
    if (!disk_.look(directory_of(path), &dir, err)) return false;
    if (open_to_all(dir)) {
      *err = shared_other_names;
      return false;
    }
  }
  return true;
}

bool stage_file::open(mode m, std::string* err) {
  mode_ = mode::closed;
  pending_.clear();
  // Checks the stage can be saved, changing nothing anyone can see: links
  // are followed as the system follows them, a directory, FIFO or device
  // is refused (so nothing ever blocks on one), and an existing file must
  // be writable. Replacing one, or making a missing one, needs a directory
  // that takes new files, or else a stage that can be read, to be rewritten
  // in place; adding to an existing one needs neither.
  std::string path;
  disk::facts stage;
  if (!resolve(&path, err) || !disk_.look(path, &stage, err) || !acceptable(m, path, stage, err))
    return false;
  bool existing = stage.what == disk::kind::regular;
  if (existing && !disk_.check(path, disk::need::write, err)) return false;
  if (m == mode::create || !existing) {
    std::string why;
    std::string ignored;
    if (!disk_.check(path, disk::need::create, &why) &&
        (!existing || !disk_.check(path, disk::need::read, &ignored))) {
      *err = cannot_create_in(path, why);
      return false;
    }
  }
  mode_ = m;
  return true;
}

void stage_file::write_fragment(std::string_view fragment, int value) {
  if (mode_ == mode::closed) return;
  std::string_view::size_type at = fragment.find("%d");
  if (at == std::string_view::npos) {
    pending_ += fragment;
    return;
  }
  pending_ += fragment.substr(0, at);
  pending_ += std::to_string(value);
  pending_ += fragment.substr(at + 2);
}

bool stage_file::lock_stage(std::string* path, std::optional<disk::facts>* looked, bool wait,
                            std::string* err) {
  // The lock sits beside the file the name leads to. A link changed while
  // the save waited may lead elsewhere: the lock is then taken there.
  for (int attempt = 0; attempt < lock_tries; ++attempt) {
    if (!resolve(path, err)) return false;
    const disk::waiting_call waiting = told_once(waiting_for_save);
    std::string why;
    if (!disk_.lock(*path, wait ? waiting : nullptr, &why)) {
      if (!why.empty()) tell(std::string(name) + no_lock + why);
      return wait;
    }
    // The name looked at again: where it is no link, that look is also the
    // save's look at the stage.
    disk::facts here;
    std::string now = name;
    if (!disk_.look(name, &here, err) || (here.link && !resolve(&now, err))) {
      disk_.unlock();
      return false;
    }
    if (now == *path) {
      if (!here.link && looked != nullptr) *looked = here;
      return true;
    }
    disk_.unlock();
  }
  *err = moved_while_waiting;
  return false;
}

save_result stage_file::close(std::string* err) {
  if (mode_ == mode::closed) return save_result::saved;
  const mode m = mode_;
  mode_ = mode::closed;
  save_result result = save_result::unchanged;
  // One save at a time for the stage: another program's save then cannot
  // interleave with this one, nor a missing file be made twice. Waiting for
  // it can be cut short; the save, once the stage is held, cannot.
  {
    save_guard guard;
    std::string path;
    std::optional<disk::facts> looked;
    if (lock_stage(&path, &looked, true, err)) {
      target stage;
      if (take_stage(m, path, looked, &stage, err)) {
        guard.hold();
        result = save(m, stage, err);
        std::string ignored;
        if (stage.opened) disk_.close(stage.file, &ignored);
      }
      guard.ended(result);
      disk_.unlock();
    }
  }
  pending_.clear();
  return result;
}

bool stage_file::take_stage(mode m, const std::string& path,
                            const std::optional<disk::facts>& looked, target* stage,
                            std::string* err) {
  // Looked at again, under the lock: the file may have changed since the
  // dialogue began. From here on every step works on this file, or makes
  // sure its name still leads to it before it writes.
  stage->path = path;
  if (looked)
    stage->facts = *looked;
  else if (!disk_.look(path, &stage->facts, err))
    return false;
  if (!acceptable(m, path, stage->facts, err)) return false;
  // A copy that an earlier save cut short left beside the stage, and that
  // could not be put back or removed since, would be put back by the next
  // run that can: over this save. Nothing is saved while it is there.
  disk::facts copy;
  if (!disk_.look(copy_path(path), &copy, err)) return false;
  if (copy.what != disk::kind::missing || copy.link) {
    *err = std::string(copy_in_the_way) + copy_path(path);
    return false;
  }
  if (stage->facts.what == disk::kind::missing) return true;
  if (!disk_.check(path, disk::need::write, err)) return false;
  if (m == mode::append) {
    std::uint64_t size = 0;
    if (!disk_.open_for_append(path, stage->facts, told_once(waiting_for_holder), &stage->file,
                               &size, err))
      return false;
    stage->facts.size = size;
    stage->opened = true;
    return true;
  }
  // A stage with other names is rewritten for certain: opened now, while
  // the wait for another program to let go of it can still be cut short.
  // Any other is opened only once a temporary cannot take its place, so
  // that a replacement leaves other programs' hold on it alone.
  if (stage->facts.names > 1) open_to_rewrite(*stage);
  return true;
}

void stage_file::open_to_rewrite(target& stage) {
  if (stage.opened || !stage.not_rewritable.empty()) return;
  // A stage that cannot be read can only be replaced.
  if (!disk_.check(stage.path, disk::need::read, &stage.not_rewritable)) return;
  stage.opened =
      disk_.open_existing(stage.path, stage.facts, disk::access::rewrite,
                          told_once(waiting_for_holder), &stage.file, &stage.not_rewritable);
}

save_result stage_file::save(mode m, target& stage, std::string* err) {
  if (m == mode::append && stage.facts.what == disk::kind::regular) return append(stage, err);
  return replace(stage, err);
}

save_result stage_file::replace(target& stage, std::string* err) {
  const std::string& path = stage.path;
  const bool existing = stage.facts.what == disk::kind::regular;
  // A stage with other names is rewritten, so that every name sees the new
  // stage: a replacement would part it from them.
  if (existing && stage.facts.names > 1) return rewrite(stage, err);
  disk::handle file = 0;
  std::string temporary;
  std::string why;
  if (!disk_.create_temporary(path, &file, &temporary, &why))
    return without_temporary(stage, cannot_create_in(path, why), "", err);
  // The temporary is open to its owner alone until it is all the stage was.
  // One that cannot be all of it becomes the copy of the old stage that a
  // rewrite in place keeps.
  if (!disk_.give_identity(path, stage.facts, file, &why)) {
    if (!existing) {
      std::string ignored;
      disk_.close(file, &ignored);
      std::string note;
      discard(temporary, &note);
      *err = why + note;
      return save_result::unchanged;
    }
    spare made{file, temporary};
    return rewrite(stage, err, &made);
  }
  bool written = disk_.write(file, pending_, err) && disk_.sync(file, err);
  // Once the bytes are on stable storage, a failing close loses nothing.
  std::string ignored;
  disk_.close(file, &ignored);
  // The name must still lead to the stage that was checked.
  disk::facts now;
  if (written) {
    bool looked = disk_.look(path, &now, err);
    bool same =
        looked &&
        (now.what == disk::kind::missing ? !existing : existing && same_file(now, stage.facts));
    if (looked && !same) *err = stage_replaced;
    written = same;
  }
  if (!written) {
    std::string note;
    discard(temporary, &note);
    *err += note;
    return save_result::unchanged;
  }
  bool moved = false;
  if (disk_.replace(temporary, path, &moved, &why)) return save_result::saved;
  if (moved) {
    *err = why;
    return save_result::not_durable;
  }
  // A replacement that failed part-way may have taken the old stage away:
  // unless a look shows the old stage still there, the temporary may hold
  // the only stage there is, and stays.
  std::string look_failed;
  if (existing && !(disk_.look(path, &now, &look_failed) && same_file(now, stage.facts))) {
    *err = why + "; the old stage may be gone, and the new one is kept in " + temporary;
    return save_result::damaged;
  }
  std::string note;
  discard(temporary, &note);
  return without_temporary(stage, why, note, err);
}

save_result stage_file::without_temporary(target& stage, const std::string& why,
                                          const std::string& note, std::string* err) {
  if (stage.facts.what != disk::kind::regular) {
    *err = why + note;
    return save_result::unchanged;
  }
  save_result result = rewrite(stage, err);
  if (note.empty()) return result;
  if (!changed_stage(result)) {
    *err += note;
    return result;
  }
  *err = note.substr(std::string_view(note_separator).size());
  return save_result::saved_leaving_temporary;
}

save_result stage_file::rewrite(target& stage, std::string* err, spare* temporary) {
  open_to_rewrite(stage);
  if (!stage.opened) {
    *err = stage.not_rewritable;
    if (temporary != nullptr) {
      std::string ignored;
      disk_.close(temporary->file, &ignored);
      std::string note;
      discard(temporary->name, &note);
      *err += note;
    }
    return save_result::unchanged;
  }
  const std::string copy = copy_path(stage.path);
  bool no_room = false;
  std::string why;
  if (make_copy(stage, copy, temporary, &no_room, &why)) return rewrite_with_copy(stage, copy, err);
  if (!no_room) {
    *err = why;
    return save_result::unchanged;
  }
  return rewrite_without_copy(stage, err);
}

namespace {

// Streams `size` bytes from `from` into `to` at the same places.
bool copy_bytes(disk& d, disk::handle from, disk::handle to, std::uint64_t size, std::string* err) {
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[copy_chunk]);
  if (!chunk) {
    *err = out_of_memory;
    return false;
  }
  for (std::uint64_t at = 0; at < size;) {
    std::size_t got = 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, size - at));
    if (!d.read_at(from, at, chunk.get(), want, &got, err)) return false;
    if (got == 0) break;
    if (!d.write_at(to, at, std::string_view(chunk.get(), got), err)) return false;
    at += got;
  }
  return true;
}

// Whether `a` and `b` hold the same bytes, the first `size` of them.
bool same_bytes(disk& d, disk::handle a, disk::handle b, std::uint64_t size, bool* same,
                std::string* err) {
  std::unique_ptr<char[]> one(new (std::nothrow) char[copy_chunk]);
  std::unique_ptr<char[]> two(new (std::nothrow) char[copy_chunk]);
  if (!one || !two) {
    *err = out_of_memory;
    return false;
  }
  *same = true;
  for (std::uint64_t at = 0;;) {
    std::size_t got_a = 0;
    std::size_t got_b = 0;
    if (!d.read_at(a, at, one.get(), copy_chunk, &got_a, err) ||
        !d.read_at(b, at, two.get(), copy_chunk, &got_b, err))
      return false;
    if (got_a != got_b ||
        std::string_view(one.get(), got_a) != std::string_view(two.get(), got_b)) {
      *same = false;
      return true;
    }
    if (got_a == 0) {
      *same = at == size;
      return true;
    }
    at += got_a;
  }
}

}  // namespace

bool stage_file::holds(disk::handle file, std::string_view bytes) {
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[copy_chunk]);
  if (!chunk) return false;
  std::string ignored;
  for (std::uint64_t at = 0;;) {
    std::size_t got = 0;
    if (!disk_.read_at(file, at, chunk.get(), copy_chunk, &got, &ignored)) return false;
    if (got == 0) return at == bytes.size();
    if (at + got > bytes.size() ||
        bytes.substr(static_cast<std::size_t>(at), got) != std::string_view(chunk.get(), got))
      return false;
    at += got;
  }
}

bool stage_file::make_copy(target& stage, const std::string& copy, spare* made_already,
                           bool* no_room, std::string* err) {
  disk::handle file = 0;
  std::string temporary;
  std::string ignored;
  if (made_already != nullptr) {
    file = made_already->file;
    temporary = made_already->name;
  }
  // Only a directory that takes no new file goes without a copy; any other
  // failure leaves the stage as it is.
  if (made_already == nullptr && !disk_.create_temporary(stage.path, &file, &temporary, err)) {
    *no_room = !disk_.check(stage.path, disk::need::create, &ignored);
    return false;
  }
  bool made = disk_.give_copy_rights(stage.facts, file, err) &&
              copy_bytes(disk_, stage.file, file, stage.facts.size, err) && disk_.sync(file, err);
  disk_.close(file, &ignored);
  // Under its own name only once it is complete: the next run trusts it.
  bool moved = false;
  if (made && disk_.replace(temporary, copy, &moved, err)) return true;
  if (moved) {
    bool gone = false;
    disk_.retire(copy, &gone, &ignored);
    return false;
  }
  std::string why;
  if (!disk_.remove(temporary, &why))
    *err += std::string(note_separator) + "the temporary " + temporary +
            " could not be removed: " + why;
  return false;
}

save_result stage_file::rewrite_with_copy(target& stage, const std::string& copy,
                                          std::string* err) {
  // Between the first byte and the flush, one write and one cut: the least
  // a reader can see in between, and all a kill can leave for the next run
  // to put back.
  if (disk_.overwrite(stage.file, pending_, disk::translation::text, err) &&
      disk_.sync(stage.file, err)) {
    // Its name gone for good: no power cut brings back a copy that would
    // undo this save, or a later one.
    std::string why;
    bool gone = false;
    if (disk_.retire(copy, &gone, &why)) return save_result::saved;
    if (gone) {
      *err = why;
      return save_result::not_durable;
    }
    // A copy that stays would be put back by the next run: the old stage
    // goes back now, so that the stage is what the save tells.
    *err = "the copy " + copy + " of the old stage could not be removed: " + why;
  }
  // The old stage goes back from the copy, and is read back to tell truly
  // whether it is whole again.
  std::string failed;
  disk::handle file = 0;
  bool same = false;
  disk::facts saved;
  bool restored = disk_.look(copy, &saved, &failed) &&
                  disk_.open_existing(copy, saved, disk::access::read, nullptr, &file, &failed);
  if (restored) {
    restored = copy_bytes(disk_, file, stage.file, stage.facts.size, &failed) &&
               disk_.truncate(stage.file, stage.facts.size, &failed) &&
               disk_.sync(stage.file, &failed) &&
               same_bytes(disk_, file, stage.file, stage.facts.size, &same, &failed) && same;
    std::string ignored;
    disk_.close(file, &ignored);
  }
  if (restored) {
    std::string ignored;
    bool gone = false;
    disk_.retire(copy, &gone, &ignored);
    return save_result::unchanged;
  }
  *err += "; then writing the old stage back failed" + (failed.empty() ? "" : ": " + failed) +
          "; it is kept in " + copy + ", and the next run puts it back";
  return save_result::damaged;
}

save_result stage_file::rewrite_without_copy(target& stage, std::string* err) {
  // Where no copy can be made, the old bytes are held here to be put back.
  std::string old;
  try {
    old.resize(static_cast<std::size_t>(stage.facts.size));
  } catch (const std::bad_alloc&) {
    *err = out_of_memory;
    return save_result::unchanged;
  } catch (const std::length_error&) {
    *err = out_of_memory;
    return save_result::unchanged;
  }
  std::size_t have = 0;
  while (have < old.size()) {
    std::size_t got = 0;
    if (!disk_.read_at(stage.file, have, &old[have], old.size() - have, &got, err))
      return save_result::unchanged;
    if (got == 0) break;
    have += got;
  }
  old.resize(have);
  if (disk_.overwrite(stage.file, pending_, disk::translation::text, err) &&
      disk_.sync(stage.file, err))
    return save_result::saved;
  std::string put_back_failed;
  const bool put = disk_.overwrite(stage.file, old, disk::translation::none, &put_back_failed);
  bool restored = put && disk_.sync(stage.file, &put_back_failed);
  // Where the put-back's write failed, the stage is read back: a first
  // write that failed before its first byte left it whole.
  if (!put) restored = holds(stage.file, old);
  if (restored) return save_result::unchanged;
  *err += "; then writing the old stage back failed: " + put_back_failed;
  return save_result::damaged;
}

bool stage_file::discard(const std::string& temporary, std::string* note) {
  std::string why;
  if (disk_.remove(temporary, &why)) return true;
  *note =
      std::string(note_separator) + "the temporary " + temporary + " could not be removed: " + why;
  return false;
}

save_result stage_file::append(target& stage, std::string* err) {
  if (pending_.empty()) return save_result::saved;
  const std::uint64_t old_size = stage.facts.size;
  const bool wrote = disk_.write(stage.file, pending_, err);
  if (wrote && disk_.sync(stage.file, err)) return save_result::saved;
  // Whatever part of the addition reached the file comes off again.
  std::string cut_failed;
  bool restored =
      disk_.truncate(stage.file, old_size, &cut_failed) && disk_.sync(stage.file, &cut_failed);
  // A write that failed before its first byte needs no cut: a look at the
  // stage's length tells. Bytes once written may be on the disk, and only
  // a cut that is stored takes them off.
  disk::facts now;
  std::string ignored;
  if (!restored && !wrote && disk_.look(stage.path, &now, &ignored) &&
      same_file(now, stage.facts) && now.size == old_size)
    restored = true;
  if (restored) return save_result::unchanged;
  *err += "; then cutting it back failed: " + cut_failed;
  return save_result::damaged;
}

std::vector<std::string> stage_file::finish_cut_short_saves() {
  std::vector<std::string> told;
  std::string path;
  std::string ignored;
  std::vector<std::string> names;
  // Most runs find nothing beside the stage, and take no lock.
  if (!resolve(&path, &ignored) ||
      !disk_.names_beside(path, temporary_path(path, ""), &names, &ignored))
    return told;
  // A lock file left by a program that was killed goes with this run's
  // lock, which removes it as it lets go; one that another program holds
  // now is its own, and not waited for.
  const std::string copy = copy_path(path);
  const std::string lock = lock_path(path);
  if (names.empty()) return told;
  const bool only_a_lock = names.size() == 1 && names.front() == lock;
  save_guard guard;
  std::string locked_path;
  if (!lock_stage(&locked_path, nullptr, !only_a_lock, &ignored)) return told;
  guard.hold();
  for (const std::string& beside : names) {
    disk::facts facts;
    if (!disk_.look(beside, &facts, &ignored)) continue;
    if (beside == copy) {
      std::string why = put_back_copy(path, copy);
      if (why.empty())
        told.push_back(std::string(name) + put_back + copy);
      else if (facts.what != disk::kind::missing)
        told.push_back(std::string(name) + left_alone + copy + ": " + why);
      continue;
    }
    // A temporary of this user's that no save owns: each save holds the
    // lock from its first step to its last.
    if (is_temporary_of(path, beside) && !facts.link && facts.what == disk::kind::regular &&
        facts.owner == disk_.user())
      disk_.remove(beside, &ignored);
  }
  guard.ended(save_result::unchanged);
  disk_.unlock();
  return told;
}

std::string stage_file::put_back_copy(const std::string& path, const std::string& copy) {
  // A copy is used only where it gives no one more than they had: a
  // regular file with one name, made by a user who may write the stage,
  // readable by no one the stage keeps out.
  disk::facts saved;
  disk::facts stage;
  std::string why;
  if (!disk_.look(copy, &saved, &why)) return why;
  if (saved.link || saved.what != disk::kind::regular || saved.names != 1) return copy_not_regular;
  if (!disk_.look(path, &stage, &why)) return why;
  if (stage.link || stage.what != disk::kind::regular) return copy_without_stage;
  if (!disk_.may_write(saved.owner, stage)) return copy_not_a_writer;
  constexpr unsigned group_and_others = 0077;
  if ((saved.mode & group_and_others & ~stage.mode) != 0 ||
      ((saved.mode & 0070) != 0 && saved.group != stage.group))
    return copy_gives_more;
  disk::handle from = 0;
  disk::handle to = 0;
  if (!disk_.open_existing(copy, saved, disk::access::read, nullptr, &from, &why)) return why;
  bool done = disk_.open_existing(path, stage, disk::access::rewrite, nullptr, &to, &why);
  if (done) {
    done = copy_bytes(disk_, from, to, saved.size, &why) && disk_.truncate(to, saved.size, &why) &&
           disk_.sync(to, &why);
    std::string ignored;
    disk_.close(to, &ignored);
  }
  std::string ignored;
  disk_.close(from, &ignored);
  if (!done) return why;
  bool gone = false;
  if (!disk_.retire(copy, &gone, &why)) return why;
  return "";
}
