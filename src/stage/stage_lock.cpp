#include "stage/stage_lock.h"

#include "stage/temporary_names.h"

namespace {

// Between two tries of a lock that another program holds.
constexpr std::chrono::milliseconds retry{10};
// Tries before a wait is told: about a second.
constexpr int quiet_tries = 100;
// Tries an earlier version's lock file gets at the most: about five
// seconds, far longer than any save of those versions takes.
constexpr int earlier_lock_tries = 500;
// How often that file may go and come back while its lock is taken.
constexpr int earlier_lock_rounds = 3;

constexpr const char* held_too_long =
    " was held longer than any save takes; saved without waiting for it";

}  // namespace

std::string earlier_lock_path(const std::string& path) { return temporary_path(path, "lock"); }

namespace {

// Tries the lock, shared or not, quietly for a while; then tells `note`
// once who holds it, and the wait is the system's, which a signal ends.
bool take_lock(disk& d, disk::handle stage, bool shared, const waiting_note& note,
               std::string* err) {
  std::string holder;
  for (int tries = 0;; ++tries) {
    const disk::locked got =
        shared ? d.try_shared_lock(stage, &holder, err) : d.try_lock(stage, &holder, err);
    switch (got) {
      case disk::locked::taken: return true;
      case disk::locked::failed: return false;
      case disk::locked::held: break;
    }
    if (tries == quiet_tries) break;
    d.pause(retry);
  }
  if (note) note(holder);
  return shared ? d.wait_shared_lock(stage, err) : d.wait_lock(stage, err);
}

}  // namespace

bool take_turn(disk& d, disk::handle stage, const waiting_note& note, std::string* err) {
  return take_lock(d, stage, false, note, err);
}

bool take_shared_turn(disk& d, disk::handle stage, const waiting_note& note, std::string* err) {
  return take_lock(d, stage, true, note, err);
}

bool take_turn_now(disk& d, disk::handle stage) {
  std::string holder;
  std::string ignored;
  return d.try_lock(stage, &holder, &ignored) == disk::locked::taken;
}

void earlier_versions_lock::take(const std::string& path, const disk::facts& stage, bool make,
                                 const waiting_note& waiting,
                                 const std::function<void(const std::string&)>& tell,
                                 const std::function<void()>& before_making) {
  release();
  made_ = false;
  stays_.clear();
  name_ = earlier_lock_path(path);
  std::string ignored;
  for (int round = 0; round < earlier_lock_rounds; ++round) {
    disk::facts there;
    if (!disk_.look(name_, &there, &ignored)) return;
    bool made = false;
    if (there.what == disk::kind::missing) {
      if (!make) return;
      // A directory that takes new names but gives none up (chattr +a)
      // would keep the file for ever.
      disk::facts dir;
      if (!disk_.look(directory_of(path), &dir, &ignored) || dir.append_only) return;
      // Those versions' rights: no one may read it, and those who may
      // write the stage may write it. Named only once it has them.
      disk::handle file = 0;
      if (before_making) before_making();
      if (disk_.make_unnamed(directory_of(path), 0200, &file, &ignored) != disk::made::done) return;
      disk_.set_group(file, stage.group, &ignored);
      bool ready = disk_.set_mode(file, (stage.mode & 0222) | 0200, &ignored);
      disk::named got = ready ? disk_.give_name(file, name_, &ignored) : disk::named::failed;
      if (got != disk::named::done) {
        disk_.close(file, &ignored);
        if (got == disk::named::taken) continue;
        return;
      }
      file_ = file;
      made = true;
    } else if (there.what != disk::kind::regular || there.names != 1 ||
               disk_.open(name_, disk::access::write, &file_, &ignored) != disk::opened::done) {
      // Not one those versions would take, or not this user's to open.
      return;
    }
    open_ = true;
    // One this save made in an earlier round, and found again, is still its
    // own to remove.
    made_ = made_ || made;
    std::string holder;
    bool told = false;
    bool refused = false;  // the system gives no lock on it
    for (int tries = 0; !held_ && !refused && tries < earlier_lock_tries; ++tries) {
      switch (disk_.try_lock(file_, &holder, &ignored)) {
        case disk::locked::taken: held_ = true; continue;
        case disk::locked::failed: refused = true; continue;
        case disk::locked::held: break;
      }
      if (tries == quiet_tries && waiting && !told) {
        waiting(holder);
        told = true;
      }
      disk_.pause(retry);
    }
    if (!held_) {
      // One this save made goes again, or release() tells why it stays;
      // one that was there is another's, and only a holder too long is
      // told.
      std::string why;
      if (made && !disk_.remove(name_, &why)) stays_ = why;
      if (!made && !refused && tell) tell(base_name_of(name_) + held_too_long);
      disk_.close(file_, &ignored);
      open_ = false;
      return;
    }
    // Its holder removes it as it lets go: the lock is then the file now
    // so named.
    disk::facts named;
    disk::facts held;
    if (disk_.look(name_, &named, &ignored) && disk_.look_open(file_, &held, &ignored) &&
        same_file(named, held))
      return;
    disk_.close(file_, &ignored);
    open_ = false;
    held_ = false;
  }
}

bool earlier_versions_lock::release(std::string* why) {
  if (!open_) {
    // One this save made and let go of at once stays: told once.
    if (stays_.empty()) return true;
    if (why != nullptr) *why = stays_;
    stays_.clear();
    return false;
  }
  std::string ignored;
  bool removed = true;
  if (held_) {
    disk::facts named;
    disk::facts held;
    std::string* reason = why != nullptr ? why : &ignored;
    if (!disk_.look(name_, &named, reason) || !disk_.look_open(file_, &held, reason))
      removed = false;
    else if (same_file(named, held))
      removed = disk_.remove(name_, reason);
  }
  disk_.close(file_, &ignored);
  open_ = false;
  held_ = false;
  return removed || !made_;
}
