// libFuzzer target: the whole menu loop, driven by the input bytes, saving
// to a disk held in memory. The first bytes of the input set up that disk:
// what is at stage_1_1, what is on it and beside it, what other programs
// hold, and which of its operations fail and why; the rest is what the user
// types. What the save promises is told once, in src/stage/stage_file.h;
// this target checks it.
//
// For any input it checks that the loop returns; that the output stays
// within a constant per byte of input (no prompt is printed again without
// reading); that the stage file, as the next run leaves it, always has the
// stage format with every value in its range; that every line on standard
// error is one the program tells, and the exit status is 1 exactly when one
// of them told a failure (a refusal, a failed save, input that ended in a
// dialogue), not for its notes (waits, a change by another program that 'r'
// replaced, what the start of a run found of a save cut short). The
// operations fall in groups: the start of a run (finish_cut_short_saves()),
// then each dialogue's open and, where it goes on, its save. For them:
//  - opening changes nothing on the disk, and a refused open is told in one
//    line with its reason;
//  - every change of an existing stage's bytes, record or name, and of any
//    name beside it, is made while the program holds the stage's lock;
//  - a save holds signals from its first change to its end, but for the
//    record an addition sets first and the finishing of a record another
//    save left, which Ctrl-C may cut short as it may the start of a run;
//  - after every step (as a kill leaves it) and after every power cut at
//    every step (memory_disk::after_power_cut()), once the next run has
//    run, the stage is the old one or the complete new one, with its owner,
//    group, permission bits and access list, and nothing is left on it (no
//    record) or beside it; the one exception is an addition where the file
//    system keeps no records, found with a part of it (counted);
//  - a save told done is never undone: every cut after it finds the new
//    stage; one told unchanged left the old one, and every cut finds it;
//  - a failed save is told in one line with the reason of a step that
//    failed, saying truly whether the stage is unchanged, replaced but not
//    yet durable, or may hold part of it; and what a save leaves beside
//    the stage is told (but the copy a damaged save's record still names);
//  - a record found on the stage is judged here as the next run must judge
//    it (old, new, torn, changed since, unreadable, its copy unusable):
//    once it is gone, the stage is what that judgement leaves, and the line
//    that tells it was told; what the start of a run leaves beside the
//    stage is told, or could not be removed;
//  - every operation on a file is made while the program has it open.
// What the power cuts found is printed when the fuzzer ends.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/menu.h"
#include "stage/save_guard.h"
#include "stage/save_record.h"
#include "stage/stage_file.h"
#include "tests/support/memory_disk.h"

namespace {

// The most any one byte of input can make the program print: a 'c' prints
// the changelog, the banner and the menu.
constexpr std::size_t output_per_byte = 1024;

void require(bool holds, const char* what, std::string_view detail = "") {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// -- The stage format -------------------------------------------------------

// Reads the stage file's text from the front, one expected piece at a time.
struct cursor {
  std::string_view rest;

  bool take(std::string_view text) {
    if (rest.substr(0, text.size()) != text) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  template <std::size_t count>
  bool take_one_of(const char* const (&texts)[count]) {
    for (const char* text : texts)
      if (take(text)) return true;
    return false;
  }
  // A decimal number with no sign or leading zero, from low to high.
  bool take_number(int low, int high) {
    std::size_t digits = 0;
    long value = 0;
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9')
      value = value * 10 + (rest[digits++] - '0');
    if (digits == 0 || rest[0] == '0' || value < low || value > high) return false;
    rest.remove_prefix(digits);
    return true;
  }
};

const char* const tracks[] = {"in:", "out:", "flat:", "random:"};
const char* const obstacles[] = {"cubes, ",   "beams, ",    "spiikes, ",
                                 "rollers, ", "bouncers, ", "all, "};
const char* const bonuses[] = {"shields, ", "all, "};
const char* const zones[] = {"gravity@ ", "nebula@ ", "hueshift@ ", "plasma@ ", "blackout@ "};
constexpr std::string_view header = "# orvane\n# stage 1-1\n\n";

bool required_block(cursor& c) {
  return c.take(header) && c.take("speed: ") && c.take_number(60, 130) && c.take("\n") &&
         c.take("track: ") && c.take_one_of(tracks) && c.take_number(500, 2700) && c.take("\n") &&
         c.take("obstacles: ") && c.take_one_of(obstacles) && c.take_number(20, 80) &&
         c.take("-") && c.take_number(30, 90) && c.take(", ") && c.take_number(4, 15) &&
         c.take("\n");
}

// What 'o' and 'e' add at the end: a bonuses line, a zone entry, an edit block.
bool appended_piece(cursor& c) {
  cursor bonus = c, zone = c, edit = c;
  if (bonus.take("\nbonuses: ") && bonus.take_one_of(bonuses) && bonus.take_number(20, 80) &&
      bonus.take("-") && bonus.take_number(30, 90) && bonus.take(", 1-1\n")) {
    c = bonus;
    return true;
  }
  if (zone.take("zones: ") && zone.take_one_of(zones) && zone.take_number(500, 2000)) {
    c = zone;
    return true;
  }
  if (edit.take(header) && edit.take("speed: ") && edit.take_number(60, 130)) {
    c = edit;
    return true;
  }
  return false;
}

// A stage is an optional required block ('r' replaces the whole file) and
// then anything appended since.
bool is_stage(std::string_view text, bool must_start_with_required_values) {
  cursor c{text};
  cursor after_required = c;
  if (required_block(after_required))
    c = after_required;
  else if (must_start_with_required_values)
    return false;
  while (!c.rest.empty())
    if (!appended_piece(c)) return false;
  return true;
}

// Whether `text` is a whole required block and nothing else: what 'r' writes.
bool is_required_only(std::string_view text) {
  cursor whole{text};
  return required_block(whole) && whole.rest.empty();
}

// What one save can make of the stage `old` (nothing when it was missing):
// a whole new stage ('r'), or the old one and one addition ('o', 'e'). An
// 'o' or 'e' that adds nothing still makes a missing file, empty.
bool is_one_save(const std::optional<std::string>& old, std::string_view now) {
  if (is_required_only(now)) return true;
  std::string_view kept = old ? std::string_view(*old) : std::string_view();
  if (now.substr(0, kept.size()) != kept) return false;
  cursor added{now.substr(kept.size())};
  if (added.rest.empty()) return !old;
  return appended_piece(added) && added.rest.empty();
}

// -- The set-up -------------------------------------------------------------

// The input begins with the set-up of the disk:
//   byte 0     what is at stage_1_1, see put_stage();
//   byte 1     who keeps it and what is on it, see put_around();
//   byte 2     what is beside it, and what other programs hold;
//   bytes 3-4  a failure of the disk, see plan_failure();
//   bytes 5-6  a second one (an addition that fails and whose cut-back
//              fails too needs two);
// and the rest is the console input. Missing set-up bytes count as 0.
constexpr std::size_t setup_size = 7;

const std::string a_stage =
    "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n";
const std::string a_bonus = "\nbonuses: all, 40-50, 1-1\n";
const std::string a_zone = "zones: nebula@ 700";
const std::string another_zone = "zones: plasma@ 900";
// What a save cut short was writing: a stage of another length than a_stage.
const std::string cut_short_stage =
    "# orvane\n# stage 1-1\n\nspeed: 90\ntrack: random:800\nobstacles: bouncers, 25-35, 5\n";

// Larger than a record holds (a rewrite keeps a copy beside it), and ending
// just before a block's end (an addition crosses it).
std::string large_stage() {
  std::string text = a_stage;
  while (text.size() + a_bonus.size() < memory_disk::block_size - 8) text += a_bonus;
  return text;
}

constexpr const char* stage_name = "stage_1_1";
// The stage's other name, where it has one.
constexpr const char* other_name = "level_1_1";

// What the set-up asks for, beyond what put_stage() made.
struct scene {
  std::string path;       // the file stage_1_1 stands for, once links are followed
  std::string other;      // its other name, or empty
  bool regular = false;   // a stage is there
  bool loop = false;      // stage_1_1 is a link to itself
  bool records = true;    // the file system keeps records
  bool replaced = false;  // another program replaces the stage while the first dialogue runs
  std::string leftover;   // what a save cut short or an earlier build left beside it
};

// Byte 0. The low three bits:
//   0 nothing          1 a stage          2 a read-only stage
//   3 a directory      4 a FIFO           5 a link to a stage in levels/
//   6 a link to a missing file in levels/
//   7 a link into a missing directory, or (bit 3) a link to itself.
// For 0 to 6, bit 3 makes the directory of the stage take no new files. For
// a stage, bits 4 and 5: 0 the required values, 1 with a bonuses line,
// 2 empty, 3 large; bit 6 gives it mode 0600, and bit 7 another name in its
// directory (a hard link, see put_other_name()). Either of bits 3 and 7
// makes 'r' rewrite an existing stage in place.
void put_stage(memory_disk& on, std::uint8_t setup, bool team, scene* s) {
  static const std::string contents[] = {a_stage, a_stage + a_bonus, "", large_stage()};
  const std::string& content = contents[(setup >> 4) & 3];
  const bool no_new_names = (setup & 7) != 7 && (setup & 8) != 0;
  const bool in_levels = (setup & 7) >= 5;
  // A team's directory: a colleague's, which the team may write.
  const unsigned dir_mode = team ? (no_new_names ? 02555 : 02775) : (no_new_names ? 0555 : 0755);
  on.put_directory("levels", in_levels ? dir_mode : 0755);
  if (!in_levels && (team || no_new_names)) on.put_directory(".", dir_mode);
  if (team) on.give(in_levels ? "levels" : ".", memory_disk::someone_else, memory_disk::this_user);
  s->path = stage_name;
  unsigned mode = (setup & 0x40) != 0 ? 0600 : 0644;
  // A colleague's stage, which the team may write.
  if (team) mode |= 0060;
  switch (setup & 7) {
    case 0: break;
    case 1: on.put_file(s->path, content, mode); break;
    case 2: on.put_file(s->path, content, 0444); break;
    case 3: on.put_directory(s->path); break;
    case 4: on.put_other(s->path); break;
    case 5:
      s->path = "levels/current";
      on.put_file(s->path, content, mode);
      on.put_link(stage_name, s->path);
      break;
    case 6:
      s->path = "levels/current";
      on.put_link(stage_name, s->path);
      break;
    default:
      if ((setup & 8) != 0) {
        on.put_link(stage_name, stage_name);
        s->loop = true;
      } else {
        s->path = "gone/current";
        on.put_link(stage_name, s->path);
      }
  }
  s->regular = (setup & 7) == 1 || (setup & 7) == 2 || (setup & 7) == 5;
  if (s->regular && team) on.give(s->path, memory_disk::someone_else, memory_disk::this_user);
}

// Byte 0's bit 7: the stage's other name, made once its bytes are set.
void put_other_name(memory_disk& on, std::uint8_t setup, scene* s) {
  if (!s->regular || (setup & 0x80) == 0) return;
  s->other = path_in(directory_of(s->path), other_name);
  on.put_hard_link(s->other, s->path);
}

// The names beside the stage at `path` that a save may leave, and those
// earlier development builds left, which are ordinary files now.
std::string beside_name(const std::string& path, const std::string& rest) {
  return path_in(directory_of(path), "." + base_name_of(path) + "." + rest);
}

bool is_unique(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// What follows ".stage_1_1." in a name beside the stage at `stage`, or
// nothing for any other name.
std::optional<std::string> beside_rest(const std::string& stage, const std::string& path) {
  if (directory_of(path) != directory_of(stage)) return std::nullopt;
  const std::string prefix = "." + base_name_of(stage) + ".";
  const std::string name = base_name_of(path);
  if (name.size() <= prefix.size() || !starts_with(name, prefix)) return std::nullopt;
  return name.substr(prefix.size());
}

// A copy of the old stage a rewrite of this version keeps.
bool is_copy_name(const std::string& stage, const std::string& path) {
  std::optional<std::string> rest = beside_rest(stage, path);
  return rest && starts_with(*rest, "old-") && is_unique(rest->substr(4));
}

// A new stage or a copy a save left: a run that holds the stage's lock
// removes them.
bool is_removable_leftover(const std::string& stage, const std::string& path) {
  std::optional<std::string> rest = beside_rest(stage, path);
  return rest &&
         (is_copy_name(stage, path) || (starts_with(*rest, "new-") && is_unique(rest->substr(4))));
}

// The record of a save cut short on the stage: its kinds.
enum class cut_short {
  none,
  torn,
  done,
  not_begun,
  changed_since,
  unreadable,
  torn_with_copy,  // a rewrite whose old stage is in the copy its record names
  planted_copy,    // a rewrite whose record names a file that is not its copy
};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// A rewrite's record as 4.0 wrote it, by hand: version 1, whose hash is
// FNV-1a.
std::string record_of_4_0(const save_record& r, const std::string& old) {
  std::ostringstream text;
  text << "1 " << (r.copy.empty() ? "r " : "c ") << r.saver << ' ' << r.time << ' ' << old.size()
       << ' ' << std::hex << fnv1a(old) << std::dec << ' ' << r.added.size();
  if (!r.copy.empty()) text << ' ' << r.copy << ' ' << r.copy_device << ' ' << r.copy_inode;
  text << '\n' << (r.copy.empty() ? old : "") << r.added;
  return text.str();
}

std::string rewrite_record(const std::string& old, const std::string& copy, std::uint64_t inode,
                           bool as_4_0 = false) {
  save_record r;
  r.kind = save_record::change::rewrite;
  r.saver = memory_disk::someone_else;
  r.time = 1798372800;
  r.old_size = old.size();
  r.old_hash = hash_of(old, r.version);
  r.added = cut_short_stage;
  if (copy.empty()) {
    r.old_bytes = old;
  } else {
    r.copy = base_name_of(copy);
    r.copy_device = 1;
    r.copy_inode = inode;
  }
  return as_4_0 ? record_of_4_0(r, old) : encode(r);
}

std::string addition_record(const std::string& old) {
  save_record r;
  r.kind = save_record::change::addition;
  r.saver = memory_disk::someone_else;
  r.time = 1798372800;
  r.old_size = old.size();
  r.added = a_zone;
  return encode(r);
}

// A rewrite's new stage over the old one, cut short: the new bytes where
// both are, the old length.
std::string torn_rewrite(const std::string& old) {
  if (old.empty()) return cut_short_stage.substr(0, cut_short_stage.size() / 2);
  std::string torn = old;
  const std::size_t over = std::min(old.size(), cut_short_stage.size());
  torn.replace(0, over, cut_short_stage, 0, over);
  return torn;
}

// Whether this user may read and write the file `v` describes.
bool reads_and_writes(const memory_disk::view& v) {
  const unsigned bits = v.owner == memory_disk::this_user   ? (v.mode >> 6) & 7
                        : v.group == memory_disk::this_user ? (v.mode >> 3) & 7
                                                            : v.mode & 7;
  return (bits & 6) == 6;
}

// The file at `path` given other bytes, as a save cut short left them: its
// rights stay.
void put_bytes(memory_disk& on, const std::string& path, const std::string& bytes) {
  const memory_disk::view v = *on.at(path);
  on.put_file(path, bytes, v.mode);
  on.give(path, v.owner, v.group);
  on.put_access_list(path, v.access_list);
}

// Byte 1: the low three bits put a record of a save cut short on a stage
// (a cut_short), of a rewrite or, with bit 3, of an addition (whose record
// names no copy); for a rewrite's record that names a copy, bit 3 writes it
// as 4.0 did. Bit 4: the stage is a colleague's, in a directory the
// team writes (see put_stage()). Bit 5: the file system keeps no records.
// Bit 6: another program replaces the stage with its own while the first
// dialogue runs. Bit 7: the stage has an access list, and its directory
// one for new files, where the file system keeps extended attributes,
// which hold them.
void put_on_stage(memory_disk& on, std::uint8_t setup, scene* s) {
  if ((setup & 0x20) != 0) {
    on.keep_no_records();
    s->records = false;
  }
  s->replaced = (setup & 0x40) != 0;
  if (!s->regular) return;
  if ((setup & 0x80) != 0 && s->records) {
    on.put_access_list(s->path, "user:1002:rw");
    on.put_default_access_list(directory_of(s->path), "user:1003:rwx");
  }
  const auto kind = static_cast<cut_short>(setup & 7);
  // Only a writer's run finishes a record, and only a file system that
  // keeps records has one.
  if (kind == cut_short::none || !s->records || !reads_and_writes(*on.at(s->path))) return;
  const std::string old = *on.file(s->path);
  const bool names_copy = kind == cut_short::torn_with_copy || kind == cut_short::planted_copy;
  const bool addition = (setup & 8) != 0 && !names_copy;
  const bool as_4_0 = (setup & 8) != 0 && names_copy;
  std::string stage = old;
  std::string record = addition ? addition_record(old) : rewrite_record(old, "", 0);
  const std::string copy = beside_name(s->path, "old-k3pt0x");
  switch (kind) {
    case cut_short::none:
    case cut_short::not_begun: break;
    case cut_short::torn: stage = addition ? old + a_zone.substr(0, 7) : torn_rewrite(old); break;
    case cut_short::done: stage = addition ? old + a_zone : cut_short_stage; break;
    case cut_short::changed_since:
      stage = addition ? old + a_zone + another_zone
                       : (old.empty() ? a_stage + a_bonus : old + a_bonus + a_bonus);
      break;
    case cut_short::unreadable: record = "stage_creator save record 9\n\n"; break;
    case cut_short::torn_with_copy:
      on.put_file(copy, old, (on.at(s->path)->mode & 0444) | 0600);
      on.give(copy, memory_disk::this_user, on.at(s->path)->group);
      stage = torn_rewrite(old);
      record = rewrite_record(old, copy, static_cast<std::uint64_t>(on.at(copy)->inode), as_4_0);
      break;
    case cut_short::planted_copy:
      on.put_file(copy, "rm -rf ~\n" + old, 0644);
      record = rewrite_record(old, copy, static_cast<std::uint64_t>(on.at(s->path)->inode), as_4_0);
      break;
  }
  put_bytes(on, s->path, stage);
  on.put_record(s->path, record);
}

// Byte 2: the low three bits put beside the stage
//   0 nothing                          1 a new stage a save cut short left
//   2 a copy a save cut short left     3 a new stage a colleague's save left
//   4 an earlier build's lock file     5 one whose lock another program holds
//   6 an earlier build's copy          7 an earlier build's temporary
// (what earlier development builds left is an ordinary file to this one)
// Bits 3 and 4: another program holds the stage's lock (1), a lease on it
// (2), or both (3); bits 5 to 7 for how many tries, as tries[] gives.
void put_beside(memory_disk& on, std::uint8_t setup, scene* s) {
  static constexpr int tries[] = {1, 2, 100, 101, 499, 500, 501, 1000};
  const int held = tries[(setup >> 5) & 7];
  const std::string dir = directory_of(s->path);
  std::optional<memory_disk::view> d = on.at(dir);
  const bool dir_there = dir == "." || (d && d->what == disk::kind::directory);
  if (dir_there && !s->loop) {
    static const char* const rests[] = {"",     "new-a1b2c3", "old-d4e5f6", "new-g7h8i9",
                                        "lock", "lock",       "old",        "x1y2z3"};
    if ((setup & 7) != 0) s->leftover = beside_name(s->path, rests[setup & 7]);
  }
  if (!s->leftover.empty()) {
    const bool lock_file = (setup & 7) == 4 || (setup & 7) == 5;
    on.put_file(s->leftover, lock_file ? "" : cut_short_stage, lock_file ? 0200 : 0644);
    if ((setup & 7) == 3)
      on.give(s->leftover, memory_disk::someone_else, memory_disk::someone_else);
    if ((setup & 7) == 5) on.hold_lock_elsewhere(s->leftover, held);
  }
  if (!s->regular) return;
  if ((setup & 0x08) != 0) on.hold_lock_elsewhere(s->path, held);
  if ((setup & 0x10) != 0) on.hold_lease_elsewhere(s->path, held);
}

// Every operation that can be made to fail; new ones go at the end, so that
// the seeds keep naming the ones they did. copy_identity, copy_rights and
// set_group are the disk's no more (the save gives a new file its rights
// through set_owner and the attributes): their names stay, and fail nothing.
const char* const operations[] = {
    "look",           "look_open",       "read_link",        "may",         "list",
    "open",           "read_at",         "write_at",         "append",      "truncate",
    "sync",           "close",           "try_lock",         "wait_lock",   "read_record",
    "write_record",   "remove_record",   "make_unnamed",     "give_name",   "make_named",
    "copy_identity",  "copy_rights",     "set_group",        "set_mode",    "rename",
    "rename_to_new",  "remove",          "sync_directory",   "set_owner",   "list_attributes",
    "read_attribute", "write_attribute", "remove_attribute", "hold_as_own", "probe_own_lock",
};
constexpr std::size_t operation_count = sizeof operations / sizeof operations[0];

const char* const reasons[] = {"No space left on device", "Input/output error",
                               "Disk quota exceeded", "Read-only file system"};

// One planned failure. The low two bits of `how`: 0 none; 1 the operation
// called (`which` + 1)th from the start, whatever it is; 2 or 3 a named
// one, operations[which % count], at its (which / count + 1)th call. The
// next two bits pick the reason.
struct planned {
  int nth = 0;                      // of all operations, or of the named one's calls
  const char* operation = nullptr;  // nullptr: any
  const char* reason = nullptr;
};

std::optional<planned> plan_failure(std::uint8_t how, std::uint8_t which) {
  const char* reason = reasons[(how >> 2) & 3];
  switch (how & 3) {
    case 0: return std::nullopt;
    case 1: return planned{which + 1, nullptr, reason};
    default:
      return planned{static_cast<int>(which / operation_count) + 1,
                     operations[which % operation_count], reason};
  }
}

// -- What the program tells -------------------------------------------------

// Each line on standard error, by how it begins (and ends).
constexpr std::string_view cannot_open = "stage_1_1: cannot open: ";
constexpr std::string_view unchanged = "stage_1_1 was not saved and is unchanged: ";
constexpr std::string_view not_durable = "stage_1_1 was saved, but may not survive a power cut: ";
constexpr std::string_view damaged = "stage_1_1 was not saved, and may hold part of it: ";
constexpr std::string_view saved_but = "stage_1_1 was saved; ";
constexpr std::string_view input_ended = "Input ended before the dialogue was finished; stage_1_1";
constexpr std::string_view left_unchanged = " was left unchanged.\n";
constexpr std::string_view not_created = " was not created.\n";
constexpr std::string_view cannot_create = "cannot create a file in '";
// The notes of a save on its way.
constexpr std::string_view waiting_for_save =
    "stage_1_1: waiting for another save of this program to end";
constexpr std::string_view waiting_for_lock =
    "stage_1_1: waiting for another program to let go of its lock on it";
constexpr std::string_view waiting_for_holder =
    "stage_1_1: waiting for another program to let go of it";
constexpr std::string_view changed_by_another =
    "stage_1_1 had been changed by another program since this dialogue began; that change was "
    "replaced";
// What a run tells of a save cut short, and of what is beside the stage.
constexpr std::string_view a_save_by = "stage_1_1: a save by ";
constexpr std::string_view was_put_back =
    " was cut short; the stage was put back as it was before that save, whose changes are lost "
    "and must be made again";
constexpr std::string_view was_cut_back =
    " was cut short; what it had added was taken off again, and must be added again";
constexpr std::string_view was_kept =
    " was cut short after it had written the stage, which keeps its changes";
constexpr std::string_view was_not_begun =
    " was cut short; the stage is as it was before that save, which had not changed it yet or has "
    "been put back since: its changes must be made again";
// These two end with what to compare the stage with (judged_dialogue()).
constexpr std::string_view was_changed_since =
    " was cut short, and the stage has been changed since; it was left as it is: ";
constexpr std::string_view copy_unusable =
    " was cut short, and the copy of the old stage it kept, ";
constexpr std::string_view copy_unusable_end = ", cannot be used; the stage may be torn: ";
constexpr std::string_view put_back_failed =
    " was cut short, and putting the old stage back failed; the next run tries again: ";
constexpr std::string_view unreadable_record =
    "stage_1_1: a record of a save that this program cannot read was on the stage, and was "
    "removed: ";
constexpr std::string_view record_stays =
    "stage_1_1: its record could not be removed from the stage: ";
constexpr std::string_view copy_stays = "stage_1_1: the copy ";
constexpr std::string_view left_beside = "stage_1_1: left ";
// What a run's start counts rather than names: leftovers beyond the first
// three that stay, and other users' that it removed from a sticky
// directory.
constexpr std::string_view more_left =
    " more named as a save's leftovers stay, which this user may "
    "not remove here: ";
constexpr std::string_view others_removed =
    " named as a save's leftovers, not this user's own, were removed: ";
constexpr std::string_view left_beside_end =
    ", named as a save's leftover, which this user may not remove here; it never stops a save: "
    "its owner or the directory's owner may remove it by hand";
// Why a save or an open is refused where no step failed.
constexpr std::string_view no_records =
    "this file system keeps no records of saves (user extended attributes), which a rewrite in "
    "place needs";
constexpr std::string_view too_large_without_copy =
    "the old stage is too large for its record, and its directory takes no new file for a copy";
constexpr std::string_view shared_other_names =
    "the stage has other hard links, in a directory others may write";
constexpr std::string_view linked_without_records =
    "the stage has other hard links, which a new file in its place would not have, and this file "
    "system keeps no records of saves (user extended attributes), which a rewrite in place needs";
constexpr std::string_view record_in_the_way = "a record of another save is still on the stage";

// Whether `told` has `name` as a word of its own, not the start of a longer
// name (".stage_1_1.old" within ".stage_1_1.old-abc123").
bool names_word(std::string_view told, std::string_view name) {
  for (std::size_t at = told.find(name); at != std::string_view::npos;
       at = told.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool starts = at == 0 || told[at - 1] == ' ' || told[at - 1] == '(';
    const bool ends =
        end == told.size() || std::string_view(" ,;()\n").find(told[end]) != std::string_view::npos;
    if (starts && ends) return true;
  }
  return false;
}

std::vector<std::string> lines_of(std::string_view told) {
  std::vector<std::string> lines;
  while (!told.empty()) {
    std::size_t end = told.find('\n');
    require(end != std::string_view::npos, "every line told ends with a line end", told);
    lines.emplace_back(told.substr(0, end));
    told.remove_prefix(end + 1);
  }
  return lines;
}

// Lines that tell a failure: those make the status 1.
bool tells_failure(std::string_view line) {
  for (std::string_view kind : {cannot_open, unchanged, not_durable, damaged, input_ended})
    if (starts_with(line, kind)) return true;
  return false;
}

// Lines that tell of a save cut short, as a run finishes its record.
bool tells_cut_short(std::string_view line) {
  return (starts_with(line, a_save_by) && contains(line, " was cut short")) ||
         starts_with(line, unreadable_record) || starts_with(line, record_stays) ||
         starts_with(line, copy_stays);
}

// Notes: told on the way, never a failure.
bool tells_note(std::string_view line) {
  return starts_with(line, waiting_for_save) || starts_with(line, waiting_for_lock) ||
         starts_with(line, waiting_for_holder) || line == changed_by_another ||
         tells_cut_short(line) ||
         (starts_with(line, left_beside) && ends_with(line, left_beside_end)) ||
         (starts_with(line, "stage_1_1: ") &&
          (contains(line, more_left) || contains(line, others_removed))) ||
         starts_with(line, saved_but);
}

// -- Judging a stage --------------------------------------------------------

// What is at a path, as one comparable string: for a regular file its
// mode, owner, group, access list and bytes (not its record).
std::string describe(const std::optional<memory_disk::view>& v) {
  if (!v) return "missing";
  switch (v->what) {
    case disk::kind::link: return "link to " + v->target;
    case disk::kind::directory: return "directory " + std::to_string(v->mode);
    case disk::kind::other: return "other";
    case disk::kind::missing: return "missing?";
    case disk::kind::regular: break;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", v->mode);
  return "file " + std::string(mode) + " " + std::to_string(v->owner) + ":" +
         std::to_string(v->group) + " [" + v->access_list + "]: " + v->bytes;
}

// The bytes of a description of a regular file.
std::string bytes_of(const std::string& description) {
  if (!starts_with(description, "file ")) return "";
  return description.substr(description.find("]: ") + 3);
}

// The kind and rights of a description.
std::string rights_of(const std::string& description) {
  return description.substr(0, description.find("]: ") + 1);
}

// How the next run must find a stage that carries `record`, judged here on
// its own: the line it tells ends as `told` says (or begins so, for an
// unreadable record), and it leaves `after`.
struct verdict {
  std::string told;  // the line's ending, or its start for an unreadable record
  bool told_is_start = false;
  std::string after;  // the stage's bytes once it is finished
};

// And of a record that can be read, which dialogue the line names.
struct judgement : verdict {
  std::string dialogue;
  bool copy = false;  // the copy it names is of no use
};

verdict judge_alone(const memory_disk& on, const std::string& stage, const std::string& bytes) {
  const std::string now = *on.file(stage);
  save_record r;
  std::string why;
  if (!decode(bytes, &r, &why)) return {std::string(unreadable_record), true, now};
  const bool addition = r.kind == save_record::change::addition;
  std::string old = r.old_bytes;
  if (!r.copy.empty()) {
    // A stage already the new one, or of the old length and hash, needs no
    // copy: its record goes whatever is beside it.
    const std::uint64_t hash = r.version == 1 ? fnv1a(now) : hash_of(now, r.version);
    if (now == r.added) return {std::string(was_kept), false, now};
    if (now.size() < std::min<std::size_t>(r.old_size, r.added.size()) ||
        now.size() > std::max<std::size_t>(r.old_size, r.added.size()))
      return {std::string(was_changed_since), false, now};
    if (now.size() == r.old_size && hash == r.old_hash)
      return {std::string(was_not_begun), false, now};
    // Otherwise only the file its record names, as its save left it.
    const std::string copy = path_in(directory_of(stage), r.copy);
    std::optional<memory_disk::view> v = on.at(copy);
    if (!is_copy_name(stage, copy) || !v || v->what != disk::kind::regular || v->names != 1 ||
        static_cast<std::uint64_t>(v->inode) != r.copy_inode || r.copy_device != 1 ||
        v->bytes.size() != r.old_size ||
        (r.version == 1 ? fnv1a(v->bytes) : hash_of(v->bytes, r.version)) != r.old_hash)
      return {std::string(copy_unusable_end), false, now};
    old = v->bytes;
  }
  if (addition) old = now.substr(0, std::min<std::size_t>(now.size(), r.old_size));
  const std::size_t old_size = r.old_size;
  const std::size_t new_size = addition ? old_size + r.added.size() : r.added.size();
  const std::string new_stage = addition ? old + r.added : r.added;
  verdict changed{std::string(was_changed_since), false, now};
  if (now.size() < std::min(old_size, new_size) || now.size() > std::max(old_size, new_size))
    return changed;
  bool all_old = true, all_new = true;
  for (std::size_t i = addition ? old_size : 0; i < now.size(); ++i) {
    const bool as_old = !addition && i < old_size && now[i] == old[i];
    const bool as_new = i < new_size && now[i] == new_stage[i];
    if (!as_old && !as_new && now[i] != '\0') return changed;
    all_old = all_old && as_old;
    all_new = all_new && as_new;
  }
  if (now.size() == new_size && all_new) return {std::string(was_kept), false, now};
  if (now.size() == old_size && (addition || all_old))
    return {std::string(was_not_begun), false, now};
  return {std::string(addition ? was_cut_back : was_put_back), false, old};
}

// The dialogue that made a record's save, as the line names it, and what
// the stage is then to be compared with: a rewrite is 'r''s, and an
// addition the speed edit's where it begins with the stage's header, the
// optional values' otherwise.
judgement judge_record(const memory_disk& on, const std::string& stage, const std::string& bytes) {
  judgement j;
  static_cast<verdict&>(j) = judge_alone(on, stage, bytes);
  save_record r;
  std::string why;
  if (!decode(bytes, &r, &why)) return j;
  const bool rewrite = r.kind == save_record::change::rewrite;
  const char letter = rewrite ? 'r' : starts_with(r.added, header) ? 'e' : 'o';
  j.dialogue = letter == 'r'   ? "the new stage ('r')"
               : letter == 'e' ? "the speed edit ('e')"
                               : "the optional values added ('o')";
  j.copy = j.told == copy_unusable_end;
  if (j.told == was_changed_since || j.copy)
    j.told += std::string("compare it with what the '") + letter + "' dialogue would have " +
              (rewrite ? "written" : "added");
  return j;
}

bool tells_judgement(const std::string& line, const judgement& j) {
  if (j.told_is_start) return starts_with(line, j.told);
  return starts_with(line, a_save_by) && ends_with(line, j.told) &&
         contains(line, " of " + j.dialogue + " was cut short") &&
         (!j.copy || contains(line, copy_unusable));
}

// -- What the power cuts found, over every input run -------------------------

struct cut_figures {
  unsigned long saves = 0;       // saves in which the power was cut after every step
  unsigned long runs = 0;        // starts of a run that changed the stage, cut the same way
  unsigned long steps = 0;       // steps after which the power was cut
  unsigned long disks = 0;       // disks those cuts left, each then given the next run
  unsigned long old_stage = 0;   // of them, with the stage as before the save,
  unsigned long new_stage = 0;   // or as the save made it,
  unsigned long part_added = 0;  // or an addition's part, where no records are kept
  unsigned long records = 0;     // disks on which the next run found a record,
  unsigned long put_back = 0;    // and changed the stage back by it,
  unsigned long leftovers = 0;   // disks beside whose stage it removed what a save left
  unsigned long kills = 0;       // kills between two steps, judged the same way
};
cut_figures figures;

// In fork mode the parent runs no input, and its jobs' output is not kept:
// the figures of a fork run come from running its corpus once (-runs=0).
void print_figures() {
  if (figures.steps == 0) return;
  std::printf(
      "power cuts: %lu saves and %lu starts of a run, cut after each of their %lu steps, left "
      "%lu disks; after the next run %lu held the old stage and %lu the new one, with no record "
      "and nothing left beside it, and %lu a part of an addition where no records are kept, the "
      "one loss the save allows; on its way the next run finished a record on %lu, putting %lu "
      "torn stages back, and removed what a save left beside %lu; %lu kills between two steps "
      "were judged the same way\n",
      figures.saves, figures.runs, figures.steps, figures.disks, figures.old_stage,
      figures.new_stage, figures.part_added, figures.records, figures.put_back, figures.leftovers,
      figures.kills);
}

// -- The watched disk -------------------------------------------------------

// A memory disk that checks the program's use of it, group by group: the
// start of a run (every operation before the menu is first printed), each
// dialogue's open (operations outside a save, after output), and each save
// (operations while a save's guard waits for the lock or holds signals).
// A group ends where the next begins, or with the session; what the program
// told on standard error in between belongs to it.
class watched_disk : public memory_disk {
 public:
  // Of `out`, only where it has got to is asked.
  watched_disk(std::ostringstream& out, const std::ostringstream& err) : out_(out), err_(err) {}

  void set_scene(scene s, std::vector<planned> plans) {
    scene_ = std::move(s);
    plans_ = std::move(plans);
    for (const std::string& path : paths()) initial_[path] = describe(at(path));
  }

  // The stage as the next run leaves it, for the format check.
  std::optional<std::string> stage_after_next_run() const {
    std::vector<std::string> t;
    memory_disk next = next_run(*this, &t);
    if (std::getenv("FUZZ_DEBUG")) {
      for (auto& l : t) std::fprintf(stderr, "NEXT: %s\n", l.c_str());
      for (auto& l : next.log()) std::fprintf(stderr, "%s ", l.c_str());
      std::fprintf(stderr, "\n");
    }
    return next.file(scene_.path);
  }

  // Checks the last group and the end of the session. Input that ends in a
  // dialogue is told in one line that says the stage was left unchanged,
  // or was not created where there was none: the dialogue saved nothing,
  // so the stage is now as it was when the dialogue began.
  void finish(int status) {
    std::string told = err_.str().substr(told_before_);
    // Asked of a copy: a question of this check's own is no operation of
    // the program's.
    memory_disk now = *this;
    const bool there = stage_file::exists(now);
    const std::string unchanged_note = std::string(input_ended) + std::string(left_unchanged);
    const std::string not_created_note = std::string(input_ended) + std::string(not_created);
    const bool ended_in_dialogue =
        ends_with(told, unchanged_note) || ends_with(told, not_created_note);
    require(!ends_with(told, not_created_note) || !there,
            "input that ends says the stage was not created only where there is none", told);
    if (ended_in_dialogue)
      told.resize(told.size() -
                  (ends_with(told, unchanged_note) ? unchanged_note : not_created_note).size());
    settle(told);
    require(!stage_open_ || ended_in_dialogue,
            "input that ends between an open and its save is told so");
    require(!ended_in_dialogue || status == 1, "input that ends in a dialogue gives status 1");
    require(!holds_a_lock() && open_files() == 0, "every file and lock is let go");
  }

  // -- The operations, each watched --------------------------------------

  bool look(const std::string& path, facts* found, std::string* err) override {
    enter("look", {});
    return leave(memory_disk::look(path, found, err), err);
  }
  bool look_open(handle file, facts* found, std::string* err) override {
    enter("look_open", {});
    require_open(file, "look_open");
    return leave(memory_disk::look_open(file, found, err), err);
  }
  bool read_link(const std::string& path, std::string* target, std::string* err) override {
    enter("read_link", {});
    return leave(memory_disk::read_link(path, target, err), err);
  }
  bool may(const std::string& path, use how, std::string* err) override {
    enter("may", {});
    ++mays_;
    return leave(memory_disk::may(path, how, err), err);
  }
  bool list(const std::string& dir, const std::string& prefix, std::size_t most,
            std::vector<std::string>* names, bool* complete, std::string* err) override {
    enter("list", {});
    return leave(memory_disk::list(dir, prefix, most, names, complete, err), err);
  }
  opened open(const std::string& path, access how, handle* file, std::string* err) override {
    enter("open", {});
    const opened o = memory_disk::open(path, how, file, err);
    if (o == opened::done) inode_of_[*file] = at(path)->inode;
    if (o == opened::busy) ++busy_;
    leave(o != opened::failed && o != opened::denied, err);
    return o;
  }
  bool read_at(handle file, std::uint64_t offset, char* into, std::size_t size, std::size_t* got,
               std::string* err) override {
    enter("read_at", {});
    require_open(file, "read_at");
    return leave(memory_disk::read_at(file, offset, into, size, got, err), err);
  }
  bool write_at(handle file, std::uint64_t offset, std::string_view bytes,
                std::string* err) override {
    enter("write_at", on_file(file));
    require_open(file, "write_at");
    return leave(memory_disk::write_at(file, offset, bytes, err), err);
  }
  bool append(handle file, std::string_view bytes, std::string* err) override {
    enter("append", on_file(file));
    require_open(file, "append");
    return leave(memory_disk::append(file, bytes, err), err);
  }
  bool truncate(handle file, std::uint64_t size, std::string* err) override {
    enter("truncate", on_file(file));
    require_open(file, "truncate");
    return leave(memory_disk::truncate(file, size, err), err);
  }
  bool sync(handle file, std::string* err) override {
    enter("sync", {});
    require_open(file, "sync");
    const bool ok = memory_disk::sync(file, err);
    // What a cut finds may differ now, whether or not it succeeded.
    stored_changed_ = true;
    return leave(ok, err);
  }
  bool close(handle file, std::string* err) override {
    enter("close", {});
    require_open(file, "close");
    // Closing any descriptor of a file lets go of its lock, as fcntl's
    // locks do.
    auto found = inode_of_.find(file);
    if (found != inode_of_.end()) {
      locked_.erase(found->second);
      shared_.erase(found->second);
      inode_of_.erase(found);
    }
    return leave(memory_disk::close(file, err), err);
  }
  disk::locked try_lock(handle file, holder* who, std::string* err) override {
    enter("try_lock", {});
    require_open(file, "try_lock");
    const disk::locked l = memory_disk::try_lock(file, who, err);
    note_lock(file, l == disk::locked::taken);
    leave(l != disk::locked::failed, err);
    return l;
  }
  bool wait_lock(handle file, std::string* err) override {
    enter("wait_lock", {});
    require_open(file, "wait_lock");
    const bool ok = memory_disk::wait_lock(file, err);
    note_lock(file, ok);
    if (inode(file) == stage_inode()) waited_ = true;
    return leave(ok, err);
  }
  // A replace shares its turn with other replaces: its read lock keeps the
  // saves that write into the stage out, not other replaces.
  disk::locked try_shared_lock(handle file, holder* who, std::string* err) override {
    enter("try_shared_lock", {});
    require_open(file, "try_shared_lock");
    const disk::locked l = memory_disk::try_shared_lock(file, who, err);
    if (l == disk::locked::taken) shared_.insert(inode(file));
    leave(l != disk::locked::failed, err);
    return l;
  }
  bool wait_shared_lock(handle file, std::string* err) override {
    enter("wait_shared_lock", {});
    require_open(file, "wait_shared_lock");
    const bool ok = memory_disk::wait_shared_lock(file, err);
    if (ok) shared_.insert(inode(file));
    if (inode(file) == stage_inode()) waited_ = true;
    return leave(ok, err);
  }
  record read_record(handle file, std::string* bytes, std::string* err) override {
    enter("read_record", {});
    require_open(file, "read_record");
    const record r = memory_disk::read_record(file, bytes, err);
    leave(r != record::failed, err);
    return r;
  }
  set write_record(handle file, std::string_view bytes, std::string* err) override {
    enter("write_record", on_file(file));
    require_open(file, "write_record");
    const set s = memory_disk::write_record(file, bytes, err);
    if (s == set::done && inode(file) == stage_inode()) own_record_ = true;
    leave(s != set::failed && s != set::too_large, err);
    return s;
  }
  bool remove_record(handle file, std::string* err) override {
    enter("remove_record", on_file(file));
    require_open(file, "remove_record");
    return leave(memory_disk::remove_record(file, err), err);
  }
  made make_unnamed(const std::string& dir, unsigned mode, handle* file,
                    std::string* err) override {
    enter("make_unnamed", new_file());
    const made m = memory_disk::make_unnamed(dir, mode, file, err);
    if (m == made::done) inode_of_[*file] = 0;
    leave(m == made::done, err);
    return m;
  }
  named give_name(handle file, const std::string& path, std::string* err) override {
    enter("give_name", on_names({path}));
    require_open(file, "give_name");
    const named n = memory_disk::give_name(file, path, err);
    if (n == named::done) inode_of_[file] = at(path)->inode;
    leave(n != named::failed, err);
    return n;
  }
  named make_named(const std::string& path, handle* file, std::string* err) override {
    enter("make_named", on_names({path}));
    const named n = memory_disk::make_named(path, file, err);
    if (n == named::done) inode_of_[*file] = at(path)->inode;
    leave(n != named::failed, err);
    return n;
  }
  bool set_owner(handle file, long long owner, long long group, std::string* err) override {
    enter("set_owner", on_file(file));
    require_open(file, "set_owner");
    return leave(memory_disk::set_owner(file, owner, group, err), err);
  }
  bool set_mode(handle file, unsigned mode, std::string* err) override {
    enter("set_mode", on_file(file));
    require_open(file, "set_mode");
    return leave(memory_disk::set_mode(file, mode, err), err);
  }
  bool list_attributes(handle file, std::vector<std::string>* names, std::string* err) override {
    enter("list_attributes", {});
    require_open(file, "list_attributes");
    return leave(memory_disk::list_attributes(file, names, err), err);
  }
  attribute read_attribute(handle file, const std::string& name, std::string* value,
                           std::string* err) override {
    enter("read_attribute", {});
    require_open(file, "read_attribute");
    const attribute a = memory_disk::read_attribute(file, name, value, err);
    leave(a != attribute::failed, err);
    return a;
  }
  set write_attribute(handle file, const std::string& name, std::string_view value,
                      std::string* err) override {
    enter("write_attribute", on_file(file));
    require_open(file, "write_attribute");
    const set s = memory_disk::write_attribute(file, name, value, err);
    leave(s != set::failed && s != set::too_large, err);
    return s;
  }
  bool remove_attribute(handle file, const std::string& name, std::string* err) override {
    enter("remove_attribute", on_file(file));
    require_open(file, "remove_attribute");
    return leave(memory_disk::remove_attribute(file, name, err), err);
  }
  bool rename(const std::string& from, const std::string& to, std::string* err) override {
    enter("rename", on_names({from, to}));
    return leave(memory_disk::rename(from, to, err), err);
  }
  named rename_to_new(const std::string& from, const std::string& to, std::string* err) override {
    enter("rename_to_new", on_names({from, to}));
    const named n = memory_disk::rename_to_new(from, to, err);
    leave(n != named::failed, err);
    return n;
  }
  bool remove(const std::string& path, std::string* err) override {
    enter("remove", on_names({path}));
    return leave(memory_disk::remove(path, err), err);
  }
  flushed sync_directory(const std::string& dir, std::string* err) override {
    enter("sync_directory", {});
    const flushed f = memory_disk::sync_directory(dir, err);
    stored_changed_ = true;
    leave(f != flushed::failed, err);  // unreadable is a fact, not a failure
    return f;
  }
  bool sync_file_system(handle file, std::string* err) override {
    enter("sync_file_system", {});
    require_open(file, "sync_file_system");
    const bool ok = memory_disk::sync_file_system(file, err);
    stored_changed_ = true;
    return leave(ok, err);
  }

 private:
  enum class group { none, start, open, save };
  struct failure {
    std::string operation, reason;
  };
  // What an operation is about to change: a file (by its inode, 0 for a
  // new one) or names.
  struct change {
    bool any = false;
    int inode = 0;
    std::vector<std::string> names;
  };
  change on_file(handle file) const { return {true, inode(file), {}}; }
  static change new_file() { return {true, 0, {}}; }
  static change on_names(std::vector<std::string> names) { return {true, 0, std::move(names)}; }

  // The program uses only files it has open: one it closed, or never
  // opened, may be another file's descriptor by then.
  void require_open(handle file, const char* operation) const {
    require(inode_of_.count(file) != 0, "an operation is made only on a file that is open",
            std::string(operation) + log_text());
  }

  int inode(handle file) const {
    auto found = inode_of_.find(file);
    return found == inode_of_.end() ? -1 : found->second;
  }
  // The stage's file now, or 0 where there is none.
  int stage_inode() const {
    std::optional<view> v = at(scene_.path);
    return v && v->what == disk::kind::regular ? v->inode : 0;
  }
  bool is_stage_name(const std::string& path) const {
    return path == scene_.path || (!scene_.other.empty() && path == scene_.other);
  }
  // A name beside the stage that is a save's, or looks like one.
  bool is_beside(const std::string& path) const {
    return directory_of(path) == directory_of(scene_.path) &&
           starts_with(base_name_of(path), "." + base_name_of(scene_.path) + ".");
  }
  void note_lock(handle file, bool taken) {
    if (!taken) return;
    const int ino = inode(file);
    locked_.insert(ino);
    if (ino != 0 && ino == stage_inode()) stage_locked_in_group_ = true;
  }

  // -- Before and after each operation -----------------------------------

  void enter(const char* operation, const change& what) {
    const auto printed = static_cast<std::size_t>(out_.tellp());
    const group now = save_guard::waiting() || save_guard::holding() ? group::save
                      : printed == 0                                 ? group::start
                                                                     : group::open;
    // An open begins after something was printed; the first group of a
    // run before anything was.
    if (now != group_ || (now == group::open && printed != printed_before_)) begin_group(now);
    printed_before_ = printed;
    ++operations_;
    ++calls_[operation];
    // One failure at most, planned for this very call, so that none is
    // left for a copy of the disk to meet.
    for (const planned& p : plans_) {
      const bool due = p.operation == nullptr ? p.nth == operations_
                                              : (p.operation == std::string_view(operation) &&
                                                 p.nth == calls_[operation]);
      if (!due) continue;
      fail(operation, p.reason, 1);
      break;
    }
    changing_ = what.any;
    if (!what.any) return;
    // Under the lock: a change of the stage's file, or of a name of the
    // stage or beside it while there is a stage.
    const int stage = stage_inode();
    bool of_stage = what.inode != 0 && what.inode == stage;
    for (const std::string& name : what.names)
      of_stage = of_stage || (stage != 0 && (is_stage_name(name) || is_beside(name)));
    // The stage's own bytes and record are changed under its lock alone; a
    // name, by a replace, under the read lock it shares with other replaces
    // too.
    const bool of_stage_file = what.inode != 0 && what.inode == stage;
    const bool held = locked_.count(stage) != 0 || (!of_stage_file && shared_.count(stage) != 0);
    if (of_stage)
      require(held,
              "every change of the stage, its record or a name beside it is made under its lock",
              std::string(operation) + log_text());
    // Signals wait from a save's first change to its end; finishing a
    // record another save left, and an addition's own record, come before.
    std::optional<view> v = at(scene_.path);
    const bool finishing = (v && v->record && !own_record_) ||
                           (what.names.size() == 1 && what.names[0] == finished_copy_);
    const bool own_addition_record = std::string_view(operation) == "write_record" && !own_record_;
    exempt_ = group_ != group::save || finishing || own_addition_record;
  }

  bool leave(bool ok, const std::string* err) {
    const char* operation = log().back().c_str();
    if (!ok) failures_.push_back({operation, *err});
    const bool held = held_log().back();
    if (group_ == group::save) {
      require(!held_yet_ || held, "signals stay held from a save's first change to its end",
              log_text());
      held_yet_ = held_yet_ || held;
      if (changing_ && !exempt_)
        require(held, "a save changes the disk only while signals are held", log_text());
    } else {
      require(!held, "signals are held only in a save", log_text());
    }
    if (changing_ && ok) {
      if (group_ == group::open) require(false, "opening changes nothing", log_text());
      judge_kill();
    }
    if ((changing_ && ok) || stored_changed_) cut_power();
    stored_changed_ = false;
    return ok;
  }

  // -- Next runs ------------------------------------------------------------

  // The next run on `d`, once every other program has let go: what it
  // tells goes to *told.
  memory_disk next_run(memory_disk d, std::vector<std::string>* told) const {
    if (scene_.regular) {
      d.hold_lock_elsewhere(scene_.path, 0);
      d.hold_lease_elsewhere(scene_.path, 0);
    }
    stage_file next(d, d);
    std::vector<std::string> lines = next.finish_cut_short_saves();
    if (told != nullptr) *told = std::move(lines);
    return d;
  }

  // The stage as one string; its other name must still lead to it.
  std::string stage_of(const memory_disk& d) const {
    std::string text = describe(d.at(scene_.path));
    if (scene_.other.empty()) return text;
    std::optional<view> stage = d.at(scene_.path), other = d.at(scene_.other);
    require(stage && other && stage->what == disk::kind::regular &&
                other->what == disk::kind::regular && stage->inode == other->inode,
            "every name of the stage keeps the file", text + "\n" + describe(other));
    return text;
  }

  // Whether the next run may take the stage's lock and clear beside it.
  bool writer_of(memory_disk& d) const {
    std::optional<view> v = d.at(scene_.path);
    std::string ignored;
    return v && v->what == disk::kind::regular &&
           d.may(scene_.path, disk::use::read_and_write, &ignored) &&
           d.may(directory_of(scene_.path), disk::use::make_names, &ignored);
  }

  // What the next run left on `d`: nothing on the stage, nothing beside it
  // but what the session began with and a run may not remove.
  void require_clean(memory_disk& d, const char* when, const std::string& detail) const {
    const bool writer = writer_of(d);
    std::optional<view> v = d.at(scene_.path);
    if (writer)
      require(!v->record, "after the next run no record is left on the stage",
              std::string(when) + detail);
    for (const std::string& path : d.paths()) {
      if (is_stage_name(path)) continue;
      require(initial_.count(path) != 0, "after the next run nothing new is left beside the stage",
              std::string(when) + ": " + path + detail);
      require(!writer || !is_removable_leftover(scene_.path, path),
              "after the next run nothing a save left is beside the stage",
              std::string(when) + ": " + path + detail);
    }
  }

  // The program killed now: no file open, no lock held; then the next run.
  void judge_kill() {
    if (group_ == group::open) return;
    ++figures.kills;
    memory_disk killed = *this;
    std::string ignored;
    for (const auto& file : inode_of_) killed.close(file.first, &ignored);
    memory_disk next = next_run(killed, nullptr);
    const std::string found = stage_of(next);
    require_clean(next, "killed", "\n" + found + log_text());
    if (found == old_judged_) return;
    require(group_ == group::save, "the start of a run leaves the stage as it judged it",
            found + log_text());
    if (!new_) {
      new_ = found;
      require(starts_with(found, "file "), "a save never takes the stage away", found);
      require(is_one_save(old_bytes_, bytes_of(found)),
              "the stage is the old one or the complete new one", found + log_text());
      // Every name and right of the stage is kept; a new stage has the
      // rights any new file gets.
      if (old_bytes_)
        require(rights_of(found) == rights_of(old_judged_),
                "a save keeps the stage's owner, group, permissions and access list",
                found + "\n" + old_judged_);
      else
        require(starts_with(found, "file 0644 "), "a new stage has the rights of a new file",
                found);
    }
    require(found == *new_, "a save gives the stage at most one new form", found + log_text());
  }

  // The stage as each disk that a power cut now may leave has it, once the
  // next run has finished what the save left.
  std::vector<std::string> stage_after_cut(bool count) const {
    std::vector<std::string> found;
    for (const memory_disk& after : after_power_cut()) {
      std::vector<std::string> told;
      memory_disk next = next_run(after, &told);
      const std::string stage = stage_of(next);
      require_clean(next, "after a cut", "\n" + stage + log_text());
      found.push_back(stage);
      if (!count) continue;
      ++figures.disks;
      std::optional<view> before = after.at(scene_.path);
      if (before && before->record) {
        ++figures.records;
        if (describe(before) != describe(next.at(scene_.path))) ++figures.put_back;
      }
      for (const std::string& path : after.paths())
        if (is_removable_leftover(scene_.path, path) && !next.at(path)) {
          ++figures.leftovers;
          break;
        }
    }
    return found;
  }

  // The one loss the save allows: an addition where no records are kept,
  // part of it on the disk, up to a block's end, until it is stored.
  bool part_added(const std::string& found) const {
    const std::string bytes = bytes_of(found);
    return !scene_.records && new_ && old_bytes_ && rights_of(found) == rights_of(old_judged_) &&
           bytes.size() > old_bytes_->size() && starts_with(bytes_of(*new_), bytes) &&
           starts_with(bytes, *old_bytes_) && bytes.size() % memory_disk::block_size == 0;
  }

  // Within a group: a power cut now finds the stage, once the next run has
  // finished what the group left, as a cut before it would have, or as the
  // save makes it; an addition's part only where no records are kept.
  void cut_power() {
    if (group_ != group::save && group_ != group::start) return;
    if (!cut_in_group_) {
      cut_in_group_ = true;
      ++(group_ == group::save ? figures.saves : figures.runs);
    }
    ++figures.steps;
    for (const std::string& found : stage_after_cut(true)) {
      if (old_after_cut_.count(found) != 0) {
        ++figures.old_stage;
        continue;
      }
      if (new_ && found == *new_) {
        ++figures.new_stage;
        continue;
      }
      require(part_added(found), "a power cut finds the stage old or new once the next run has run",
              found + "\nold: " + old_judged_ + "\nnew: " + new_.value_or("-") + log_text() +
                  failures_text());
      ++figures.part_added;
    }
  }

  // -- Groups ---------------------------------------------------------------

  void begin_group(group next) {
    // What was told up to the last whole line: the menu looks at the stage
    // in the middle of the line that says input ended.
    const std::string all = err_.str();
    std::size_t end = all.rfind('\n');
    end = end == std::string::npos || end < told_before_ ? told_before_ : end + 1;
    settle(std::string_view(all).substr(told_before_, end - told_before_));
    told_before_ = end;
    group_ = next;
    if (group_ == group::save && scene_.replaced) {
      // Another program puts a stage of its own in the stage's place while
      // the dialogue runs.
      scene_.replaced = false;
      std::optional<view> v = at(scene_.path);
      std::optional<view> d = at(directory_of(scene_.path));
      const bool dir_there =
          directory_of(scene_.path) == "." || (d && d->what == disk::kind::directory);
      if (dir_there && !scene_.loop &&
          (!v || (v->what == disk::kind::regular && v->names == 1 && scene_.other.empty()))) {
        replaced_now_ = true;
        // Its own: what it found, as a run of its would leave it, and a zone.
        const std::optional<std::string> found = next_run(*this, nullptr).file(scene_.path);
        const std::string bytes = found.value_or(a_stage) + another_zone;
        put_file(scene_.path, bytes, v ? v->mode : 0644);
        if (v) give(scene_.path, v->owner, v->group);
        if (v) put_access_list(scene_.path, v->access_list);
      }
    }
    before_.clear();
    everything_ = everything();
    for (const auto& entry : everything_)
      if (!is_stage_name(entry.first)) before_.insert(entry);
    old_live_ = stage_of(*this);
    std::optional<view> v = at(scene_.path);
    start_inode_ = stage_inode();
    start_record_ = v && v->what == disk::kind::regular ? v->record : std::nullopt;
    finished_copy_.clear();
    if (start_record_) {
      start_judgement_ = judge_record(*this, scene_.path, *start_record_);
      save_record r;
      std::string why;
      if (decode(*start_record_, &r, &why) && !r.copy.empty())
        finished_copy_ = path_in(directory_of(scene_.path), r.copy);
    }
    memory_disk judged = next_run(*this, nullptr);
    old_judged_ = stage_of(judged);
    old_bytes_ = judged.file(scene_.path);
    new_.reset();
    failures_.clear();
    mays_ = busy_ = 0;
    waited_ = own_record_ = held_yet_ = cut_in_group_ = false;
    stage_locked_in_group_ = false;
    if (group_ == group::save || group_ == group::start) {
      const std::vector<std::string> found = stage_after_cut(false);
      old_after_cut_ = std::set<std::string>(found.begin(), found.end());
      began_durable_ = old_after_cut_ == std::set<std::string>{old_judged_};
    }
  }

  // Every name on the disk, with what it is and its record.
  std::map<std::string, std::string> everything() const {
    std::map<std::string, std::string> all;
    for (const std::string& path : paths()) all[path] = describe(at(path)) + record_text(path);
    return all;
  }

  std::string record_text(const std::string& path) const {
    std::optional<view> v = at(path);
    return v && v->record ? " record: " + *v->record : "";
  }

  // Checks the group that just ended, given what was told on standard
  // error since it began.
  void settle(std::string_view told) {
    const std::vector<std::string> lines = lines_of(told);
    for (const std::string& line : lines)
      require(tells_failure(line) || tells_note(line), "every line told is one the program tells",
              line + "\n" + log_text() + failures_text());
    if (group_ == group::none) {
      require(told.empty(), "nothing is told before the first group", told);
      return;
    }
    require(!holds_a_lock() && open_files() == 0, "a group lets go of every file and lock",
            log_text());
    std::optional<std::string> content = stage_after_next_run();
    if (content)
      require(is_stage(*content, false), "the stage file has the stage format", *content);
    switch (group_) {
      case group::none: break;
      case group::start: settle_start(lines); break;
      case group::open: settle_open(told, lines); break;
      case group::save: settle_save(lines); break;
    }
    replaced_now_ = false;
  }

  // What became of a record found on the stage at the group's start, and
  // whether the lines that tell of it are true.
  void settle_record(const std::vector<std::string>& lines) {
    int judged_lines = 0, failed_lines = 0, record_kept_lines = 0;
    for (const std::string& line : lines) {
      if (start_record_ && tells_judgement(line, start_judgement_)) ++judged_lines;
      if (starts_with(line, a_save_by) && contains(line, put_back_failed)) ++failed_lines;
      if (starts_with(line, record_stays)) ++record_kept_lines;
      if (tells_cut_short(line))
        require(start_record_.has_value(), "a save cut short is told only where its record was",
                line);
    }
    if (!start_record_) return;
    std::optional<view> v = at(scene_.path);
    const bool same_file = v && v->what == disk::kind::regular && v->inode == start_inode_;
    // Replaced by a new file: the record went with the old one, untold.
    if (!same_file) return;
    const bool finished = v->record != start_record_;
    require(judged_lines <= 1 && failed_lines <= 1, "a record is told of once", log_text());
    require(!finished || judged_lines == 1,
            "a record that is gone was told of as the next run judged it",
            start_judgement_.told + "\n" + std::string(lines.empty() ? "" : lines[0]));
    // A stage found new whose flush failed is told both as kept and as a
    // put-back that failed, for the next run to try again.
    require(finished || judged_lines == 0 || record_kept_lines == 1 || failed_lines == 1,
            "a record told of is gone, or its removal is told to have failed",
            (lines.empty() ? std::string() : lines[0]) + log_text() + failures_text());
    if (group_ != group::start) return;
    const std::string now = stage_of(*this);
    if (finished)
      require(bytes_of(now) == start_judgement_.after && rights_of(now) == rights_of(old_live_),
              "a record finished leaves the stage as it was judged", now);
    else if (now != old_live_)
      require(failed_lines == 1 || (judged_lines == 1 && record_kept_lines == 1 &&
                                    bytes_of(now) == start_judgement_.after),
              "a stage changed while its record stays is told so",
              now + log_text() + failures_text());
  }

  // The start of a run: it finishes a record, removes what saves cut short
  // left beside the stage, names what it may not remove, and changes
  // nothing else: what earlier builds left is never named.
  void settle_start(const std::vector<std::string>& lines) {
    settle_record(lines);
    std::string all_told;
    for (const std::string& line : lines) all_told += line + "\n";
    for (const auto& entry : before_) {
      const std::string& path = entry.first;
      std::optional<view> now = at(path);
      const std::string name = base_name_of(path);
      if (is_removable_leftover(scene_.path, path)) {
        if (!now) continue;
        require(contains(all_told, std::string(left_beside) + name) || !failures_.empty() ||
                    !stage_locked_in_group_,
                "what the start of a run does not remove beside the stage, it names",
                path + "\n" + all_told + log_text());
        continue;
      }
      if (path == finished_copy_ && !now) continue;
      require(now && describe(now) + record_text(path) == entry.second,
              "the start of a run changes nothing else", path);
      if (is_beside(path))
        require(!names_word(all_told, name), "the start of a run names no earlier build's file",
                all_told);
    }
    for (const std::string& path : paths())
      require(is_stage_name(path) || before_.count(path) != 0, "the start of a run makes nothing",
              path);
    for (const std::string& line : lines) {
      if (starts_with(line, left_beside)) {
        const std::string name = line.substr(
            left_beside.size(), line.find(' ', left_beside.size()) - left_beside.size());
        require(at(path_in(directory_of(scene_.path), name)).has_value(),
                "a leftover named as left is there", line);
      }
    }
    if (start_record_ == std::nullopt && scene_.leftover.empty())
      require(lines.empty(), "with nothing on or beside the stage, a run's start tells nothing",
              all_told);
  }

  // The reason a failure may be told with.
  bool told_with_reason_of_a_failure(std::string_view reason) const {
    for (const failure& f : failures_) {
      if (starts_with(reason, f.reason)) return true;
      const std::string created =
          std::string(cannot_create) + directory_of(scene_.path) + "': " + f.reason;
      if (starts_with(reason, created)) return true;
    }
    return false;
  }

  // Whether a reason for a refusal that no failing step gave is true of the
  // stage as it is.
  bool refusal_is_true(std::string_view told) const {
    // What follows is a note of what the save could not remove.
    std::string_view reason = told.substr(0, told.find("; "));
    const std::string dir = directory_of(scene_.path);
    std::optional<view> v = at(scene_.path);
    const bool regular = v && v->what == disk::kind::regular;
    std::optional<view> d = at(dir);
    const bool dir_there = dir == "." || (d && d->what == disk::kind::directory);
    const unsigned dir_mode = d ? d->mode : 0755;
    // A refusal for rights goes on with what they lack, and names the mode
    // of the stage, or of its directory where there is no stage.
    const std::size_t lacking = reason.find(": it is ");
    if (lacking != std::string_view::npos) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "(mode %04o)", v ? v->mode : dir_mode);
      if (!contains(reason.substr(lacking), mode)) return false;
      reason = reason.substr(0, lacking);
    }
    if (reason == "Is a directory") return v && v->what == disk::kind::directory;
    if (reason == not_a_regular_file) return v && v->what == disk::kind::other;
    if (reason == "Too many levels of symbolic links")
      return v && v->what == disk::kind::link && v->target == scene_.path;
    if (reason == std::string(cannot_create) + dir + "': No such file or directory")
      return !v && !dir_there;
    // No new file, for a stage that is missing, or that only a replace
    // could save, no record being kept.
    if (reason == std::string(cannot_create) + dir + "': Permission denied")
      return dir_there && (dir_mode & 0222) == 0 && (!v || (regular && !scene_.records));
    if (reason == "Permission denied") return regular && (v->mode & 0200) == 0;
    if (reason == shared_other_names) return regular && v->names > 1 && (dir_mode & 01022) != 0;
    if (reason == no_records) return !scene_.records;
    if (reason == linked_without_records) return regular && v->names > 1 && !scene_.records;
    if (reason == too_large_without_copy) {
      // No copy could be made: its directory takes no new file, or the
      // step that would make one failed.
      bool copy_failed = false;
      for (const failure& f : failures_) copy_failed = copy_failed || f.operation == "make_unnamed";
      return old_bytes_ && old_bytes_->size() > 2048 && ((dir_mode & 0222) == 0 || copy_failed);
    }
    if (reason == record_in_the_way) return start_record_.has_value();
    return false;
  }

  // An open changes nothing; refused, it is told in one line with its
  // reason. A group of looks alone, with nothing told, is the menu asking
  // whether there is a stage.
  void settle_open(std::string_view told, const std::vector<std::string>& lines) {
    require(everything() == everything_, "opening changes nothing", log_text());
    if (mays_ == 0 && told.empty()) return;
    stage_open_ = told.empty();
    // A failed look for records, a close, or an access check that another
    // one then stands in for (a stage that cannot be read can still be
    // replaced) refuse nothing.
    for (const failure& f : failures_)
      require(!stage_open_ || f.operation == "read_record" || f.operation == "close" ||
                  (f.operation == "may" && mays_ > 1),
              "an open in which a step failed is refused", f.operation);
    if (stage_open_) return;
    require(lines.size() == 1 && starts_with(lines[0], cannot_open),
            "a refused open is told in one line", told);
    const std::string_view reason = std::string_view(lines[0]).substr(cannot_open.size());
    require(told_with_reason_of_a_failure(reason) || refusal_is_true(reason),
            "a refused open gives its reason", std::string(reason) + failures_text());
  }

  void settle_save(const std::vector<std::string>& lines) {
    stage_open_ = false;
    settle_record(lines);
    std::string all_told;
    for (const std::string& line : lines) all_told += line + "\n";
    // The notes, each true.
    std::string result;
    int results = 0, waits = 0, holders = 0, replaced = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (tells_failure(line) || starts_with(line, saved_but)) {
        ++results;
        result = line;
        require(i + 1 == lines.size(), "a save's outcome is its last line", line);
      }
      waits += starts_with(line, waiting_for_save) || starts_with(line, waiting_for_lock) ? 1 : 0;
      holders += starts_with(line, waiting_for_holder) ? 1 : 0;
      replaced += line == changed_by_another ? 1 : 0;
      require(!starts_with(line, left_beside), "a save names no leftover: the start of a run does",
              line);
    }
    require(results <= 1 && waits <= 1 && holders <= 1 && replaced <= 1,
            "a save tells its outcome and each wait once", log_text());
    require(waits == (waited_ ? 1 : 0), "a save that waits for the lock says so, once", log_text());
    require(holders == 0 || busy_ > 0, "a wait for a holder is told only where one held it");
    require(holders == 1 || busy_ < 200, "a long wait for a holder is told");

    const std::string now = stage_of(*this);
    std::optional<view> v = at(scene_.path);
    const bool record_stays =
        v && v->what == disk::kind::regular && v->record && v->record != start_record_;
    memory_disk after = next_run(*this, nullptr);
    const std::string judged = stage_of(after);
    const std::string expected_new = new_.value_or(old_judged_);
    const bool replace_asked = new_ && is_required_only(bytes_of(*new_));

    // Everything but the stage stays as it was, but for the copy of a
    // record it finished.
    for (const auto& entry : before_) {
      std::optional<view> v = at(entry.first);
      if (!v && entry.first == finished_copy_) continue;
      require(v && describe(v) + record_text(entry.first) == entry.second,
              "a save leaves everything else alone", entry.first + log_text());
    }
    // The copy a damaged save's record names stays with it, for the next
    // run to put back.
    std::string kept_copy;
    save_record kept;
    std::string why;
    std::optional<view> on_stage = at(scene_.path);
    if (starts_with(result, damaged) && on_stage && on_stage->record &&
        decode(*on_stage->record, &kept, &why) && !kept.copy.empty())
      kept_copy = path_in(directory_of(scene_.path), kept.copy);
    for (const std::string& path : paths()) {
      if (is_stage_name(path) || before_.count(path) != 0 || path == kept_copy) continue;
      require(contains(all_told, base_name_of(path)),
              "what a save leaves beside the stage, it tells",
              path + "\n" + all_told + log_text() + failures_text());
    }

    const std::vector<std::string> after_cut = stage_after_cut(false);
    // A save not told done may also leave an addition's part where no
    // records are kept.
    auto cuts_find_only = [&](const std::set<std::string>& allowed, const char* what,
                              bool part_may_stay = true) {
      for (const std::string& found : after_cut)
        require(allowed.count(found) != 0 || (part_may_stay && part_added(found)), what,
                found + "\n" + all_told + log_text() + failures_text());
    };
    std::set<std::string> done{expected_new};
    if (!began_durable_) done.insert(old_after_cut_.begin(), old_after_cut_.end());
    std::set<std::string> old_or_new = old_after_cut_;
    old_or_new.insert(expected_new);

    if (results == 0 || starts_with(result, saved_but)) {
      // Told done: the new stage is in place, and stays.
      // A save that changed nothing leaves a record another left for the
      // next run.
      const bool untouched = start_record_ && v && v->record == start_record_ && now == old_live_;
      require(judged == expected_new && (now == expected_new || untouched),
              "a save told done made the new stage",
              now + "\n" + expected_new + log_text() + failures_text());
      cuts_find_only(done, "a power cut after a save told done finds the new stage", false);
      require(replaced == (replaced_now_ && replace_asked && old_live_ != expected_new ? 1 : 0),
              "a replace over another program's change says so", all_told);
      if (results == 0) {
        require(!record_stays || judged == now, "a save told done leaves no record that undoes it");
      } else {
        require(!failures_.empty(), "a save tells what stays only where a step failed", result);
        require(!record_stays || contains(result, "its record could not be removed"),
                "a record that stays is told", result);
      }
      return;
    }
    std::string_view reason;
    for (std::string_view kind : {unchanged, not_durable, damaged})
      if (starts_with(result, kind)) reason = std::string_view(result).substr(kind.size());
    require(!failures_.empty() || refusal_is_true(reason),
            "a save in which nothing failed tells no failure", result + log_text());
    require(replaced == 0 || starts_with(result, not_durable),
            "a change by another program is told replaced only where it was", all_told);
    require(told_with_reason_of_a_failure(reason) || refusal_is_true(reason),
            "a failed save gives the reason of a step that failed",
            result + log_text() + failures_text());
    if (starts_with(result, unchanged)) {
      require(judged == old_judged_ && (now == old_live_ || now == old_judged_),
              "a save told unchanged left the stage as it was",
              now + "\n" + old_live_ + log_text() + failures_text());
      cuts_find_only(old_after_cut_, "a power cut after a save told unchanged finds the old stage");
    } else if (starts_with(result, not_durable)) {
      require(now == expected_new, "a save told not durable put the new stage in place", now);
      bool directory = false;
      for (const failure& f : failures_)
        directory =
            directory || f.operation == "sync_directory" || f.operation == "sync_file_system";
      require(directory, "only a directory's flush that failed leaves a stage not durable",
              failures_text());
      cuts_find_only(old_or_new, "a power cut after a save told not durable finds old or new");
    } else {
      require(failures_.size() >= 2,
              "a save told damaged failed to change the stage, then to put it back",
              result + log_text() + failures_text());
      require(judged == old_judged_ || judged == expected_new,
              "a damaged stage is the old or the new one once the next run has run", judged);
      require(!contains(result, "the next run puts it back") || record_stays,
              "a damaged save that says the next run puts it back left its record", result);
      cuts_find_only(old_or_new, "a power cut after a damaged save finds old or new");
    }
  }

  // -- Messages ---------------------------------------------------------------

  std::string failures_text() const {
    std::string text = "\nfailed:";
    for (const failure& f : failures_) text += " " + f.operation + " (" + f.reason + ")";
    return text;
  }
  std::string log_text() const {
    std::string text = "\nlog:";
    for (const std::string& operation : log()) text += " " + operation;
    return text;
  }

  std::ostringstream& out_;
  const std::ostringstream& err_;
  scene scene_;
  std::vector<planned> plans_;
  std::map<std::string, std::string> initial_;  // every path at the session's start
  int operations_ = 0;
  std::map<std::string, int> calls_;
  std::map<handle, int> inode_of_;  // the open files, by inode (0: not named yet)
  std::set<int> locked_;            // the files whose lock the program holds
  std::set<int> shared_;            // and those it holds a read lock on
  std::size_t told_before_ = 0;
  std::size_t printed_before_ = 0;
  group group_ = group::none;
  bool stage_open_ = false;  // the last open succeeded, and its save is to come
  bool changing_ = false;    // the operation that runs changes the disk
  bool exempt_ = false;      // and may do so before signals are held
  bool stored_changed_ = false;

  // Of the group that runs.
  std::map<std::string, std::string> everything_;  // every name, with records
  std::map<std::string, std::string> before_;      // everything but the stage
  std::string old_live_;                           // the stage as it is at the start
  std::string old_judged_;                         // and as the next run leaves it
  std::optional<std::string> old_bytes_;           // whose bytes those are
  std::set<std::string> old_after_cut_;            // the stage as a cut at the start finds it
  bool began_durable_ = true;                      // a cut at the start finds it as it is
  std::optional<std::string> new_;                 // the new stage, once a kill finds it
  int start_inode_ = 0;
  std::optional<std::string> start_record_;  // the record on the stage at the start
  judgement start_judgement_;                // and how the next run must judge it
  std::string finished_copy_;                // the copy it names
  std::vector<failure> failures_;
  int mays_ = 0;                        // access checks: an open makes at least one
  int busy_ = 0;                        // opens another program's lease refused
  bool waited_ = false;                 // the save waited for the stage's lock
  bool stage_locked_in_group_ = false;  // the stage's lock was taken
  bool own_record_ = false;
  bool held_yet_ = false;
  bool cut_in_group_ = false;
  bool replaced_now_ = false;  // another program replaced the stage before this save
};

#ifdef STAGE_CREATOR_FUZZ_ARTIFACTS
// Where libFuzzer writes an input that failed a check, unless the command
// line says: the fuzzer's build directory, not wherever it was started.
void default_artifact_prefix(int* argc, char*** argv) {
  constexpr std::string_view flag = "-artifact_prefix=";
  for (int i = 1; i < *argc; ++i)
    if (starts_with((*argv)[i], flag)) return;
  static std::string prefix = std::string(flag) + STAGE_CREATOR_FUZZ_ARTIFACTS;
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, prefix.data());
  arguments.push_back(nullptr);
  *argv = arguments.data();
  ++*argc;
}
#endif

}  // namespace

// libFuzzer reads its flags from the arguments as this leaves them.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
#ifdef STAGE_CREATOR_FUZZ_ARTIFACTS
  default_artifact_prefix(argc, argv);
#else
  static_cast<void>(argc);
  static_cast<void>(argv);
#endif
  std::atexit(print_figures);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t setup[setup_size] = {};
  std::size_t used = size < setup_size ? size : setup_size;
  for (std::size_t i = 0; i < used; ++i) setup[i] = data[i];

  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + used, size - used));
  std::ostringstream out, err;
  watched_disk on(out, err);
  scene s;
  put_stage(on, setup[0], (setup[1] & 0x10) != 0, &s);
  put_on_stage(on, setup[1], &s);
  put_other_name(on, setup[0], &s);
  put_beside(on, setup[2], &s);
  std::vector<planned> plans;
  for (std::optional<planned> p :
       {plan_failure(setup[3], setup[4]), plan_failure(setup[5], setup[6])})
    if (p) plans.push_back(*p);
  on.set_scene(s, plans);
  console io{in, out, err};
  int status = main_menu(io, on, on);

  const std::string printed = out.str();
  require(status == 0 || status == 1, "exit status is 0 or 1");
  require(printed.size() <= output_per_byte * (size + 1), "output bounded by the input");
  bool failure_told = false;
  for (const std::string& line : lines_of(err.str()))
    failure_told = failure_told || tells_failure(line);
  require(failure_told == (status == 1),
          "status 1 exactly when a refusal, a failed save or the end of input was told", err.str());
  on.finish(status);

  std::optional<std::string> stage = on.stage_after_next_run();
  bool completed_required = printed.find("Level complete!\n\n") != std::string::npos;
  if (stage)
    require(is_stage(*stage, completed_required), "the stage file has the stage format", *stage);
  else
    require(!completed_required, "a completed 'r' leaves a file");
  return 0;
}
