/*
 * Keeps a small file system in memory, on which a test can make a chosen operation fail or cut the
 * power. Names map to entries, a regular file's entry points by number to an inode that hard links
 * and open handles share, and a handle maps to its inode and the way it was opened. Operations
 * that report an error pass through fails() first, which logs and counts them. A change to a file
 * is noted by changed() until sync() stores it, a change to a directory's names by
 * before_name_change() and after_name_change() until the directory is synced. after_power_cut()
 * combines both histories into the disks that a cut could leave behind.
 */
#include "tests/support/memory_disk.h"

#include <algorithm>
#include <utility>

#include "stage/save_guard.h"

namespace {

// The system's own words for what can go wrong here.
constexpr const char* no_such_file = "No such file or directory";
// The answer both for a handle that is not open and for one opened in a way the operation cannot
// use.
constexpr const char* bad_handle = "Bad file descriptor";
// Each use follows a check of permission bits through bits_for().
constexpr const char* permission_denied = "Permission denied";
constexpr const char* not_permitted = "Operation not permitted";
constexpr const char* is_a_directory = "Is a directory";
constexpr const char* not_a_directory = "Not a directory";
constexpr const char* invalid_argument = "Invalid argument";
constexpr const char* no_data = "No data available";
constexpr const char* not_supported = "Operation not supported";
constexpr const char* link_loop = "Too many levels of symbolic links";
#ifdef _WIN32
// Why a file another program holds open is not renamed or removed.
constexpr const char* busy = "Device or resource busy";
#endif

// Why a wait for a lock one of the program's own handles holds fails: where
// locks are the handle's own, the real one would never end.
constexpr const char* own_handle_holds = "the program's own handle holds the lock";

#ifdef _WIN32
// The attributes every file has on Windows, which none takes away.
bool windows_attribute(const std::string& name) {
  // remove_attribute() refuses these two by name, before it looks whether the file has them.
  return name == "windows.attributes" || name == "windows.dacl";
}
#endif

// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

// Needs nothing of T but ==, and keeps the order in which values first came. The forms of a file
// and the namings of a disk are multiplied with each other later, so a duplicate let through here
// would multiply too.
template <typename T>
void add_once(std::vector<T>* all, T one) {
  if (std::find(all->begin(), all->end(), one) == all->end()) all->push_back(std::move(one));
}

// `bytes` made `size` long: cut, or filled out with the zeros that a block
// not yet written holds.
std::string sized(std::string bytes, std::size_t size) {
  bytes.resize(size, '\0');
  return bytes;
}

// The named entries of "user:1002:rw,group:1003:r".
std::vector<access_entry> named_entries(const std::string& text) {
  std::vector<access_entry> entries;
  // Splits at the commas. In "user:1002:rw,group:1003:r" the first piece is characters 0 to 11 and
  // `at` moves to 13; the second runs to the end at 25 and `at` becomes 26, which ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(at, end - at);
    at = end + 1;
    const std::size_t first = one.find(':'), second = one.rfind(':');
    // A piece without two colons, such as "user:1002", is passed over.
    if (first == std::string::npos || second == first) continue;
    std::uint16_t bits = 0;
    // "rw" gives 4 | 2 = 6; any other character, such as '-', adds nothing.
    for (char c : one.substr(second + 1)) bits |= c == 'r' ? 4 : c == 'w' ? 2 : c == 'x' ? 1 : 0;
    const bool user = one.compare(0, first, "user") == 0;
    // stoul() stops at the second colon, so "1002:rw" reads as 1002. It throws where no number
    // stands there, so a test must write its ids out.
    entries.push_back({user ? entry_tag::user : entry_tag::named_group, bits,
                       static_cast<std::uint32_t>(std::stoul(one.substr(first + 1)))});
  }
  return entries;
}

// The named entries of `bytes`, an access list's attribute, in the words
// named_entries() reads, in the attribute's order: users first, by id.
std::string entries_text(const std::string& bytes) {
  std::vector<access_entry> entries;
  // "?" tells a list that does not parse from one that parses but names nobody, which gives an
  // empty text.
  if (!parse_access_list(bytes, &entries)) return "?";
  std::string text;
  for (const access_entry& e : entries) {
    if (e.tag != entry_tag::user && e.tag != entry_tag::named_group) continue;
    if (!text.empty()) text += ',';
    text += (e.tag == entry_tag::user ? "user:" : "group:") + std::to_string(e.id) + ":";
    // The order of the pairs fixes the order of the letters: bits 6 give "rw", bits 5 give "rx".
    for (auto [bit, letter] : {std::pair{4, 'r'}, {2, 'w'}, {1, 'x'}})
      if ((e.bits & bit) != 0) text += letter;
  }
  return text;
}

// The entries of `named` with those of the permission bits `mode`, the mask
// its group's, as setfacl makes them.
std::vector<access_entry> with_mode_entries(const std::string& named, unsigned mode) {
  std::vector<access_entry> entries = named_entries(named);
  // Nobody named means no list at all: give_access_list() takes the attribute away when it gets no
  // entries.
  if (entries.empty()) return entries;
  for (const access_entry& e : entries_of_mode(mode)) entries.push_back(e);
  // give_access_list() puts the mask in the place of the group's bits, so a mask made from those
  // bits leaves them as they were: mode 0640 gives mask 4.
  entries.push_back({entry_tag::mask, static_cast<std::uint16_t>((mode >> 3) & 07), no_entry_id});
  return entries;
}

}  // namespace

// -- Setting the disk up --------------------------------------------------

void memory_disk::put(const std::string& path, const entry& e) {
  // Set-up takes the place of whatever had the name, with no right judged, nothing logged and no
  // failure used up. The inode of a replaced file stays in inodes_.
  names_[path] = e;
  // There since the power last came on: every state a cut may find its
  // directory in has it.
  auto history = name_history_.find(directory_of(path));
  // A directory without a history has its present names as its only possible state, so names_
  // alone is enough for it.
  if (history != name_history_.end())
    for (auto& names : history->second) names[path] = e;
}

// A new inode counts as stored in its first state. A file an operation makes is therefore empty
// after a cut unless later steps reached the disk; whether its name is there is judged apart, by
// the name history.
int memory_disk::new_inode(const state& s) {
  const int ino = next_inode_++;
  inode& n = inodes_[ino];
  n.now = s;
  n.stored = {s};
  n.synced = s.bytes;
  // The shortest the file has been since its last sync. write_at() needs it to tell a block
  // written over in place from one that a truncation gave up and a later write made anew.
  n.least_since_sync = s.bytes.size();
  return ino;
}

// The mode is taken as it is given, without the umask that make_unnamed() applies.
void memory_disk::put_file(const std::string& path, const std::string& bytes, unsigned mode,
                           int names) {
  state s;
  s.bytes = bytes;
  s.mode = mode;
  entry e;
  e.what = kind::regular;
  e.ino = new_inode(s);
  // `names` is the link count the file is to show. Those beyond the first have no path in names_:
  // 3 names give 2 hidden ones, and names_of() then finds 1 + 2.
  inodes_[e.ino].hidden_names = names > 1 ? names - 1 : 0;
  put(path, e);
}

// The entry is copied with its inode number, so a change made through either name shows under
// both. Nothing happens where `existing` is not a regular file.
void memory_disk::put_hard_link(const std::string& path, const std::string& existing) {
  const entry* e = entry_at(existing);
  if (e != nullptr && e->what == kind::regular) put(path, *e);
}

// "." is there without being put, open to every change of names. Putting it gives it a mode and an
// owner, which are judged from then on.
void memory_disk::put_directory(const std::string& path, unsigned mode) {
  entry e;
  e.what = kind::directory;
  e.mode = mode;
  put(path, e);
}

// The target need not exist. may() follows it, while open() only reports that a link stands there.
void memory_disk::put_link(const std::string& path, const std::string& target) {
  entry e;
  e.what = kind::link;
  e.target = target;
  e.mode = 0777;
  put(path, e);
}

// Stands for what is neither file, directory nor link, such as a FIFO; open() refuses it.
void memory_disk::put_other(const std::string& path) {
  entry e;
  e.what = kind::other;
  e.mode = 0644;
  put(path, e);
}

void memory_disk::give(const std::string& path, long long owner, long long group) {
  auto found = names_.find(path);
  if (found == names_.end()) return;
  if (found->second.what == kind::regular) {
    inode& n = inodes_[found->second.ino];
    n.now.owner = owner;
    n.now.group = group;
    // A file's owner and group live in its inode, so all its names show them. The present state
    // becomes the only stored one, or a cut could bring the former owner back.
    n.stored = {n.now};
    n.steps.clear();
    return;
  }
  found->second.owner = owner;
  found->second.group = group;
}

void memory_disk::put_record(const std::string& path, const std::string& bytes) {
  const entry* e = entry_at(path);
  if (e == nullptr || e->what != kind::regular) return;
  inode& n = inodes_[e->ino];
  n.now.record = bytes;
  // The file is left as sync() leaves it, with nothing unstored, so a cut right after set-up finds
  // just this state. The change count stays as it was, since no operation of the program did this.
  n.stored = {n.now};
  n.steps.clear();
  n.synced = n.now.bytes;
  n.least_since_sync = n.synced.size();
  n.written_over.clear();
}

void memory_disk::put_access_list(const std::string& path, const std::string& list) {
  const entry* e = entry_at(path);
  if (e == nullptr || e->what != kind::regular) return;
  inode& n = inodes_[e->ino];
  // The list is given in the words named_entries() reads, and the file's mode supplies the other
  // entries. An empty text takes the file's list away.
  give_access_list(&n.now, with_mode_entries(list, n.now.mode));
  n.stored = {n.now};
  n.steps.clear();
  n.synced = n.now.bytes;
  n.least_since_sync = n.synced.size();
  n.written_over.clear();
}

void memory_disk::put_attribute(const std::string& path, const std::string& name,
                                const std::string& value) {
  const entry* e = entry_at(path);
  if (e == nullptr || e->what != kind::regular) return;
  inode& n = inodes_[e->ino];
  // The value goes in unparsed, even under the access list's name, so a test can give a file a
  // list that write_attribute() would refuse.
  n.now.attributes[name] = value;
  n.stored = {n.now};
  n.steps.clear();
  n.synced = n.now.bytes;
  n.least_since_sync = n.synced.size();
  n.written_over.clear();
}

void memory_disk::put_default_access_list(const std::string& dir, const std::string& list) {
  // "." has no entry of its own until something must be remembered about it, so one is made here
  // to carry the list. make_unnamed() reads the list for the files it makes.
  if (dir == "." && names_.find(dir) == names_.end()) put_directory(dir);
  auto found = names_.find(dir);
  if (found != names_.end() && found->second.what == kind::directory)
    found->second.default_access_list = list;
}

void memory_disk::set_append_only(const std::string& path, bool on) {
  if (path == "." && names_.find(path) == names_.end()) put_directory(path);
  auto found = names_.find(path);
  if (found == names_.end()) return;
  // A file's flag belongs to the inode and so holds under all its names: it allows appends but no
  // other write, and stays() keeps the name. On a directory the flag makes takes_names() refuse.
  if (found->second.what == kind::regular)
    inodes_[found->second.ino].append_only = on;
  else
    found->second.append_only = on;
}

void memory_disk::set_immutable(const std::string& path, bool on) {
  const entry* e = entry_at(path);
  if (e != nullptr && e->what == kind::regular) inodes_[e->ino].immutable = on;
}

// A ready-made holder for the calls below: another process of the same user that runs this same
// program.
disk::holder memory_disk::another_save() {
  disk::holder who;
  who.process = 4242;
  who.command = "stage_creator";
  who.user = this_user;
  who.this_program = true;
  return who;
}

// `tries` is how many attempts find the lock held, after which it is free: with 2, two calls of
// try_lock() answer held and the third takes it. probe_own_lock() uses up the same count, and a
// wait sets it to 0.
void memory_disk::hold_lock_elsewhere(const std::string& path, int tries, const disk::holder& who) {
  const entry* e = entry_at(path);
  if (e == nullptr || e->what != kind::regular) return;
  inodes_[e->ino].held_elsewhere = tries;
  inodes_[e->ino].holder_elsewhere = who;
}

// Read locks elsewhere stand in the way of try_lock() but not of try_shared_lock(). The holder is
// kept in the same place as a write lock's, so the later of the two calls decides whom try_lock()
// names.
void memory_disk::hold_read_lock_elsewhere(const std::string& path, int tries,
                                           const disk::holder& who) {
  const entry* e = entry_at(path);
  if (e == nullptr || e->what != kind::regular) return;
  inodes_[e->ino].read_elsewhere = tries;
  inodes_[e->ino].holder_elsewhere = who;
}

// The next `tries` opens for writing answer busy, one count each; opens for reading pass and use
// up none.
void memory_disk::hold_lease_elsewhere(const std::string& path, int tries) {
  const entry* e = entry_at(path);
  if (e != nullptr && e->what == kind::regular) inodes_[e->ino].leased = tries;
}

#ifdef _WIN32
// others_waiting() answers true this many times, then false.
void memory_disk::wait_elsewhere(const std::string& path, int tries) {
  const entry* e = entry_at(path);
  if (e != nullptr && e->what == kind::regular) inodes_[e->ino].waiting_elsewhere = tries;
}

bool memory_disk::marks_waiting(int inode) const {
  // The mark sits on the handle that set it, so closing that handle takes it away.
  for (const auto& one : open_)
    if (one.second.ino == inode && one.second.marks_waiting) return true;
  return false;
}
#endif

// -- What a test reads ----------------------------------------------------

std::optional<std::string> memory_disk::file(const std::string& path) const {
  const entry* e = entry_at(path);
  if (e == nullptr || e->what != kind::regular) return std::nullopt;
  // The contents as the program sees them now, whether stored or not.
  return inodes_.at(e->ino).now.bytes;
}

// Does not pass through fails(), so a test may look as often as it likes without shifting the
// count of calls or using up a planned failure.
std::optional<memory_disk::view> memory_disk::at(const std::string& path) const {
  const entry* e = entry_at(path);
  if (e == nullptr) return std::nullopt;
  view v;
  v.what = e->what;
  v.target = e->target;
  v.mode = e->mode;
  v.owner = e->owner;
  v.group = e->group;
  // For a regular file the entry's own mode and owner count for nothing; the inode has the real
  // ones, shared by all its names.
  if (e->what == kind::regular) {
    const inode& n = inodes_.at(e->ino);
    v.bytes = n.now.bytes;
    v.mode = n.now.mode;
    v.owner = n.now.owner;
    v.group = n.now.group;
    v.names = names_of(e->ino);
    v.inode = e->ino;
    v.record = n.now.record;
    auto list = n.now.attributes.find(access_list_name());
    if (list != n.now.attributes.end()) v.access_list = entries_text(list->second);
  }
  return v;
}

std::vector<std::string> memory_disk::paths() const {
  std::vector<std::string> all;
  for (const auto& one : names_) all.push_back(one.first);
  return all;
}

bool memory_disk::holds_a_lock() const {
  for (const auto& one : inodes_)
    if (one.second.locked || one.second.shared) return true;
  return false;
}

// Tells of the exclusive lock only, where holds_a_lock() counts read locks too. An inode that does
// not exist holds none.
bool memory_disk::holds_lock_of(int inode) const {
  auto found = inodes_.find(inode);
  return found != inodes_.end() && found->second.locked;
}

void memory_disk::fail_operation(int nth, const std::string& reason) {
  // Counts from now, over operations of any kind: after 5 calls, an `nth` of 1 fails the 6th,
  // whatever it is.
  fail_at_call_[calls_ + nth] = reason;
}

void memory_disk::fail(const std::string& operation, const std::string& reason, int nth) {
  // Counts only the calls of this one operation, from now on.
  planned_.push_back({operation, reason, nth});
}

// The gate at the head of an operation. A caller that gets true must return its failure before it
// changes anything; sync() and close() are the exceptions, since the real calls may have done part
// of their work when they fail.
bool memory_disk::fails(const char* operation, std::string* err) {
  // The test's hook runs before the operation looks at the disk, so a change it makes, as another
  // program might, is met by this very call.
  if (between_) between_();
  log_.emplace_back(operation);
  // Grows in step with log_, so the same index in both tells an operation and whether signals were
  // held back during it.
  held_log_.push_back(signals_held_back());
  ++calls_;
  // A failure planned by number comes first and returns at once, so this call does not count
  // towards the plans made by name below.
  auto at_call = fail_at_call_.find(calls_);
  if (at_call != fail_at_call_.end()) {
    *err = at_call->second;
    fail_at_call_.erase(at_call);
    return true;
  }
  for (auto plan = planned_.begin(); plan != planned_.end(); ++plan) {
    // A plan's count goes down only when the names match, and a plan that fires ends the search.
    // Two plans for "sync" with `nth` 1 therefore fail the next two syncs, not both the same one.
    if (plan->operation != operation || --plan->nth > 0) continue;
    *err = plan->reason;
    planned_.erase(plan);
    return true;
  }
  return false;
}

// -- Inner workings --------------------------------------------------------

const memory_disk::entry* memory_disk::entry_at(const std::string& path) const {
  auto found = names_.find(path);
  return found == names_.end() ? nullptr : &found->second;
}

bool memory_disk::is_directory(const std::string& path, std::string* err) const {
  if (directory_exists(path)) return true;
  *err = entry_at(path) != nullptr ? not_a_directory : no_such_file;
  return false;
}

// True, with the reason, where the name may not be taken away. takes_names() judges the directory
// and this judges the entry itself, so a rename or a removal asks both.
bool memory_disk::stays(const std::string& path, std::string* err) const {
  const entry* e = entry_at(path);
  // A name that is not there keeps nothing back, which lets rename() ask about a target that is
  // still free.
  if (e == nullptr) return false;
  bool kept = e->what == kind::regular
                  ? inodes_.at(e->ino).immutable || inodes_.at(e->ino).append_only
                  : e->append_only;
  // In a sticky directory only a file's owner, or the directory's, may
  // take its name away.
  const entry* dir = entry_at(directory_of(path));
  const facts f = facts_of(*e);
  // In a directory of mode 01777 that someone else owns, someone else's file stays although the
  // bits would let it go. A "." without an entry has no sticky bit to judge.
  if (dir != nullptr && (dir->mode & 01000) != 0 && f.owner != this_user && dir->owner != this_user)
    kept = true;
  if (kept) *err = not_permitted;
  return kept;
}

bool memory_disk::directory_exists(const std::string& dir) const {
  // The working directory exists even if no test put it. Callers must therefore be ready for a
  // null entry after this has answered true.
  if (dir == "." && names_.find(dir) == names_.end()) return true;
  const entry* e = entry_at(dir);
  return e != nullptr && e->what == kind::directory;
}

bool memory_disk::takes_names(const std::string& dir, std::string* err) const {
  if (!directory_exists(dir)) {
    *err = no_such_file;
    return false;
  }
  const entry* e = entry_at(dir);
  // This is the "." that no test put: it takes any name.
  if (e == nullptr) return true;
  if (e->append_only) {
    *err = not_permitted;
    return false;
  }
  // 03 is write and search, both needed to change names. Mode 0755 gives its owner 7, which has
  // both bits, and everyone else 5, which lacks write.
  if ((bits_for(e->mode, e->owner, e->group) & 03) != 03) {
    *err = permission_denied;
    return false;
  }
  return true;
}

// The first class that fits decides alone, as POSIX has it: the owner of a file of mode 0070 gets
// 0, even when in its group. An access list's named entries play no part here.
unsigned memory_disk::bits_for(unsigned mode, long long owner, long long group) const {
  if (owner == this_user) return (mode >> 6) & 07;
  if (std::find(groups_.begin(), groups_.end(), group) != groups_.end()) return (mode >> 3) & 07;
  return mode & 07;
}

unsigned memory_disk::names_of(int ino) const {
  // Starts from the names put_file() counted without giving them a path.
  unsigned count = static_cast<unsigned>(inodes_.at(ino).hidden_names);
  for (const auto& one : names_)
    if (one.second.what == kind::regular && one.second.ino == ino) ++count;
  return count;
}

disk::facts memory_disk::facts_of(const entry& e) const {
  facts f;
  f.what = e.what;
  f.mode = e.mode;
  f.owner = e.owner;
  f.group = e.group;
  // Everything lies on one device, so the inode number alone tells one file from another.
  f.device = 1;
  f.append_only = e.append_only;
  if (e.what == kind::link) f.size = e.target.size();
  if (e.what == kind::regular) {
    const inode& n = inodes_.at(e.ino);
    f.size = n.now.bytes.size();
    f.mode = n.now.mode;
    f.owner = n.now.owner;
    f.group = n.now.group;
    f.names = names_of(e.ino);
    f.inode = static_cast<std::uint64_t>(e.ino);
    // A count, not a time, so two changes in quick succession still read as different.
    f.changed = n.changes;
    f.append_only = n.append_only;
    f.immutable = n.immutable;
  }
  return f;
}

// Callers use open_[file] only after this has found the handle: the brackets would otherwise add
// an entry for a handle that is not open.
memory_disk::inode* memory_disk::file_of(handle file, std::string* err) {
  auto found = open_.find(file);
  if (found == open_.end()) {
    *err = bad_handle;
    return nullptr;
  }
  return &inodes_.at(found->second.ino);
}

// Must follow each change an operation makes to `now`. Without it after_power_cut() would not know
// of the new state, and look() would show the file as unchanged.
void memory_disk::changed(int ino) {
  inode& n = inodes_.at(ino);
  n.steps.push_back(n.now);
  ++n.changes;
}

// The states a cut may find the file in, as far as the order of its steps tells.
// with_blocks_written_back_late() then adds blocks that lagged behind.
std::vector<memory_disk::state> memory_disk::forms_after_cut(int ino) const {
  const inode& n = inodes_.at(ino);
  std::vector<state> forms;
  // More than one state is stored only after a failed sync, which leaves open how far it came.
  for (const state& stored : n.stored) {
    // Index 0 is the stored state and index i the file after its i-th step since.
    std::vector<state> sequence{stored};
    sequence.insert(sequence.end(), n.steps.begin(), n.steps.end());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      add_once(&forms, sequence[i]);
      if (i + 1 == sequence.size()) continue;
      // Torn between this step and the next: the next one's bytes in part.
      const state& before = sequence[i];
      const std::string& old_bytes = before.bytes;
      const std::string& new_bytes = sequence[i + 1].bytes;
      // A step that changed only mode, owner or attributes cannot be torn: it is there or it is
      // not.
      if (old_bytes == new_bytes) continue;
      // An addition's bytes reach the disk no later than the length that
      // covers them, and that no sooner than what was known before.
      auto torn = [&before](std::string bytes) {
        state s = before;
        s.bytes = std::move(bytes);
        return s;
      };
      // The new bytes begin with all the old ones, so this step only added to the end. Were
      // block_size 4096, growing from 5000 to 13000 bytes could also leave 8192 or 12288, still
      // with the metadata from before.
      if (new_bytes.size() > old_bytes.size() &&
          new_bytes.compare(0, old_bytes.size(), old_bytes) == 0) {
        for (std::size_t end = (old_bytes.size() / block_size + 1) * block_size;
             end < new_bytes.size(); end += block_size)
          add_once(&forms, torn(new_bytes.substr(0, end)));
        continue;
      }
      // Bytes written over others reach the disk whenever the system
      // writes them back, ahead of any metadata not yet stored: with what
      // was known of the file at any step since the last sync.
      const std::size_t longest = std::max(old_bytes.size(), new_bytes.size());
      // Cuts from no new block up to all of them. Were block_size 4096 and the longer side 5000
      // bytes, `blocks` would run 0, 1, 2 and `cut` 0, 4096, 5000.
      for (std::size_t blocks = 0; blocks * block_size < longest + block_size; ++blocks) {
        const std::size_t cut = std::min(blocks * block_size, longest);
        // Both sides are brought to the longer length first, so the new bytes can be laid over the
        // front of the old ones whichever is shorter.
        std::string mixed = sized(old_bytes, longest);
        const std::size_t from_new = std::min(cut, new_bytes.size());
        mixed.replace(0, from_new, new_bytes, 0, from_new);
        // The length is metadata too and may or may not have been stored with the bytes, so each
        // mixture is tried at both lengths, and with each state known up to step i.
        for (std::size_t size : {old_bytes.size(), new_bytes.size()}) {
          for (std::size_t known = 0; known <= i; ++known) {
            state s = sequence[known];
            s.bytes = sized(mixed, size);
            add_once(&forms, s);
          }
        }
      }
    }
  }
  return forms;
}

// forms_after_cut() lets new blocks arrive from the front on. The system may write them back in
// any order, so here each block written over since the last sync may also still hold its synced
// bytes.
std::vector<memory_disk::state> memory_disk::with_blocks_written_back_late(
    int ino, const std::vector<state>& forms) const {
  const inode& n = inodes_.at(ino);
  std::vector<state> all;
  for (const state& form : forms) {
    std::vector<std::size_t> blocks;
    for (std::size_t block : n.written_over)
      if (block * block_size < form.bytes.size()) blocks.push_back(block);
    // Each number is one choice of late blocks, a bit for each: 2 blocks give 4 choices, 10 give
    // 1024. A test that writes over many blocks without a sync makes this very slow.
    for (std::size_t chosen = 0; chosen < (std::size_t{1} << blocks.size()); ++chosen) {
      state s = form;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if ((chosen >> i & 1U) == 0) continue;
        const std::size_t at = blocks[i] * block_size;
        // The form may end within the block. `synced` reaches far enough for the copy, since
        // write_at() notes only blocks that lie wholly inside it.
        const std::size_t size = std::min(block_size, s.bytes.size() - at);
        s.bytes.replace(at, size, n.synced, at, size);
      }
      add_once(&all, std::move(s));
    }
  }
  return all;
}

std::map<std::string, memory_disk::entry> memory_disk::names_in(const std::string& dir) const {
  std::map<std::string, entry> names;
  for (const auto& one : names_)
    if (directory_of(one.first) == dir) names.insert(one);
  return names;
}

// Must run before names_ changes: the first change since the last sync keeps the names as they
// were stored. Later changes find a history and add nothing here.
void memory_disk::before_name_change(const std::string& dir) {
  auto& history = name_history_[dir];
  if (history.empty()) history.push_back(names_in(dir));
}

// A rename within one directory calls this twice and so records the same names twice;
// after_power_cut() drops the duplicate.
void memory_disk::after_name_change(const std::string& dir) {
  name_history_[dir].push_back(names_in(dir));
}

void memory_disk::end_program() {
  // The handles are copied out first, since close() erases from open_ while it runs.
  std::vector<handle> handles;
  for (const auto& one : open_) handles.push_back(one.first);
  std::string ignored;
  // Closing by way of close() lets the locks go as well, but it is logged and counted and may use
  // up a planned failure. A close that fails still lets go.
  for (handle h : handles) close(h, &ignored);
}

std::vector<memory_disk> memory_disk::after_power_cut() const {
  // Each directory with names not yet stored, as at any state since its
  // last sync.
  std::vector<std::map<std::string, entry>> namings{names_};
  // Each directory's states are combined with those of all the others, as each is stored on its
  // own: histories of 2 and 3 listings give up to 6 namings.
  for (const auto& history : name_history_) {
    std::vector<std::map<std::string, entry>> more;
    for (const auto& naming : namings) {
      for (const auto& names : history.second) {
        std::map<std::string, entry> chosen;
        for (const auto& one : naming)
          if (directory_of(one.first) != history.first) chosen.insert(one);
        chosen.insert(names.begin(), names.end());
        add_once(&more, std::move(chosen));
      }
    }
    namings = std::move(more);
  }
  std::vector<memory_disk> disks;
  for (const auto& naming : namings) {
    // Files are collected from the names, so one without a name in this naming, whether removed or
    // not yet named, is gone after the cut.
    std::vector<int> files;
    for (const auto& one : naming)
      if (one.second.what == kind::regular) add_once(&files, one.second.ino);
    // Each file in one of its forms.
    std::vector<std::map<int, state>> chosen{{}};
    // Starts from one empty choice, so that a naming without files still gives one disk. Each file
    // then multiplies the choices by the number of its forms.
    for (int ino : files) {
      std::vector<std::map<int, state>> more;
      for (const state& form : with_blocks_written_back_late(ino, forms_after_cut(ino))) {
        for (auto one : chosen) {
          one[ino] = form;
          more.push_back(std::move(one));
        }
      }
      chosen = std::move(more);
    }
    for (const auto& forms : chosen) {
      // The disk after the power returns starts afresh, with no handles carried over and so no
      // locks of the program, and without the failures planned on this one.
      memory_disk d;
      d.names_ = naming;
      d.next_inode_ = next_inode_;
      d.groups_ = groups_;
      d.records_ = records_;
      for (const auto& form : forms) {
        inode n;
        n.now = form.second;
        // What the cut left is now all there is, so a second cut of this disk starts from that
        // form alone.
        n.stored = {form.second};
        n.synced = form.second.bytes;
        n.least_since_sync = n.synced.size();
        const inode& before = inodes_.at(form.first);
        n.hidden_names = before.hidden_names;
        n.append_only = before.append_only;
        n.immutable = before.immutable;
        n.changes = before.changes;
        d.inodes_[form.first] = n;
      }
      disks.push_back(std::move(d));
    }
  }
  return disks;
}

// -- The operations --------------------------------------------------------

bool memory_disk::look(const std::string& path, facts* found, std::string* err) {
  if (fails("look", err)) return false;
  *found = facts{};
  // A name that is not there is no error: the facts stay at their defaults and the answer is true.
  // A link is described itself, not its target.
  const entry* e = entry_at(path);
  if (e != nullptr) {
    *found = facts_of(*e);
  } else if (directory_exists(path)) {
    // The made-up facts of a "." that no test put; may() judges it by the same ones.
    found->what = kind::directory;
    found->mode = 0755;
    found->owner = found->group = this_user;
  }
  return true;
}

bool memory_disk::look_open(handle file, facts* found, std::string* err) {
  if (fails("look_open", err)) return false;
  auto open = open_.find(file);
  if (open == open_.end()) {
    *err = bad_handle;
    return false;
  }
  // An open file may have no name, so an entry is made up to carry the inode number, from which
  // facts_of() takes the rest.
  entry e;
  e.what = kind::regular;
  e.ino = open->second.ino;
  *found = facts_of(e);
  return true;
}

bool memory_disk::read_link(const std::string& path, std::string* target, std::string* err) {
  if (fails("read_link", err)) return false;
  const entry* e = entry_at(path);
  if (e == nullptr) {
    *err = no_such_file;
    return false;
  }
  if (e->what != kind::link) {
    *err = invalid_argument;
    return false;
  }
  *target = e->target;
  return true;
}

bool memory_disk::may(const std::string& path, use how, std::string* err) {
  if (fails("may", err)) return false;
  std::string p = path;
  const entry* e = entry_at(p);
  // Follows up to 40 links and gives up when a further one stands there. Only a link at the path's
  // own end is followed, since paths are looked up as whole strings.
  for (int hops = 0; e != nullptr && e->what == kind::link; ++hops) {
    if (hops == link_limit) {
      *err = link_loop;
      return false;
    }
    // A relative target counts from the directory the link is in, not from the working directory.
    p = !e->target.empty() && e->target[0] == '/' ? e->target : path_in(directory_of(p), e->target);
    e = entry_at(p);
  }
  if (e == nullptr && !directory_exists(p)) {
    *err = no_such_file;
    return false;
  }
  facts f;
  if (e != nullptr) {
    f = facts_of(*e);
  } else {
    f.what = kind::directory;
    f.mode = 0755;
    f.owner = f.group = this_user;
  }
  // The bits as in a permission digit: 4 to read, 2 to write, 1 to search. Making names in a
  // directory takes the last two.
  unsigned need = 0;
  switch (how) {
    case use::read: need = 04; break;
    case use::write: need = 02; break;
    case use::read_and_write: need = 06; break;
    case use::make_names: need = 03; break;
  }
  if ((bits_for(f.mode, f.owner, f.group) & need) != need) {
    *err = permission_denied;
    return false;
  }
  // An immutable file refuses a write whatever its bits say. Append-only is left to open(), which
  // knows whether the write is an append.
  if ((need & 02) != 0 && f.immutable) {
    *err = not_permitted;
    return false;
  }
  return true;
}

disk::abilities memory_disk::can() const {
  abilities a;
#ifdef _WIN32
  a.follows_links = false;
  a.replaces_share_turns = false;
  // Puts locks_of_handles() and other_handle_holds() to work. Where it is off, the program's
  // handles of one file share their locks, as fcntl's do within a process.
  a.locks_per_handle = true;
  a.sharing_modes = true;
  a.replace_leaves_gap = true;
  a.waiting_marks = true;
#endif
  // Its files' rights are POSIX's on every system, permission bits beside
  // Linux's access lists, as the tests judge them: the abilities' defaults.
  return a;
}

bool memory_disk::in_group(long long group) {
  return std::find(groups_.begin(), groups_.end(), group) != groups_.end();
}

std::string memory_disk::name_of_user(long long user) {
  if (user == this_user) return "tester";
  if (user == someone_else) return "colleague";
  return "user " + std::to_string(user);
}

bool memory_disk::list(const std::string& dir, const std::string& prefix, std::size_t most,
                       std::vector<std::string>* names, bool* complete, std::string* err) {
  if (fails("list", err)) return false;
  names->clear();
  *complete = false;
  if (!is_directory(dir, err)) return false;
  const entry* e = entry_at(dir);
  // Reading names takes only the read bit; search is not asked for.
  if (e != nullptr && (bits_for(e->mode, e->owner, e->group) & 04) == 0) {
    *err = permission_denied;
    return false;
  }
  // The directory's own "." and ".." are among the names read, as the
  // system reads them, and where as many were read as could be, the
  // directory may have more.
  std::size_t read = std::min<std::size_t>(most, 2);
  for (const auto& one : names_) {
    if (directory_of(one.first) != dir) continue;
    // `most` bounds the names read, not those that match. With 5, the two dots leave room for 3: a
    // directory of 2 names is complete, while one of exactly 3 is not known to be.
    if (read == most) break;
    ++read;
    const std::string name = base_name_of(one.first);
    if (name.compare(0, prefix.size(), prefix) == 0) names->push_back(name);
  }
  *complete = read < most;
  return true;
}

disk::opened memory_disk::open(const std::string& path, access how, handle* file,
                               std::string* err) {
  if (fails("open", err)) return opened::failed;
  const entry* e = entry_at(path);
  // Only a name that is nowhere is `missing`, which a caller can tell from a failure; a "."
  // without an entry is still a directory.
  if (e == nullptr) {
    if (directory_exists(path)) {
      *err = is_a_directory;
      return opened::failed;
    }
    return opened::missing;
  }
  switch (e->what) {
    // The link is reported and not followed, so the caller decides what to do about it.
    case kind::link: return opened::link;
    case kind::directory: *err = is_a_directory; return opened::failed;
    case kind::other: *err = not_a_regular_file; return opened::failed;
    case kind::missing:
    case kind::regular: break;
  }
  inode& n = inodes_.at(e->ino);
  const unsigned need = how == access::read ? 04 : how == access::read_and_write ? 06 : 02;
  if ((bits_for(n.now.mode, n.now.owner, n.now.group) & need) != need) {
    *err = permission_denied;
    return opened::denied;
  }
  // An append-only file opens to read or to append; an immutable one only to read.
  if ((need & 02) != 0 && (n.immutable || (n.append_only && how != access::append))) {
    *err = not_permitted;
    return opened::denied;
  }
  // Judged after the rights, so an open that is denied does not use up a count of the lease.
  if (n.leased > 0 && how != access::read) {
    --n.leased;
    return opened::busy;
  }
  *file = next_handle_++;
  // Handle numbers only go up and are not given out again, so a closed handle is still refused
  // after other files are opened.
  open_[*file] = {e->ino, how};
  return opened::done;
}

bool memory_disk::read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                          std::size_t* got, std::string* err) {
  if (fails("read_at", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (open_[file].how == access::write || open_[file].how == access::append) {
    *err = bad_handle;
    return false;
  }
  // Reading at or past the end gives 0 bytes and is no error. A read over the end comes short: of
  // 10 bytes, 4 asked for at offset 8 give 2.
  const std::string& bytes = n->now.bytes;
  *got = offset >= bytes.size() ? 0 : bytes.copy(into, size, static_cast<std::size_t>(offset));
  return true;
}

bool memory_disk::write_at(handle file, std::uint64_t offset, std::string_view bytes,
                           std::string* err) {
  if (fails("write_at", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (open_[file].how == access::read || open_[file].how == access::append) {
    *err = bad_handle;
    return false;
  }
  std::size_t at = static_cast<std::size_t>(offset);
  std::size_t lost = 0;
  // Each write counts every planned loss down by one. Those due at this write are used up
  // together, and the largest of them counts.
  for (auto lose = lost_writes_.begin(); lose != lost_writes_.end();) {
    if (--lose->nth > 0) {
      ++lose;
      continue;
    }
    lost = std::max(lost, lose->lost);
    lose = lost_writes_.erase(lose);
  }
  lost = std::min(lost, bytes.size());
  // The lost bytes are the first ones, and the write still reports success: 10 bytes at offset 100
  // with 4 lost change only 104 to 109.
  bytes.remove_prefix(lost);
  at += lost;
  if (bytes.empty()) return true;
  std::string& now = n->now.bytes;
  // Notes the blocks that may keep their synced bytes after a cut: those lying wholly in the
  // synced contents and not cut off since. Were block_size 4096 and 10000 bytes synced, blocks 0
  // and 1 would count and the partly filled block 2 would not.
  for (std::size_t block = at / block_size;
       block * block_size < at + bytes.size() && (block + 1) * block_size <= n->synced.size() &&
       block * block_size < n->least_since_sync;
       ++block)
    n->written_over.insert(block);
  // A write past the end leaves zeros in between, as pwrite() does.
  if (now.size() < at + bytes.size()) now.resize(at + bytes.size(), '\0');
  now.replace(at, bytes.size(), bytes);
  // The whole write is one step, which forms_after_cut() may tear at block bounds.
  changed(open_[file].ino);
  return true;
}

bool memory_disk::append(handle file, std::string_view bytes, std::string* err) {
  if (fails("append", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (open_[file].how != access::append) {
    *err = bad_handle;
    return false;
  }
  // The bytes go to the end as it is now, whoever moved it. No synced byte is written over, so
  // there is nothing to note in written_over.
  n->now.bytes += bytes;
  changed(open_[file].ino);
  return true;
}

bool memory_disk::truncate(handle file, std::uint64_t size, std::string* err) {
  if (fails("truncate", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (open_[file].how == access::read) {
    *err = invalid_argument;
    return false;
  }
  // Refused even through a handle opened to append.
  if (n->append_only) {
    *err = not_permitted;
    return false;
  }
  // Grows the file as well, with zeros.
  n->now.bytes.resize(static_cast<std::size_t>(size), '\0');
  // A block cut off whole is given up: written again, it is a new one.
  const std::size_t kept = (n->now.bytes.size() + block_size - 1) / block_size;
  // `kept` rounds up, so a block that is cut only in part stays noted: were block_size 4096, 5000
  // bytes would keep blocks 0 and 1.
  n->written_over.erase(n->written_over.lower_bound(kept), n->written_over.end());
  n->least_since_sync = std::min(n->least_since_sync, n->now.bytes.size());
  changed(open_[file].ino);
  return true;
}

bool memory_disk::sync(handle file, std::string* err) {
  if (fails("sync", err)) {
    // It may have stored any part of what it was to store.
    std::string ignored;
    auto open = open_.find(file);
    if (open != open_.end()) {
      inode& n = inodes_.at(open->second.ino);
      // Each form the file could have now counts as stored, and later steps build on each of them.
      // The blocks written over stay noted, since they may not have reached the disk.
      n.stored = forms_after_cut(open->second.ino);
      n.steps.clear();
    }
    return false;
  }
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  // From here a cut finds the contents, mode, owner, record and attributes as they are now. The
  // file's name is not covered: that takes sync_directory().
  n->stored = {n->now};
  n->steps.clear();
  n->synced = n->now.bytes;
  n->least_since_sync = n->synced.size();
  n->written_over.clear();
  return true;
}

bool memory_disk::close(handle file, std::string* err) {
  // A failing close still lets go of the file, as close(2) does.
  const bool failed = fails("close", err);
  auto open = open_.find(file);
  if (open == open_.end()) {
    // A planned failure has already given its reason, which is kept.
    if (!failed) *err = bad_handle;
    return false;
  }
  const int ino = open->second.ino;
  inode& n = inodes_.at(ino);
  // Closing any handle of the file drops the program's locks on it, even those taken through
  // another handle, as POSIX record locks do.
  n.locked = false;
  n.shared = false;
  open_.erase(open);
  // Where locks are the handle's own, the other handles keep theirs.
  if (can().locks_per_handle) locks_of_handles(ino);
  return !failed;
}

// Where locks are the handle's own (Windows), the program's other handles
// of the file keep it from a handle as another program would: where one of
// them holds the lock, or, unless `exclusive_only`, a read lock.
bool memory_disk::other_handle_holds(handle file, bool exclusive_only) const {
  if (!can().locks_per_handle) return false;
  // The handle must be open, or at() throws; callers have asked file_of() before.
  const int ino = open_.at(file).ino;
  for (const auto& one : open_)
    if (one.first != file && one.second.ino == ino &&
        (one.second.locks || (!exclusive_only && one.second.shares)))
      return true;
  return false;
}

// Works the inode's locks out again from the handles still open, after one has closed or unlocked.
void memory_disk::locks_of_handles(int ino) {
  inode& n = inodes_.at(ino);
  n.locked = false;
  n.shared = false;
  for (const auto& one : open_) {
    if (one.second.ino != ino) continue;
    n.locked = n.locked || one.second.locks;
    n.shared = n.shared || one.second.shares;
  }
  // Where one handle holds the lock exclusively, the file does not count as shared too.
  if (n.locked) n.shared = false;
}

disk::locked memory_disk::try_lock(handle file, holder* who, std::string* err) {
  if (fails("try_lock", err)) return locked::failed;
  inode* n = file_of(file, err);
  if (n == nullptr) return locked::failed;
#ifndef _WIN32
  // A write lock needs a file open to write, as fcntl's; LockFileEx takes
  // one through any handle.
  if (open_[file].how == access::read) {
    *err = bad_handle;
    return locked::failed;
  }
#endif
  if (other_handle_holds(file, false)) {
    // As the Windows disk tells of any holder: the lock's place is this
    // program's.
    *who = holder{};
    who->this_program = true;
    return locked::held;
  }
  if (n->held_elsewhere > 0 || n->read_elsewhere > 0) {
    // The write lock's count is used up before the read locks': with 1 and 2, three attempts are
    // refused and the fourth succeeds.
    --(n->held_elsewhere > 0 ? n->held_elsewhere : n->read_elsewhere);
    *who = n->holder_elsewhere;
    return locked::held;
  }
  n->locked = true;
  // Noted on the handle as well as on the inode, so that locks_of_handles() can tell whose lock
  // remains.
  open_[file].locks = true;
  return locked::taken;
}

disk::locked memory_disk::try_shared_lock(handle file, holder* who, std::string* err) {
  if (fails("try_shared_lock", err)) return locked::failed;
  inode* n = file_of(file, err);
  if (n == nullptr) return locked::failed;
  // A read lock needs a handle that can read, as fcntl's does.
  if (open_[file].how != access::read && open_[file].how != access::read_and_write) {
    *err = bad_handle;
    return locked::failed;
  }
  // Another handle's read lock is no hindrance here; only its exclusive lock is.
  if (other_handle_holds(file, true)) {
    // As the Windows disk tells of any holder: the lock's place is this
    // program's.
    *who = holder{};
    who->this_program = true;
    return locked::held;
  }
  if (n->held_elsewhere > 0) {
    --n->held_elsewhere;
    *who = n->holder_elsewhere;
    return locked::held;
  }
  // A program that already holds the write lock keeps it: the read lock changes nothing on the
  // inode or on this handle.
  if (!n->locked) n->shared = true;
  open_[file].shares = !open_[file].locks;
  return locked::taken;
}

bool memory_disk::wait_shared_lock(handle file, std::string* err) {
  if (fails("wait_shared_lock", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (other_handle_holds(file, true)) {
    *err = own_handle_holds;
    return false;
  }
  // The wait counts as lasting until the other program let go, so its remaining count is dropped.
  // Read locks elsewhere stay, as they do not stand in the way.
  n->held_elsewhere = 0;
  if (!n->locked) n->shared = true;
  open_[file].shares = !open_[file].locks;
  return true;
}

bool memory_disk::wait_lock(handle file, std::string* err) {
  if (fails("wait_lock", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (other_handle_holds(file, false)) {
    *err = own_handle_holds;
    return false;
  }
  // An exclusive lock has to wait for writers and readers alike, so both counts end.
  n->held_elsewhere = 0;
  n->read_elsewhere = 0;
  n->locked = true;
  open_[file].locks = true;
  return true;
}

// Marks are kept only where the platform's real disk keeps them.
bool memory_disk::mark_waiting(handle file, bool waiting) {
  // Answers before fails(), so where the platform keeps no marks the call is neither logged nor
  // counted.
  if (!can().waiting_marks) return false;
  std::string ignored;
  if (fails("mark_waiting", &ignored) || file_of(file, &ignored) == nullptr) return false;
  open_[file].marks_waiting = waiting;
  return true;
}

bool memory_disk::others_waiting(handle file) {
  if (!can().waiting_marks) return false;
  std::string ignored;
  if (fails("others_waiting", &ignored)) return false;
  inode* n = file_of(file, &ignored);
  if (n == nullptr || n->waiting_elsewhere == 0) return false;
  // Each answer of true uses up one, so a caller that asks in a loop comes to an end.
  --n->waiting_elsewhere;
  return true;
}

// The program's lock goes, as any close would take it, and the file stays
// open.
bool memory_disk::unlock(handle file, std::string* err) {
  if (fails("unlock", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  // All the program's locks on the file go first. Where locks are the handle's own, those of its
  // other handles are then worked out again below.
  n->locked = false;
  n->shared = false;
  open_[file].locks = false;
  open_[file].shares = false;
  if (can().locks_per_handle) locks_of_handles(open_[file].ino);
  return true;
}

// On Windows another program's lease stands for a handle it holds sharing
// nothing, which keeps the name from a replace as it keeps the file from
// the program's writes; elsewhere no open keeps a name.
bool memory_disk::kept_open(const std::string& path) {
#ifdef _WIN32
  // Only looks: the lease's count goes down in open() alone, so a name stays kept until enough
  // opens for writing were refused.
  const entry* e = entry_at(path);
  return e != nullptr && e->what == kind::regular && inodes_.at(e->ino).leased > 0;
#else
  (void)path;
  return false;
#endif
}

// As an OFD write lock, which only a file open to write takes; LockFileEx
// takes one through any handle.
bool memory_disk::hold_as_own(handle file, bool own, std::string* err) {
  if (fails("hold_as_own", err)) return false;
  if (file_of(file, err) == nullptr) return false;
#ifndef _WIN32
  if (own && open_[file].how == access::read) {
    *err = bad_handle;
    return false;
  }
#endif
  // The mark is separate from the locks above: unlock() leaves it, and closing the handle takes it
  // away.
  open_[file].own = own;
  return true;
}

// The open follows no link, is refused what the user may not read, and
// waits for no lease; a directory or a FIFO opens, as O_NONBLOCK opens one.
disk::own_lock memory_disk::probe_own_lock(const std::string& path, facts* opened_as,
                                           std::string* err) {
  if (fails("probe_own_lock", err)) return own_lock::failed;
  const entry* e = entry_at(path);
  if (e == nullptr) return directory_exists(path) ? own_lock::free : own_lock::missing;
  *opened_as = facts_of(*e);
  // The facts were filled in before this, so the caller learns what stands there even when the
  // probe fails.
  if (e->what == kind::link) {
    *err = link_loop;
    return own_lock::failed;
  }
  if ((bits_for(opened_as->mode, opened_as->owner, opened_as->group) & 04) == 0) {
    *err = permission_denied;
    return own_lock::failed;
  }
  if (e->what != kind::regular) return own_lock::free;
  inode& n = inodes_.at(e->ino);
  // Each probe that meets another program's lock uses up one of its tries.
  if (n.held_elsewhere > 0) {
    --n.held_elsewhere;
    return own_lock::held;
  }
  // The program's own handles count too: an OFD lock belongs to the open file, so a fresh open of
  // the same path conflicts with it.
  for (const auto& one : open_)
    if (one.second.ino == e->ino && one.second.own) return own_lock::held;
  return own_lock::free;
}

disk::record memory_disk::read_record(handle file, std::string* bytes, std::string* err) {
  if (fails("read_record", err)) return record::failed;
  inode* n = file_of(file, err);
  if (n == nullptr) return record::failed;
  if (!records_) return record::unsupported;
  // Judged by the file's mode at this moment, not by how the handle was opened, so a set_mode() in
  // between counts.
  if ((bits_for(n->now.mode, n->now.owner, n->now.group) & 04) == 0) {
    *err = permission_denied;
    return record::failed;
  }
  // A file without a record is an answer of its own, not a failure, and gives no reason.
  if (!n->now.record) return record::none;
  *bytes = *n->now.record;
  return record::found;
}

disk::set memory_disk::write_record(handle file, std::string_view bytes, std::string* err) {
  if (fails("write_record", err)) return set::failed;
  inode* n = file_of(file, err);
  if (n == nullptr) return set::failed;
  if (!records_) return set::unsupported;
  if ((bits_for(n->now.mode, n->now.owner, n->now.group) & 02) == 0) {
    *err = permission_denied;
    return set::failed;
  }
  // As the system refuses them, even to root.
  if (n->immutable || n->append_only) {
    *err = not_permitted;
    return set::failed;
  }
  // As the system does, the length is judged first.
  if (bytes.size() > largest_record) {
    *err = "No space left on device";
    return set::too_large;
  }
  // A record is not replaced: the old one must go through remove_record() first. One that is too
  // large is refused as such even where a record exists.
  if (n->now.record) return set::exists;
  n->now.record = std::string(bytes);
  // A step of its own with the same bytes, so a cut before the next sync may leave the file with
  // the record or without it.
  changed(open_[file].ino);
  return set::done;
}

bool memory_disk::remove_record(handle file, std::string* err) {
  if (fails("remove_record", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  // Nothing to remove is success, even on a file that could not be changed.
  if (!n->now.record) return true;
  if (n->immutable || n->append_only) {
    *err = not_permitted;
    return false;
  }
  n->now.record.reset();
  changed(open_[file].ino);
  return true;
}

bool memory_disk::list_attributes(handle file, std::vector<std::string>* names, std::string* err) {
  if (fails("list_attributes", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  names->clear();
#ifndef _WIN32
  // A file system that keeps no extended attributes lists none: the real
  // disk reads ENOTSUP as an empty list, and reads of one as unsupported.
  if (!records_) return true;
#endif
  // The record is kept apart from the attributes and so is not listed.
  for (const auto& one : n->now.attributes) names->push_back(one.first);
  return true;
}

// An access list is read by anyone, another attribute by those who may
// read the file.
disk::attribute memory_disk::read_attribute(handle file, const std::string& name,
                                            std::string* value, std::string* err) {
  if (fails("read_attribute", err)) return attribute::failed;
  inode* n = file_of(file, err);
  if (n == nullptr) return attribute::failed;
  if (!records_) {
    *err = not_supported;
    return attribute::unsupported;
  }
  if (name != access_list_name() && (bits_for(n->now.mode, n->now.owner, n->now.group) & 04) == 0) {
    *err = permission_denied;
    return attribute::failed;
  }
  auto found = n->now.attributes.find(name);
  // Gives both the answer `none` and a reason, so a caller can treat a missing attribute as an
  // error or not.
  if (found == n->now.attributes.end()) {
    *err = no_data;
    return attribute::none;
  }
  *value = found->second;
  return attribute::found;
}

// An access list is set by the file's owner alone, and must be one; another
// attribute by those who may write the file.
disk::set memory_disk::write_attribute(handle file, const std::string& name, std::string_view value,
                                       std::string* err) {
  if (fails("write_attribute", err)) return set::failed;
  inode* n = file_of(file, err);
  if (n == nullptr) return set::failed;
  if (!records_) {
    *err = not_supported;
    return set::unsupported;
  }
  const bool list = name == access_list_name();
  // These come before the permission bits, so even an owner who may write is refused on an
  // immutable or append-only file.
  if (n->immutable || n->append_only || (list && n->now.owner != this_user)) {
    *err = not_permitted;
    return set::failed;
  }
  if (!list && (bits_for(n->now.mode, n->now.owner, n->now.group) & 02) == 0) {
    *err = permission_denied;
    return set::failed;
  }
  if (value.size() > largest_record) {
    *err = "No space left on device";
    return set::too_large;
  }
  std::vector<access_entry> entries;
  // Where lists do not follow modes, the value is stored below as any other attribute, unparsed.
  if (list && lists_follow_modes()) {
    // As Linux reads one: a list of another version is not supported.
    if (value.size() >= 4 && value.substr(0, 4) != std::string_view("\2\0\0\0", 4)) {
      *err = not_supported;
      return set::unsupported;
    }
    if (!parse_access_list(value, &entries)) {
      *err = invalid_argument;
      return set::failed;
    }
    // Setting a list also sets the file's permission bits, and a list that names nobody leaves
    // nothing but those bits.
    give_access_list(&n->now, entries);
  } else {
    n->now.attributes[name] = std::string(value);
  }
  changed(open_[file].ino);
  return set::done;
}

bool memory_disk::remove_attribute(handle file, const std::string& name, std::string* err) {
  if (fails("remove_attribute", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
#ifdef _WIN32
  if (windows_attribute(name)) {
    *err = not_supported;
    return false;
  }
#endif
  auto found = n->now.attributes.find(name);
  if (found == n->now.attributes.end()) {
    *err = no_data;
    return false;
  }
  if (n->immutable || n->append_only ||
      (name == access_list_name()
           ? n->now.owner != this_user
           : (bits_for(n->now.mode, n->now.owner, n->now.group) & 02) == 0)) {
    *err = not_permitted;
    return false;
  }
  // Taking an access list away leaves the permission bits alone, so the group's place keeps what
  // the mask had put there.
  n->now.attributes.erase(found);
  changed(open_[file].ino);
  return true;
}

disk::made memory_disk::make_unnamed(const std::string& dir, unsigned mode, handle* file,
                                     std::string* err) {
  if (fails("make_unnamed", err)) return made::failed;
  // As Windows, which makes no file without a name.
  if (!unnamed_files_) return made::unsupported;
  if (!takes_names(dir, err)) return made::failed;
  state s;
  s.mode = mode & ~umask_bits & 07777;
  const entry* d = entry_at(dir);
  if (d != nullptr) {
    // A set-group-ID directory passes its group on to files made in it.
    if ((d->mode & 02000) != 0) s.group = d->group;
    // The list is made from the mode after the umask, so the file's bits stay those just worked
    // out. Without a default list the file gets none.
    give_access_list(&s, with_mode_entries(d->default_access_list, s.mode));
  }
  // Until give_name() only the handle leads to this file, and a cut loses it.
  const int ino = new_inode(s);
  *file = next_handle_++;
  open_[*file] = {ino, access::read_and_write};
  return made::done;
}

disk::named memory_disk::give_name(handle file, const std::string& path, std::string* err) {
  if (fails("give_name", err)) return named::failed;
  // Nor names one: there is none to name.
  if (!unnamed_files_) {
    *err = not_supported;
    return named::failed;
  }
  auto open = open_.find(file);
  if (open == open_.end()) {
    *err = bad_handle;
    return named::failed;
  }
  // An existing name is not replaced, whatever it stands for, as linkat() has it.
  if (entry_at(path) != nullptr) return named::taken;
  const std::string dir = directory_of(path);
  if (!takes_names(dir, err)) return named::failed;
  before_name_change(dir);
  entry e;
  e.what = kind::regular;
  e.ino = open->second.ino;
  // Name and contents are stored apart: without a sync() of the file before the directory's, a cut
  // may leave this name on a file that is still empty.
  names_[path] = e;
  after_name_change(dir);
  return named::done;
}

disk::named memory_disk::make_named(const std::string& path, handle* file, std::string* err) {
  if (fails("make_named", err)) return named::failed;
  if (entry_at(path) != nullptr) return named::taken;
  const std::string dir = directory_of(path);
  if (!takes_names(dir, err)) return named::failed;
  state s;
  // For its user alone until set_mode() widens it.
  s.mode = 0600;
  // The listing is taken while the new name is still absent, so a cut may also find the directory
  // without it.
  before_name_change(dir);
  entry e;
  e.what = kind::regular;
  e.ino = new_inode(s);
  names_[path] = e;
  after_name_change(dir);
  *file = next_handle_++;
  open_[*file] = {e.ino, access::read_and_write};
  return named::done;
}

void memory_disk::give_access_list(state* s, const std::vector<access_entry>& entries) const {
  const std::string name = access_list_name();
  if (entries.empty()) {
    s->attributes.erase(name);
    return;
  }
  // Where lists and modes are separate things, the list is just an attribute and the mode stays.
  if (!lists_follow_modes()) {
    s->attributes[name] = access_list_bytes(entries);
    return;
  }
  // The owner's, the mask's (or the group's, where there is no mask) and
  // everyone else's bits are the file's permission bits.
  bool named = false;
  // Keeps the set-ID and sticky bits and builds the other nine anew from the entries.
  unsigned mode = s->mode & ~0777u;
  unsigned group = 0, mask = 0;
  bool masked = false;
  for (const access_entry& e : entries) {
    if (e.tag == entry_tag::owner) mode |= (e.bits & 07u) << 6;
    if (e.tag == entry_tag::group) group = e.bits & 07u;
    if (e.tag == entry_tag::mask) {
      masked = true;
      mask = e.bits & 07u;
    }
    if (e.tag == entry_tag::other) mode |= e.bits & 07u;
    named = named || e.tag == entry_tag::user || e.tag == entry_tag::named_group;
  }
  // Owner rw, user 1002 rw, group r, mask rw and no rights for others give 0600 | 060 = 0660: the
  // group's place shows the mask, not the group's own r.
  s->mode = mode | (masked ? mask : group) << 3;
  // Without a named user or group the list says no more than the mode does, so none is kept.
  if (named)
    s->attributes[name] = access_list_bytes(entries);
  else
    s->attributes.erase(name);
}

// Only root may hand a file to another user, and only its owner give it a
// group, one the owner is in.
bool memory_disk::set_owner(handle file, long long owner, long long group, std::string* err) {
  if (fails("set_owner", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  // no_id leaves that side as it is. The file must be this user's even where nothing would change.
  if ((owner != no_id && owner != n->now.owner) || n->now.owner != this_user ||
      (group != no_id && group != n->now.group && !in_group(group))) {
    *err = not_permitted;
    return false;
  }
  if (group != no_id) n->now.group = group;
  // As any change of a file's owner or group does, even root's: the
  // set-user-ID bit goes, and the set-group-ID bit of a file its group may
  // run.
  n->now.mode &= ~04000u;
  // 06755 becomes 0755, while 02644 keeps its bit because its group may not run it. A caller that
  // wants these bits kept must call set_mode() after this, not before.
  if ((n->now.mode & 02010) == 02010) n->now.mode &= ~02000u;
  changed(open_[file].ino);
  return true;
}

bool memory_disk::set_mode(handle file, unsigned mode, std::string* err) {
  if (fails("set_mode", err)) return false;
  inode* n = file_of(file, err);
  if (n == nullptr) return false;
  if (n->now.owner != this_user) {
    *err = not_permitted;
    return false;
  }
  n->now.mode = mode & 07777;
  // The access list's owner, mask (or group) and other entries follow.
  auto list = n->now.attributes.find(access_list_name());
  std::vector<access_entry> entries;
  // A list that does not parse is left as it is, and the mode is set all the same.
  if (lists_follow_modes() && list != n->now.attributes.end() &&
      parse_access_list(list->second, &entries)) {
    const bool masked = std::any_of(entries.begin(), entries.end(),
                                    [](const access_entry& e) { return e.tag == entry_tag::mask; });
    for (access_entry& e : entries) {
      if (e.tag == entry_tag::owner) e.bits = (mode >> 6) & 07;
      // With a mask, the group's own entry stays and the mask takes the group digit: mode 0600
      // makes the mask 0, which shuts out the named users without losing their entries.
      if (e.tag == (masked ? entry_tag::mask : entry_tag::group)) e.bits = (mode >> 3) & 07;
      if (e.tag == entry_tag::other) e.bits = mode & 07;
    }
    list->second = access_list_bytes(entries);
  }
  changed(open_[file].ino);
  return true;
}

bool memory_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  if (fails("rename", err)) return false;
  auto source = names_.find(from);
  if (source == names_.end()) {
    *err = no_such_file;
    return false;
  }
#ifdef _WIN32
  // ReplaceFileW replaces a file, and puts none where there is none; nor
  // one another program holds open, sharing nothing.
  if (entry_at(to) == nullptr && !directory_exists(to)) {
    *err = no_such_file;
    return false;
  }
  if (kept_open(from) || kept_open(to)) {
    *err = busy;
    return false;
  }
#endif
  const entry* target = entry_at(to);
  // A directory is not replaced, not even by another directory.
  if ((target != nullptr && target->what == kind::directory) ||
      (target == nullptr && directory_exists(to))) {
    *err = is_a_directory;
    return false;
  }
  if (!takes_names(directory_of(from), err) || !takes_names(directory_of(to), err)) return false;
  // Both names are asked about, since the target's present file loses its name as well.
  if (stays(from, err) || stays(to, err)) return false;
  // Two directories have two histories, stored apart, so a cut may leave the file under both names
  // or under neither until both are synced. Within one directory the change is found done or not
  // done.
  for (const std::string& dir : {directory_of(from), directory_of(to)}) before_name_change(dir);
  // Copied before the erase, which ends the iterator. The replaced file's inode stays in inodes_,
  // so handles open on it go on working.
  entry moved = source->second;
  names_.erase(source);
  names_[to] = moved;
  for (const std::string& dir : {directory_of(from), directory_of(to)}) after_name_change(dir);
  return true;
}

disk::named memory_disk::rename_to_new(const std::string& from, const std::string& to,
                                       std::string* err) {
  if (fails("rename_to_new", err)) return named::failed;
  // Asked before the source is looked for, so a taken target is reported even where `from` does
  // not exist.
  if (entry_at(to) != nullptr) return named::taken;
  auto source = names_.find(from);
  if (source == names_.end()) {
    *err = no_such_file;
    return named::failed;
  }
  // stays() is asked only of the source, as no file loses the target's name.
  if (!takes_names(directory_of(from), err) || !takes_names(directory_of(to), err) ||
      stays(from, err))
    return named::failed;
  for (const std::string& dir : {directory_of(from), directory_of(to)}) before_name_change(dir);
  entry moved = source->second;
  names_.erase(source);
  names_[to] = moved;
  for (const std::string& dir : {directory_of(from), directory_of(to)}) after_name_change(dir);
  return named::done;
}

bool memory_disk::remove(const std::string& path, std::string* err) {
  if (fails("remove", err)) return false;
  auto found = names_.find(path);
  if (found == names_.end()) {
    *err = no_such_file;
    return false;
  }
  if (found->second.what == kind::directory) {
    *err = is_a_directory;
    return false;
  }
  const std::string dir = directory_of(path);
  if (!takes_names(dir, err) || stays(path, err)) return false;
#ifdef _WIN32
  // Nor is a file another program holds open, sharing nothing, removed.
  if (kept_open(path)) {
    *err = busy;
    return false;
  }
#endif
  before_name_change(dir);
  // Only the name goes: other hard links and open handles still reach the inode. A link is removed
  // itself, not what it points to.
  names_.erase(found);
  after_name_change(dir);
  return true;
}

// A directory this user may not read cannot be opened to be flushed.
disk::flushed memory_disk::sync_directory(const std::string& dir, std::string* err) {
  if (fails("sync_directory", err)) return flushed::failed;
  if (!is_directory(dir, err)) return flushed::failed;
  const entry* e = entry_at(dir);
  if (e != nullptr && e->what == kind::directory) {
    const facts f = facts_of(*e);
    if ((bits_for(f.mode, f.owner, f.group) & 04) == 0) {
      *err = permission_denied;
      return flushed::unreadable;
    }
  }
  // Without a history the present names are all a cut can find. The files' contents are not stored
  // by this and need their own sync(); a failure above leaves the history as it was.
  name_history_.erase(dir);
  return flushed::done;
}

// Every directory's names stored, as syncfs() stores them.
bool memory_disk::sync_file_system(handle file, std::string* err) {
  if (fails("sync_file_system", err)) return false;
  // The handle only says which file system is meant, and must be open.
  if (file_of(file, err) == nullptr) return false;
#ifdef _WIN32
  // Windows flushes a volume only for an administrator.
  *err = not_supported;
  return false;
#else
  // Contents are not touched: steps of files not yet synced can still be lost.
  name_history_.clear();
  return true;
#endif
}

// What fails() notes in held_log_ at each operation; on Windows the answer is always no.
bool signals_held_back() {
#ifdef _WIN32
  return false;
#else
  return save_guard::holding();
#endif
}
