/*
 * Makes the names of the files that stand beside the stage, tells such names apart again, and
 * makes a new file there. Every name is built by temporary_path(), and what_is() tests against
 * that same prefix, so making and recognising must change together. make_beside() asks the disk
 * for a file without a name first and goes through random names only where that is unsupported;
 * both ways end in held_as_own().
 */
#include "stage/temporary_names.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "stage/disk.h"

namespace {

constexpr std::string_view new_prefix = "new-";
constexpr std::string_view copy_prefix = "old-";
constexpr std::size_t unique_length = 6;

// Must accept just what next_unique_name() makes: the same length, the same 36 characters.
bool is_unique(std::string_view text) {
  return text.size() == unique_length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

std::string temporary_path(const std::string& path, std::string_view unique) {
  return path_in(directory_of(path), "." + base_name_of(path) + "." + std::string(unique));
}

std::string new_stage_path(const std::string& path, std::string_view unique) {
  return temporary_path(path, std::string(new_prefix) + std::string(unique));
}

std::string copy_path(const std::string& path, std::string_view unique) {
  return temporary_path(path, std::string(copy_prefix) + std::string(unique));
}

// For the path "stage_1_1", a last part ".stage_1_1.new-a1b2c3" is a new stage and
// ".stage_1_1.old-a1b2c3" a copy, while ".stage_1_1.new-a1b2c" is something else, being one
// character short. The directory part of `name` must be written as temporary_path() writes it.
beside what_is(const std::string& path, const std::string& name) {
  const std::string prefix = temporary_path(path, "");
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
    return beside::something_else;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  auto after = [&rest](std::string_view start) {
    return rest.size() > start.size() && rest.substr(0, start.size()) == start &&
           is_unique(rest.substr(start.size()));
  };
  if (after(new_prefix)) return beside::new_stage;
  if (after(copy_prefix)) return beside::copy;
  return beside::something_else;
}

std::string next_unique_name() {
  // Seeded once, from the clocks and where the program's memory lies,
  // none of which costs a system call.
  static unsigned long long state = [] {
    // Only its address is used, never its value.
    int here = 0;
    return static_cast<unsigned long long>(
               std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<unsigned long long>(
                std::chrono::system_clock::now().time_since_epoch().count())
            << 7) ^
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&here));
  }();
  // Lower case only: Windows does not tell case apart in names.
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Without the terminating null: 36.
  static constexpr unsigned long long count = sizeof letters - 1;
  // One step of splitmix64.
  unsigned long long bits = (state += 0x9e3779b97f4a7c15ULL);
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
  bits ^= bits >> 31;
  std::string unique;
  // Base 36 digits, the lowest first: bits of 37 would give "bbaaaa".
  for (std::size_t i = 0; i < unique_length; ++i, bits /= count) unique += letters[bits % count];
  return unique;
}

namespace {

// The file just made, held as this save's own; one that cannot be is
// closed, and removed where it has a name.
made_beside held_as_own(disk& d, disk::handle file, const std::string& named, std::string* err) {
  // A failure here stays in *err; what closing and removing report is dropped, so that it can't
  // overwrite the reason.
  if (d.hold_as_own(file, true, err)) return made_beside::done;
  std::string ignored;
  d.close(file, &ignored);
  if (!named.empty()) d.remove(named, &ignored);
  return made_beside::failed;
}

}  // namespace

made_beside make_beside(disk& d, const std::string& path, unsigned mode, disk::handle* file,
                        std::string* named, std::string* err) {
  // Left empty, it tells the caller that the file has no name, and held_as_own() that there is
  // nothing to remove.
  named->clear();
  switch (d.make_unnamed(directory_of(path), mode, file, err)) {
    case disk::made::done: return held_as_own(d, *file, *named, err);
    case disk::made::failed: return made_beside::failed;
    case disk::made::unsupported: break;
  }
  for (int tries = 0; tries < name_tries; ++tries) {
    std::string one = new_stage_path(path, next_unique_name());
    switch (d.make_named(one, file, err)) {
      case disk::named::done: {
        const made_beside held = held_as_own(d, *file, one, err);
        // Named only once held, since held_as_own() has otherwise asked for its removal.
        if (held == made_beside::done) *named = one;
        return held;
      }
      // Leaves the switch alone, so the loop goes on with a fresh name.
      case disk::named::taken: break;
      case disk::named::failed: return made_beside::failed;
    }
  }
  *err = names_taken;
  return made_beside::names_taken;
}
