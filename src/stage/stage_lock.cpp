#include "stage/stage_lock.h"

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
    d.pause(turn_retry);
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
