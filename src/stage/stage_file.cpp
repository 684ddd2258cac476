#include "stage/stage_file.h"

#include "stage/save_guard.h"

namespace {

constexpr const char* is_a_directory = "Is a directory";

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

}  // namespace

bool stage_file::open(mode m, std::string* err) {
  mode_ = mode::closed;
  pending_.clear();
  // Checks the stage can be saved, changing nothing anyone can see: links
  // are followed, a directory, FIFO or device is refused (so nothing ever
  // blocks on one), and an existing file must be writable. A new stage is
  // made beside the file, so replacing one, or making a missing one, needs
  // a directory that takes new files; adding to an existing one does not.
  std::string path;
  disk::kind what = disk::kind::missing;
  if (!disk_.resolve(name, &path, err) || !disk_.stat(path, &what, err)) return false;
  if (const char* reason = refusal(what)) {
    *err = reason;
    return false;
  }
  bool existing = what == disk::kind::regular;
  if (existing && !disk_.check_writable(path, err)) return false;
  if ((m == mode::create || !existing) && !disk_.check_can_create(path, err)) return false;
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
  // be made twice. No signal cuts it short.
  if (disk_.resolve(name, &path, err)) {
    save_guard guard;
    if (disk_.lock(path, err)) {
      result = save(m, path, err);
      guard.changed_stage(result == save_result::saved || result == save_result::not_durable);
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
  if (m == mode::append && existing) return append(path, err);
  return replace(path, existing, err);
}

save_result stage_file::replace(const std::string& path, bool existing, std::string* err) {
  disk::handle file = 0;
  std::string temporary;
  if (!disk_.create_temporary(path, &file, &temporary, err)) return save_result::unchanged;
  bool written = (!existing || disk_.copy_permissions(path, file, err)) &&
                 disk_.write(file, pending_, err) && disk_.sync(file, err);
  // Once the bytes are on stable storage, a failing close loses nothing.
  std::string ignored;
  disk_.close(file, &ignored);
  if (!written || !disk_.rename(temporary, path, err)) {
    disk_.remove(temporary, &ignored);
    return save_result::unchanged;
  }
  if (!disk_.sync_directory(directory_of(path), err)) return save_result::not_durable;
  return save_result::saved;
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
