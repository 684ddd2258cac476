#include "stage/stage_file.h"

#include "stage/save_guard.h"

namespace {

constexpr const char* is_a_directory = "Is a directory";

// Between a reason and a note that follows it.
constexpr const char* note_separator = "; ";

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

}  // namespace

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
  disk::kind what = disk::kind::missing;
  if (!disk_.resolve(name, &path, err) || !disk_.stat(path, &what, err)) return false;
  if (const char* reason = refusal(what)) {
    *err = reason;
    return false;
  }
  bool existing = what == disk::kind::regular;
  if (existing && !disk_.check_writable(path, err)) return false;
  if (m == mode::create || !existing) {
    std::string why;
    std::string ignored;
    if (!disk_.check_can_create(path, &why) &&
        (!existing || !disk_.check_readable(path, &ignored))) {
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

save_result stage_file::close(std::string* err) {
  if (mode_ == mode::closed) return save_result::saved;
  const mode m = mode_;
  mode_ = mode::closed;
  std::string path;
  save_result result = save_result::unchanged;
  // One save at a time in the directory where the stage is: another
  // program's save then cannot interleave with this one, nor a missing file
  // be made twice. Waiting for it can be cut short; the save, once the lock
  // is held, cannot.
  if (disk_.resolve(name, &path, err)) {
    save_guard guard;
    if (disk_.lock(path, err)) {
      guard.hold();
      result = save(m, path, err);
      guard.ended(result);
      disk_.unlock();
    }
  }
  pending_.clear();
  return result;
}

save_result stage_file::save(mode m, const std::string& path, std::string* err) {
  // Looked at again: the file may have changed since the dialogue began.
  disk::kind what = disk::kind::missing;
  if (!disk_.stat(path, &what, err)) return save_result::unchanged;
  if (const char* reason = refusal(what)) {
    *err = reason;
    return save_result::unchanged;
  }
  bool existing = what == disk::kind::regular;
  if (existing && !disk_.check_writable(path, err)) return save_result::unchanged;
  if (m == mode::append && existing) return append(path, err);
  return replace(path, existing, err);
}

save_result stage_file::replace(const std::string& path, bool existing, std::string* err) {
  disk::handle file = 0;
  std::string temporary;
  std::string why;
  if (!disk_.create_temporary(path, &file, &temporary, &why))
    return without_temporary(path, existing, cannot_create_in(path, why), "", err);
  // The temporary is open to its owner alone until it is all the stage was.
  bool ready = disk_.give_identity(path, file, &why);
  bool written = ready && disk_.write(file, pending_, err) && disk_.sync(file, err);
  // Once the bytes are on stable storage, a failing close loses nothing.
  std::string ignored;
  disk_.close(file, &ignored);
  if (written && disk_.rename(temporary, path, &why)) {
    if (!disk_.sync_directory(directory_of(path), err)) return save_result::not_durable;
    return save_result::saved;
  }
  // A replacement that failed part-way may have taken the old stage away:
  // the temporary then holds the only stage there is, and stays.
  disk::kind now = disk::kind::missing;
  std::string look_failed;
  if (written && existing && disk_.stat(path, &now, &look_failed) && now == disk::kind::missing) {
    *err = why + "; the old stage is gone, and the new one is kept in " + temporary;
    return save_result::damaged;
  }
  std::string note;
  discard(temporary, &note);
  if (ready && !written) {
    *err += note;
    return save_result::unchanged;
  }
  return without_temporary(path, existing, why, note, err);
}

save_result stage_file::without_temporary(const std::string& path, bool existing,
                                          const std::string& why, const std::string& note,
                                          std::string* err) {
  if (!existing) {
    *err = why + note;
    return save_result::unchanged;
  }
  save_result result = rewrite(path, err);
  if (note.empty()) return result;
  if (!changed_stage(result)) {
    *err += note;
    return result;
  }
  *err = note.substr(std::string_view(note_separator).size());
  return save_result::saved_leaving_temporary;
}

save_result stage_file::rewrite(const std::string& path, std::string* err) {
  disk::handle file = 0;
  std::string old;
  if (!disk_.open_for_rewrite(path, &file, &old, err)) return save_result::unchanged;
  std::string ignored;
  if (disk_.overwrite(file, pending_, disk::translation::text, err) && disk_.sync(file, err)) {
    disk_.close(file, &ignored);
    return save_result::saved;
  }
  // The old stage goes back, byte for byte.
  std::string put_back_failed;
  bool restored = disk_.overwrite(file, old, disk::translation::none, &put_back_failed) &&
                  disk_.sync(file, &put_back_failed);
  disk_.close(file, &ignored);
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

save_result stage_file::append(const std::string& path, std::string* err) {
  if (pending_.empty()) return save_result::saved;
  disk::handle file = 0;
  std::uint64_t old_size = 0;
  if (!disk_.open_for_append(path, &file, &old_size, err)) return save_result::unchanged;
  std::string ignored;
  if (disk_.write(file, pending_, err) && disk_.sync(file, err)) {
    disk_.close(file, &ignored);
    return save_result::saved;
  }
  // Whatever part of the addition reached the file comes off again.
  std::string cut_failed;
  bool restored = disk_.truncate(file, old_size, &cut_failed) && disk_.sync(file, &cut_failed);
  disk_.close(file, &ignored);
  if (restored) return save_result::unchanged;
  *err += "; then cutting it back failed: " + cut_failed;
  return save_result::damaged;
}
