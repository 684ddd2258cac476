// libFuzzer target: the whole menu loop, driven by the input bytes, saving
// to a disk held in memory. The first bytes of the input set up that disk:
// what is at stage_1_1, and which of its operations fail and why; the rest
// is what the user types.
//
// For any input it checks that the loop returns, that output stays within a
// constant per byte of input (no prompt is printed again without reading),
// that the stage file always has the stage format with every value in its
// range, that the exit status is 1 exactly when a refusal, a failed save or
// the end of input in a dialogue was told on standard error (a temporary
// left behind by a save that succeeded is told too, with status 0), and,
// for every open and every save of the stage file:
//  - opening changes nothing on the disk, and a refused open is told in one
//    line with the reason the disk gave;
//  - the first step of a run, with nothing beside the stage, changes and
//    tells nothing;
//  - a save changes the disk only while it holds the lock (or where none
//    could be had, which is told as a note) and holds signals back, and
//    leaves nothing behind but the stage: a temporary or the copy of the
//    old stage stays only where removing it failed or it may hold the only
//    stage there is, and the message names it, or else the next run
//    removes it (counted); a replaced stage keeps its permission bits;
//  - after every step of a save the stage is the old one or the complete
//    new one, which is the old one and one addition, or a whole new stage;
//  - a power cut after every step of a save finds the stage, once the next
//    run has put back any copy of the old stage, as a cut before the save
//    would have, or the new one; a rewrite in place with no copy beside it
//    whose bytes no sync has yet stored may be found torn, and so may an
//    addition that
//    crosses a block, which are counted and printed when the fuzzer ends;
//    once a save is told done, a cut finds the new stage (unless an earlier
//    save left the stage not yet durable); once it is told not done, the
//    old one;
//  - a save in which a step failed (other than a close, which loses nothing
//    once the bytes are synced, or a step of the temporary that a rewrite
//    in place then stood in for) is told in one line, with the reason of
//    a step that failed, and that line says truly what became of
//    the stage: unchanged, replaced but not yet durable, possibly added to,
//    or saved with a temporary left behind.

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
#include "stage/stage_file.h"
#include "stage/temporary_names.h"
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

// What one save can make of the stage `old` (nothing when it was missing):
// a whole new stage ('r'), or the old one and one addition ('o', 'e'). An
// 'o' or 'e' that adds nothing still makes a missing file, empty.
bool is_one_save(const std::optional<std::string>& old, std::string_view now) {
  cursor whole{now};
  if (required_block(whole) && whole.rest.empty()) return true;
  std::string_view kept = old ? std::string_view(*old) : std::string_view();
  if (now.substr(0, kept.size()) != kept) return false;
  cursor added{now.substr(kept.size())};
  if (added.rest.empty()) return !old;
  return appended_piece(added) && added.rest.empty();
}

// The input begins with the set-up of the disk:
//   byte 0     what is at stage_1_1, see put_stage();
//   bytes 1-2  a failure of the disk, see plan_failure();
//   bytes 3-4  a second one (an append that fails and whose cut-back fails
//              too needs two);
// and the rest is the console input. Missing set-up bytes count as 0.
constexpr std::size_t setup_size = 5;

const std::string a_stage =
    "# orvane\n# stage 1-1\n\nspeed: 100\ntrack: in:1500\nobstacles: cubes, 20-30, 4\n";
const std::string a_bonus = "\nbonuses: all, 40-50, 1-1\n";

// Puts on `on` what byte `setup` asks for, and returns the path of the file
// that stage_1_1 stands for once links are followed. The low three bits:
//   0 nothing          1 a stage          2 a read-only stage
//   3 a directory      4 a FIFO           5 a link to a stage in levels/
//   6 a link to a missing file in levels/
//   7 a link into a missing directory, or (bit 3) a link to itself.
// For 0 to 6, bit 3 makes the directory of the stage take no new files. For
// a stage, bit 4 adds a bonuses line, bit 5 makes it empty instead, bit 6
// gives it mode 0600, and bit 7 another name (a hard link). Either of bits
// 3 and 7 makes 'r' rewrite an existing stage in place.
std::string put_stage(memory_disk& on, std::uint8_t setup) {
  std::string content = (setup & 0x20) != 0 ? "" : a_stage + ((setup & 0x10) != 0 ? a_bonus : "");
  unsigned mode = (setup & 0x40) != 0 ? 0600 : 0644;
  int links = (setup & 0x80) != 0 ? 2 : 1;
  bool no_new_names = (setup & 7) != 7 && (setup & 8) != 0;
  constexpr const char* name = "stage_1_1";
  on.put_directory("levels", no_new_names && (setup & 7) >= 5 ? 0555 : 0755);
  if (no_new_names && (setup & 7) < 5) on.put_directory(".", 0555);
  switch (setup & 7) {
    case 0: return name;
    case 1: on.put_file(name, content, mode, links); return name;
    case 2: on.put_file(name, content, 0444, links); return name;
    case 3: on.put_directory(name); return name;
    case 4: on.put_other(name); return name;
    case 5:
      on.put_link(name, "levels/current");
      on.put_file("levels/current", content, mode, links);
      return "levels/current";
    case 6: on.put_link(name, "levels/current"); return "levels/current";
    default:
      if ((setup & 8) != 0) {
        on.put_link(name, name);
        return name;
      }
      on.put_link(name, "gone/current");
      return "gone/current";
  }
}

// Every operation that can be made to fail; new ones go at the end, so that
// the seeds keep naming the ones they did.
const char* const operations[] = {
    "resolve",          "stat",     "check_writable",
    "check_can_create", "lock",     "create_temporary",
    "open_for_append",  "write",    "sync",
    "truncate",         "close",    "give_identity",
    "rename",           "remove",   "sync_directory",
    "check_readable",
    "open_existing",  // once open_for_rewrite, which it took the place of
    "overwrite",        "look",     "names_beside",
    "read_at",          "write_at", "give_copy_rights",
};
constexpr std::size_t operation_count = sizeof operations / sizeof operations[0];

const char* const reasons[] = {"No space left on device", "Input/output error",
                               "Disk quota exceeded", "Read-only file system"};

// Plans one failure. The low two bits of `how`: 0 none; 1 the operation
// called (`which` + 1)th from now, whatever it is; 2 or 3 a named one,
// operations[which % count], at its (which / count + 1)th call. The next two
// bits pick the reason.
void plan_failure(memory_disk& on, std::uint8_t how, std::uint8_t which) {
  const char* reason = reasons[(how >> 2) & 3];
  switch (how & 3) {
    case 0: break;
    case 1: on.fail_operation(which + 1, reason); break;
    default:
      on.fail(operations[which % operation_count], reason,
              static_cast<int>(which / operation_count) + 1);
  }
}

constexpr std::string_view cannot_open = "stage_1_1: cannot open: ";
constexpr std::string_view unchanged = "stage_1_1 was not saved and is unchanged: ";
constexpr std::string_view not_durable = "stage_1_1 was saved, but may not survive a power cut: ";
constexpr std::string_view damaged = "stage_1_1 was not saved, and may hold part of it: ";
constexpr std::string_view saved_leaving = "stage_1_1 was saved; the temporary ";
constexpr std::string_view cannot_create = "cannot create a file in '";
constexpr std::string_view input_ended = "Input ended before the dialogue was finished; stage_1_1";
constexpr std::string_view left_unchanged = " was left unchanged.\n";
constexpr std::string_view not_created = " was not created.\n";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What the save and the first step of a run tell that is no failure: a
// wait, a save that goes on without a lock, an old stage put back or a copy
// left alone. None of them makes the status 1.
constexpr std::string_view notes[] = {
    "stage_1_1: waiting for another program",
    "stage_1_1: saves of several programs may not take turns here: ",
    "stage_1_1: a save was cut short; the old stage was put back from ",
    "stage_1_1: left alone ",
};
constexpr std::string_view no_lock_note = notes[1];

// The lines of `told` but those that start with one of `skipped`.
template <std::size_t count>
std::string lines_but(std::string_view told, const std::string_view (&skipped)[count]) {
  std::string rest;
  while (!told.empty()) {
    std::string_view line = told.substr(0, told.find('\n') + 1);
    if (line.empty()) line = told;
    bool skip = false;
    for (std::string_view prefix : skipped) skip = skip || starts_with(line, prefix);
    if (!skip) rest += line;
    told.remove_prefix(line.size());
  }
  return rest;
}

// What was told on standard error as a failure: less the notes, and less
// the notes of temporaries left behind by saves that succeeded.
std::string told_as_failure(const std::string& told) {
  const std::string_view not_failures[] = {notes[0], notes[1], notes[2], notes[3], saved_leaving};
  return lines_but(told, not_failures);
}

// The copy of the old stage that a rewrite in place keeps beside it.
std::string copy_of(const std::string& stage) { return temporary_path(stage, "old"); }

// What is at a path, as one comparable string.
std::string describe(const memory_disk::node* n) {
  if (n == nullptr) return "missing";
  if (n->link) return "link to " + n->target;
  switch (n->what) {
    case disk::kind::directory: return "directory";
    case disk::kind::other: return "other";
    case disk::kind::missing: return "missing?";
    case disk::kind::regular: break;
  }
  return "file " + std::to_string(n->mode) + ": " + n->bytes;
}

// What is at `stage` on a disk found after a power cut, once the next run
// has finished what a save cut short left there.
std::string found_by_next_run(memory_disk after, const std::string& stage) {
  stage_file next(after);
  next.finish_cut_short_saves();
  return describe(after.at(stage));
}

// What the power cuts found, over every input run: printed when the
// fuzzer ends, since a torn stage where the save's own rules allow one is
// counted, not a fault.
struct cut_figures {
  unsigned long saves = 0;             // saves in which the power was cut
  unsigned long cuts = 0;              // cuts, one after every step of those saves
  unsigned long old_stage = 0;         // disks found after a cut with the stage as before the save,
  unsigned long new_stage = 0;         // or as the save made it,
  unsigned long torn_rewrite = 0;      // or torn by a rewrite in place not yet stored,
  unsigned long torn_addition = 0;     // or by an addition not yet stored, across a block's end,
  unsigned long torn_earlier = 0;      // or torn in a save begun over a stage not yet durable
  unsigned long not_yet_durable = 0;   // saves begun over a stage that a cut could still lose
  unsigned long untold_leftovers = 0;  // temporaries left untold, for the next run to remove
};
cut_figures figures;

// In fork mode the parent runs no input, and its jobs' output is not kept:
// the figures of a fork run come from running its corpus once (-runs=0).
void print_figures() {
  if (figures.saves == 0) return;
  std::printf(
      "power cuts: %lu saves, %lu cuts; disks found with the old stage %lu, the new one %lu, "
      "torn by a rewrite in place %lu, torn in an addition %lu; %lu saves begun over a stage not "
      "yet durable, torn in them %lu; temporaries left untold for the next run %lu\n",
      figures.saves, figures.cuts, figures.old_stage, figures.new_stage, figures.torn_rewrite,
      figures.torn_addition, figures.not_yet_durable, figures.torn_earlier,
      figures.untold_leftovers);
}

// A memory disk that checks the program's use of it. The stage file is
// opened and saved in groups of operations that each begin with a resolve
// made without the lock: first what a run finishes of saves cut short
// (resolve, names_beside, and the lock with what it does under it where
// anything is beside the stage), then an open (resolve, stat and the
// checks), then, if it succeeded and input did not end, a save (resolve,
// lock, a resolve under it, the steps, unlock). A group ends where the next
// begins, or with the session; what the program told on standard error in
// between belongs to it.
class watched_disk : public memory_disk {
 public:
  explicit watched_disk(const std::ostringstream& err) : err_(err) {}

  // The path of the file that stage_1_1 stands for, once links are followed.
  void watch_stage(std::string path) {
    stage_ = std::move(path);
    copy_ = copy_of(stage_);
  }
  std::optional<std::string> stage_content() const { return file(stage_); }
  // The stage as the next run leaves it: a copy that a failed put-back
  // kept beside a stage it left torn is put back first.
  std::optional<std::string> stage_after_next_run() const {
    memory_disk next_run = *this;
    stage_file next(next_run);
    next.finish_cut_short_saves();
    return next_run.file(stage_);
  }

  // Checks the last group and the end of the session. Input that ends in a
  // dialogue is told in one line that says the stage was left unchanged,
  // or was not created where there was none: the dialogue saved nothing,
  // so the stage is now as it was when the dialogue began.
  void finish(int status) {
    std::string told = err_.str().substr(told_before_);
    const std::string ended_note =
        std::string(input_ended) +
        std::string(at(stage_) == nullptr ? not_created : left_unchanged);
    bool ended_in_dialogue =
        told.size() >= ended_note.size() &&
        told.compare(told.size() - ended_note.size(), std::string::npos, ended_note) == 0;
    if (ended_in_dialogue) told.resize(told.size() - ended_note.size());
    settle(told);
    require(!stage_open_ || ended_in_dialogue,
            "input that ends between an open and its save is told so");
    require(!ended_in_dialogue || status == 1, "input that ends in a dialogue gives status 1");
    require(!locked(), "the lock is let go");
  }

  bool resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
               std::string* err) override {
    if (!locked() && !finish_goes_on_) begin_group();
    return watch("resolve", memory_disk::resolve(name, path, links, err), err, false);
  }
  bool look(const std::string& path, facts* found, std::string* err) override {
    bool ok = watch("look", memory_disk::look(path, found, err), err, false);
    // Not a place for a stage: an open refuses it, as if the look failed.
    if (ok && group_ == group::open && path == stage_ && !found->link) {
      if (found->what == kind::directory) failures_.push_back({"look", "Is a directory"});
      if (found->what == kind::other) failures_.push_back({"look", not_a_regular_file});
    }
    return ok;
  }
  bool names_beside(const std::string& path, const std::string& prefix,
                    std::vector<std::string>* names, std::string* err) override {
    bool ok =
        watch("names_beside", memory_disk::names_beside(path, prefix, names, err), err, false);
    finish_goes_on_ = group_ == group::finish && ok && !names->empty();
    return ok;
  }
  bool stat(const std::string& path, kind* what, std::string* err) override {
    if (is_menu_look()) return look(what, err);
    bool ok = watch("stat", memory_disk::stat(path, what, err), err, false);
    // Not a place for a stage: the program refuses it, as if stat failed.
    if (ok && *what == kind::directory) failures_.push_back({"stat", "Is a directory"});
    if (ok && *what == kind::other) failures_.push_back({"stat", not_a_regular_file});
    return ok;
  }
  bool check(const std::string& path, need what, std::string* err) override {
    static constexpr const char* names[] = {"check_writable", "check_readable", "check_can_create"};
    const char* operation = names[static_cast<int>(what)];
    bool ok = watch(operation, memory_disk::check(path, what, err), err, false);
    // A stage that can be read is rewritten in place where no new file can
    // be made: the refusal of one is then no failure.
    if (what == need::read && ok && !failures_.empty() &&
        failures_.back().operation == "check_can_create")
      failures_.pop_back();
    return ok;
  }
  bool lock(const std::string& path, const waiting_call& waiting, std::string* why) override {
    require(group_ == group::save || group_ == group::finish,
            "the lock is taken only to save, or to finish a save cut short");
    finish_goes_on_ = false;
    bool ok = memory_disk::lock(path, waiting, why);
    lock_refused_ = lock_refused_ || !ok;
    return watch("lock", ok, why, false);
  }
  void unlock() override {
    require(locked() || lock_refused_, "unlock follows a lock, or a lock that could not be had");
    memory_disk::unlock();
    cut_power();
  }
  bool create_temporary(const std::string& path, handle* file, std::string* temporary,
                        std::string* err) override {
    return watch("create_temporary", memory_disk::create_temporary(path, file, temporary, err), err,
                 true);
  }
  bool open_for_append(const std::string& path, const facts& expected, const waiting_call& waiting,
                       handle* file, std::uint64_t* size, std::string* err) override {
    bool ok = memory_disk::open_for_append(path, expected, waiting, file, size, err);
    if (ok && path == stage_) {
      appending_ = true;
      stage_handle_ = *file;
    }
    return watch("open_for_append", ok, err, false);
  }
  bool open_existing(const std::string& path, const facts& expected, access how,
                     const waiting_call& waiting, handle* file, std::string* err) override {
    bool ok = memory_disk::open_existing(path, expected, how, waiting, file, err);
    if (path == stage_ && how == access::rewrite && group_ == group::save) {
      rewriting_ = true;
      rewrite_failures_ = failures_.size();
      if (ok) stage_handle_ = *file;
    }
    return watch("open_existing", ok, err, false);
  }
  bool read_at(handle file, std::uint64_t offset, char* into, std::size_t size, std::size_t* got,
               std::string* err) override {
    return watch("read_at", memory_disk::read_at(file, offset, into, size, got, err), err, false);
  }
  bool write_at(handle file, std::uint64_t offset, std::string_view bytes,
                std::string* err) override {
    bool ok = memory_disk::write_at(file, offset, bytes, err);
    // Only the old stage is ever written back so, after a rewrite failed.
    if (ok && file == stage_handle_) unstored_ = putting_back_ = true;
    return watch("write_at", ok, err, true);
  }
  bool write(handle file, std::string_view text, std::string* err) override {
    const std::size_t before = stage_content().value_or("").size();
    bool ok = memory_disk::write(file, text, err);
    bool to_stage = ok && file == stage_handle_;
    unstored_ = unstored_ || to_stage;
    crosses_block_ = crosses_block_ ||
                     (to_stage && (before / block_size + 1) * block_size < before + text.size());
    return watch("write", ok, err, true);
  }
  bool overwrite(handle file, std::string_view bytes, translation how, std::string* err) override {
    bool ok = memory_disk::overwrite(file, bytes, how, err);
    unstored_ = unstored_ || (ok && file == stage_handle_);
    return watch("overwrite", ok, err, true);
  }
  bool sync(handle file, std::string* err) override {
    bool ok = memory_disk::sync(file, err);
    if (ok && file == stage_handle_) unstored_ = false;
    return watch("sync", ok, err, false);
  }
  bool truncate(handle file, std::uint64_t size, std::string* err) override {
    bool ok = memory_disk::truncate(file, size, err);
    unstored_ = unstored_ || (ok && file == stage_handle_);
    return watch("truncate", ok, err, true);
  }
  bool close(handle file, std::string* err) override {
    if (file == stage_handle_) stage_handle_ = no_handle;
    return watch("close", memory_disk::close(file, err), err, false);
  }
  bool give_identity(const std::string& path, const facts& stage, handle file,
                     std::string* err) override {
    return watch("give_identity", memory_disk::give_identity(path, stage, file, err), err, true);
  }
  bool give_copy_rights(const facts& stage, handle file, std::string* err) override {
    return watch("give_copy_rights", memory_disk::give_copy_rights(stage, file, err), err, true);
  }
  bool rename(const std::string& from, const std::string& to, std::string* err) override {
    bool ok = memory_disk::rename(from, to, err);
    return watch("rename", ok, err, true);
  }
  bool remove(const std::string& path, std::string* err) override {
    bool ok = memory_disk::remove(path, err);
    copy_removed_ = ok && path == copy_;
    return watch("remove", ok, err, true);
  }
  bool sync_directory(const std::string& dir, std::string* err) override {
    bool ok = memory_disk::sync_directory(dir, err);
    // A copy whose removal no flush of its directory stored may come back
    // after a power cut, and the next run then put it back over later
    // saves: the one case where a cut may undo a save told done, until a
    // flush of that directory succeeds.
    if (!ok && copy_removed_) copy_may_come_back_ = true;
    if (ok) copy_may_come_back_ = false;
    copy_removed_ = false;
    return watch("sync_directory", ok, err, false);
  }

 private:
  enum class group { none, finish, open, save };
  struct failure {
    std::string operation, reason;
  };
  static constexpr handle no_handle = -1;

  std::map<std::string, std::string> everything_but_the_stage() const {
    std::map<std::string, std::string> all;
    for (const std::string& path : paths())
      if (path != stage_) all[path] = describe(at(path));
    return all;
  }
  bool failed(std::string_view operation) const {
    for (const failure& f : failures_)
      if (f.operation == operation) return true;
    return false;
  }
  // The stage as each disk that a power cut now may leave has it, once the
  // next run has finished what the save left.
  std::set<std::string> stage_after_cut() const {
    std::set<std::string> found;
    for (const memory_disk& after : after_power_cut())
      found.insert(found_by_next_run(after, stage_));
    return found;
  }

  // The menu looks at the stage before each dialogue, outside the groups:
  // an open's stat comes right after its resolve succeeded, a save's under
  // the lock.
  bool is_menu_look() const {
    return !locked() && !(group_ == group::open && last_operation_ == "resolve" && last_ok_);
  }
  // Answered as the real disk would, following links, and without the
  // planned failures, which are the dialogues' own.
  bool look(kind* what, std::string* err) const {
    const node* n = at(stage_);
    if (n != nullptr && n->link) {
      *err = "Too many levels of symbolic links";
      return false;
    }
    *what = n == nullptr ? kind::missing : n->what;
    return true;
  }

  // Notes a failure; after a step that changes the disk, checks that it
  // was made under the lock, with signals held back, and that the stage is
  // the old or the new one; then cuts the power.
  bool watch(const char* operation, bool ok, const std::string* err, bool changes) {
    last_operation_ = operation;
    last_ok_ = ok;
    if (!ok) failures_.push_back({operation, *err});
    if (changes) watch_change(operation);
    cut_power();
    return ok;
  }

  void watch_change(const char* operation) {
    require(locked() || lock_refused_,
            "the disk is changed only under the lock, or where none could be had", operation);
    require(signals_held_back(), "the disk is changed only while signals are held back", operation);
    std::string now = describe(at(stage_));
    // Writing the old stage back from its copy passes through forms of its
    // own until the cut that ends it; the end of the save is checked.
    if (now == old_ || putting_back_) return;
    if (!new_) {
      new_ = now;
      new_content_ = stage_content();
      require(new_content_.has_value(), "a save never takes the stage away", now);
      require(is_one_save(old_content_, *new_content_),
              "the stage is the old one or the complete new one", now);
    }
    require(now == *new_, "the stage takes at most one new form in a save", now);
  }

  // Within a save: a power cut now finds the stage, once the next run has
  // finished what the save left, as a cut before the save would have, or
  // as the save makes it; torn only where the stage's own bytes are out and
  // not yet stored, and no copy of the old stage stands by.
  void cut_power() {
    if (group_ != group::save) return;
    ++figures.cuts;
    for (const memory_disk& after : after_power_cut()) {
      std::string found = found_by_next_run(after, stage_);
      if (old_after_cut_.count(found) != 0) {
        ++figures.old_stage;
      } else if (new_ && found == *new_) {
        ++figures.new_stage;
      } else if (!began_durable_) {
        ++figures.torn_earlier;
      } else {
        require(unstored_, "a power cut finds the stage old or new", found);
        require(rewriting_ || crosses_block_,
                "an addition is found torn only where it crosses the end of a block", found);
        require(!rewriting_ || at(copy_) == nullptr,
                "a rewrite in place with a copy beside it is found old or new", found);
        ++(rewriting_ ? figures.torn_rewrite : figures.torn_addition);
      }
    }
  }

  void begin_group() {
    std::string all = err_.str();
    settle(std::string_view(all).substr(told_before_));
    told_before_ = all.size();
    if (group_ == group::none)
      group_ = group::finish;
    else
      group_ = stage_open_ ? group::save : group::open;
    before_ = everything_but_the_stage();
    old_ = describe(at(stage_));
    old_content_ = stage_content();
    new_.reset();
    new_content_.reset();
    failures_.clear();
    appending_ = rewriting_ = unstored_ = crosses_block_ = putting_back_ = lock_refused_ = false;
    stage_handle_ = no_handle;
    rewrite_failures_ = 0;
    if (group_ == group::save) {
      old_after_cut_ = stage_after_cut();
      began_durable_ = old_after_cut_ == std::set<std::string>{old_};
      ++figures.saves;
      if (!began_durable_) ++figures.not_yet_durable;
    }
  }

  // Checks the group that just ended, given what was told on standard
  // error since it began.
  void settle(std::string_view told) {
    std::optional<std::string> content = stage_after_next_run();
    if (content)
      require(is_stage(*content, false), "the stage file has the stage format", *content);
    switch (group_) {
      case group::none: require(told.empty(), "nothing is told before the first open", told); break;
      case group::finish: settle_finish(told); break;
      case group::open: settle_open(told); break;
      case group::save: settle_save(told); break;
    }
  }

  // A run begins with nothing beside the stage here: it changes nothing,
  // and tells nothing.
  void settle_finish(std::string_view told) {
    require(!locked(), "the first step of a run lets go of the lock");
    require(describe(at(stage_)) == old_ && everything_but_the_stage() == before_,
            "with nothing beside the stage, the first step of a run changes nothing");
    require(told.empty(), "with nothing beside the stage, the first step of a run tells nothing",
            told);
  }

  // The reason a failure is told with.
  std::string told_reason(const failure& f) const {
    if (f.operation != "check_can_create" && f.operation != "create_temporary") return f.reason;
    return std::string(cannot_create) + directory_of(stage_) + "': " + f.reason;
  }

  void settle_open(std::string_view told) {
    require(describe(at(stage_)) == old_ && everything_but_the_stage() == before_,
            "opening changes nothing");
    // The first failure refuses the open; a failing look may be one whose
    // checks the save makes again, and is passed over.
    stage_open_ = told.empty();
    bool known = false;
    for (const failure& f : failures_) {
      require(!stage_open_ || f.operation == "look", "an open in which a step failed is refused",
              f.operation);
      known = known || told == std::string(cannot_open) + told_reason(f) + "\n";
      if (f.operation != "look") break;
    }
    require(stage_open_ || known, "a refused open is told in one line, with the reason", told);
  }

  void settle_save(std::string_view all_told) {
    stage_open_ = false;
    require(!locked(), "a save lets go of the lock");
    // A lock that could not be had is told as a note; the save goes on.
    for (const failure& f : failures_)
      if (f.operation == "lock")
        require(all_told.find(std::string(no_lock_note) + f.reason + "\n") != std::string::npos,
                "a save without a lock says why", all_told);
    const std::string told = lines_but(all_told, notes);
    std::string now = describe(at(stage_));
    // Where a failed put-back of this save kept the copy beside the stage,
    // it is judged as the next run leaves it, which puts the copy back.
    std::string judged = now;
    if (!copy_.empty() && at(copy_) != nullptr && before_.count(copy_) == 0) {
      memory_disk next_run = *this;
      stage_file next(next_run);
      next.finish_cut_short_saves();
      judged = describe(next_run.at(stage_));
    }
    require(judged == old_ || (new_ && judged == *new_), "after a save the stage is old or new",
            judged);
    require(!old_content_ || mode_of(now) == mode_of(old_),
            "a save keeps the stage's permission bits", now);
    std::map<std::string, std::string> after = everything_but_the_stage();
    for (const auto& entry : before_) {
      auto found = after.find(entry.first);
      require(found != after.end() && found->second == entry.second,
              "a save leaves everything else alone", entry.first);
    }
    // A temporary or the copy stays behind only where removing it failed,
    // or where it may hold the only stage there is, and the message names
    // it.
    for (const auto& entry : after) {
      if (before_.count(entry.first) != 0) continue;
      require(failed("remove") || starts_with(told, damaged), "a save leaves nothing behind",
              entry.first);
      if (told.find(entry.first) != std::string::npos) continue;
      // A temporary whose removal failed after a copy could not be made
      // goes untold; the next run removes it. Counted, not a fault here.
      memory_disk next_run = *this;
      stage_file next(next_run);
      next.finish_cut_short_saves();
      require(next_run.at(entry.first) == nullptr,
              "what a save leaves behind is named, or removed by the next run",
              entry.first + ": " + told + log_text());
      ++figures.untold_leftovers;
    }
    settle_told(told, now);
  }

  // What was told of the save, against what became of the stage and what
  // a power cut now finds.
  void settle_told(std::string_view told, const std::string& now) {
    const std::set<std::string> after_cut = stage_after_cut();
    auto cut_finds_only = [&](const std::set<std::string>& allowed, const char* what) {
      for (const std::string& found : after_cut)
        require(allowed.count(found) != 0, what,
                found + "\n" + std::string(told) + log_text() + failures_text());
    };
    // A cut finds the new stage once the save is told done, unless it began
    // over one that a cut could still lose.
    std::set<std::string> done{now};
    if (!began_durable_) done.insert(old_after_cut_.begin(), old_after_cut_.end());
    std::set<std::string> old_or_new = old_after_cut_;
    old_or_new.insert(now);

    if (starts_with(told, saved_leaving)) {
      require(told.find('\n') == told.size() - 1,
              "a save that left a temporary is told in one line", told);
      require(failed("remove") && now == new_.value_or(old_),
              "a save told as done, leaving a temporary, put the new stage in place", told);
      cut_finds_only(done, "a power cut after a save told as done finds the new stage");
      return;
    }
    // Failures that the save goes on from are no failure of it: a close
    // (nothing is lost once the bytes are synced), a lock (the save goes on
    // without one), and the steps of a temporary that a rewrite in place
    // then stood in for.
    std::vector<const failure*> counted;
    for (std::size_t i = 0; i < failures_.size(); ++i) {
      const failure& f = failures_[i];
      bool stood_in_for =
          rewriting_ && i < rewrite_failures_ &&
          (f.operation == "create_temporary" || f.operation == "give_identity" ||
           f.operation == "rename" || f.operation == "look" || f.operation == "remove");
      if (f.operation != "close" && f.operation != "lock" && !stood_in_for) counted.push_back(&f);
    }
    if (told.empty()) {
      if (!copy_may_come_back_)
        cut_finds_only(done, "a power cut after a save told as done finds the new stage");
      return;
    }
    // A copy that an earlier save left beside the stage, and that could not
    // be removed, stops every save until it goes: the next run would put it
    // back over them.
    const std::string in_the_way =
        std::string(unchanged) +
        "a copy of the old stage from an earlier save cut short is still "
        "beside it: ";
    if (starts_with(told, in_the_way)) {
      const std::string copy(told.substr(in_the_way.size(), told.size() - in_the_way.size() - 1));
      require(before_.count(copy) != 0, "only a copy that was there stops a save", told);
      require(now == old_, "a save stopped by a copy left the stage as it was", now);
      return;
    }
    require(!counted.empty(), "a save in which nothing failed tells nothing", told);
    require(told.find('\n') == told.size() - 1, "a failed save is told in one line", told);
    std::string_view reason;
    for (std::string_view kind : {unchanged, not_durable, damaged})
      if (starts_with(told, kind)) reason = told.substr(kind.size());
    bool known = false;
    // The copy's own temporary is told with the bare reason.
    for (const failure* f : counted)
      known = known || starts_with(reason, told_reason(*f)) || starts_with(reason, f->reason);
    known = known || starts_with(reason, "the copy " + copy_ + " of the old stage");
    require(known, "the line gives the reason of a step that failed",
            std::string(told) + log_text() + failures_text());
    if (starts_with(told, unchanged)) {
      require(now == old_, "a save told as not done left the stage as it was", now);
      cut_finds_only(old_after_cut_,
                     "a power cut after a save told as not done finds the old stage");
    } else if (starts_with(told, not_durable)) {
      // A new stage like the old one changes nothing that shows.
      require(failed("sync_directory") && now == new_.value_or(old_),
              "a save told as not durable put the new stage in place", now);
      cut_finds_only(old_or_new, "a power cut after a save told as not durable finds old or new");
    } else {
      require(counted.size() >= 2,
              "a save told as damaged failed to change the stage, then to put it back", told);
      if (at(copy_) != nullptr)
        cut_finds_only(old_or_new, "a power cut after a save that kept a copy finds old or new");
    }
  }

  // The failures of the group, for a message.
  std::string failures_text() const {
    std::string text = "\nfailed:";
    for (const failure& f : failures_) text += " " + f.operation + " (" + f.reason + ")";
    return text;
  }

  // The operations of the session so far, for a message.
  std::string log_text() const {
    std::string text;
    for (const std::string& operation : log()) text += operation + " ";
    return text;
  }

  // The kind and mode part of a description.
  static std::string mode_of(const std::string& description) {
    return description.substr(0, description.find(':'));
  }

  std::string stage_;
  const std::ostringstream& err_;
  std::size_t told_before_ = 0;
  group group_ = group::none;
  bool stage_open_ = false;          // the last open succeeded, and its save is to come
  std::string_view last_operation_;  // the last operation watched, and
  bool last_ok_ = false;             // whether it succeeded

  // Of the group that runs.
  std::map<std::string, std::string> before_;
  std::string old_;
  std::optional<std::string> old_content_;
  std::set<std::string> old_after_cut_;  // the stage as a cut before the save finds it
  std::optional<std::string> new_;
  std::optional<std::string> new_content_;
  std::vector<failure> failures_;
  std::size_t rewrite_failures_ = 0;  // failures before the stage was opened to be rewritten
  std::string copy_;                  // where a rewrite in place keeps the old stage
  handle stage_handle_ = no_handle;   // the stage, open to be added to or rewritten
  bool finish_goes_on_ = false;       // the first step of the run found names beside the stage
  bool lock_refused_ = false;         // the lock could not be had: the save goes on without it
  bool putting_back_ = false;         // the old stage is being written back from its copy
  bool appending_ = false;            // the stage is open to be added to
  bool rewriting_ = false;            // the stage is being rewritten in place
  bool unstored_ = false;       // the stage's own bytes changed since its last sync that succeeded
  bool crosses_block_ = false;  // an addition to the stage crosses the end of a block
  bool began_durable_ = true;   // a cut before the save finds the stage as it was
  bool copy_removed_ = false;   // the last step removed the copy of an old stage
  bool copy_may_come_back_ = false;  // and no flush of its directory stored that since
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
  watched_disk on(err);
  on.watch_stage(put_stage(on, setup[0]));
  plan_failure(on, setup[1], setup[2]);
  plan_failure(on, setup[3], setup[4]);
  console io{in, out, err};
  int status = main_menu(io, on);

  const std::string printed = out.str();
  require(status == 0 || status == 1, "exit status is 0 or 1");
  require(printed.size() <= output_per_byte * (size + 1), "output bounded by the input");
  require(told_as_failure(err.str()).empty() == (status == 0),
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
