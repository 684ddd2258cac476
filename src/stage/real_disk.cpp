#include "stage/real_disk.h"

#include <chrono>
#include <random>

#include "stage/temporary_names.h"

namespace {

// How many names a temporary may try before giving up.
constexpr int name_tries = 100;

// Why no temporary could be made after so many tries.
constexpr const char* names_taken = "File exists";
constexpr const char* name_too_long = "File name too long";

}  // namespace

real_disk::real_disk() {
  // Seeded differently in each program, so that two programs saving at once
  // seldom try the same name.
  std::random_device random;
  unique_ =
      (static_cast<unsigned long long>(random()) << 32) ^ random() ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<std::uintptr_t>(this);
}

real_disk::~real_disk() { release_lock(); }

bool real_disk::create_temporary(const std::string& path, handle* file, std::string* temporary,
                                 std::string* err) {
  return make_beside(path, false, file, temporary, err);
}

bool real_disk::make_beside(const std::string& path, bool probe, handle* file,
                            std::string* made_name, std::string* err) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    std::string name = temporary_path(path, next_unique_name(&unique_));
    switch (make_new_file(name, probe, file, err)) {
      case made::file: *made_name = name; return true;
      case made::name_taken: break;
      case made::failed: return false;
    }
  }
  *err = names_taken;
  return false;
}

bool real_disk::check(const std::string& path, need what, std::string* err) {
  switch (what) {
    case need::write: return check_writable(path, err);
    case need::read: return check_readable(path, err);
    case need::create: break;
  }
  return check_can_create(path, err);
}

bool real_disk::check_can_create(const std::string& path, std::string* err) {
  // A temporary's name is longer than the stage's: one too long for any
  // file system is refused here, without asking the system.
  constexpr std::size_t longest_name = 255;
  if (base_name_of(temporary_path(path, "xxxxxx")).size() > longest_name) {
    *err = name_too_long;
    return false;
  }
  bool checked = false;
  if (!probe_directory(directory_of(path), &checked, err)) return false;
  if (checked) return true;
  // A file made beside the stage and discarded at once.
  handle probe = 0;
  std::string name;
  return make_beside(path, true, &probe, &name, err) && discard_probe(probe, name, err);
}

bool real_disk::lock(const std::string& path, const waiting_call& waiting, std::string* why) {
  release_lock();
  return take_lock(path, waiting, &lock_, &lock_name_, why);
}

void real_disk::unlock() { release_lock(); }

void real_disk::release_lock() {
  if (lock_ == no_lock) return;
  drop_lock(lock_, lock_name_);
  lock_ = no_lock;
  lock_name_.clear();
}
