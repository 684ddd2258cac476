/*
 * Turns the outcome of flushing a directory into one yes or no and notes it in the host's set,
 * which names_unstored() reads back.
 */
#include "stage/name_store.h"

bool store_names(disk& d, host& h, const std::string& dir, disk::handle beside, std::string* err) {
  bool stored = false;
  switch (d.sync_directory(dir, err)) {
    case disk::flushed::done:
    case disk::flushed::unsupported: stored = true; break;
    case disk::flushed::unreadable: stored = d.sync_file_system(beside, err); break;
    case disk::flushed::failed: break;
  }
  // Erasing an absent name or inserting a present one changes nothing, so repeats do no harm.
  if (stored)
    h.unstored_names().erase(dir);
  else
    h.unstored_names().insert(dir);
  return stored;
}

bool names_unstored(host& h, const std::string& dir) { return h.unstored_names().count(dir) != 0; }
