// How the stage is saved
// ======================
//
// This is the save's one description. The README, the manual page,
// docs/stage-file.md, the in-memory disk and the tests keep only their own
// part of it, and point here.
//
// What it promises
// ----------------
// 1. Old or new. After any kill, signal or power cut, and once anyone who
//    may read and write the stage has run the program again, the stage is
//    the old one or the new one. The one exception is an addition on a
//    file system that keeps no records (see "The record"), where a power
//    cut before the addition is stored may keep a part of it.
// 2. A save told done is never undone: nothing is put back over a stage
//    that is not what the save being undone could have left.
// 3. Nothing someone who may not write the stage puts beside it can make a
//    save fail, lose it, make it go on without taking turns, or get
//    itself opened, read, written or put into the stage. At most, one who
//    may read the stage can delay a save by holding a read lock on it; the
//    save then says what it waits for, and Ctrl-C ends the wait.
// 4. Nothing a save makes gives anyone more than the stage gives them.
// 5. No file ever has a name of the save's with other than its final
//    rights (see "A kill between two calls" for the one window there is).
// 6. Nothing is rewritten in place or put back without taking turns.
// 7. Signals wait: every signal that can be caught, but a fault of the
//    program's own, waits from a save's first change of the disk to its
//    end, and is then taken with its usual note (save_guard.h).
//
// What may be on and beside the stage
// -----------------------------------
// The lock. No file: saves take turns on a write lock of the stage's own
//   file (stage_lock.h). Only a program that may write the stage can take
//   it, the system drops it whenever the program ends, and nothing
//   planted beside the stage can stand in for it. A missing stage has
//   nothing to lock: it is made under its name in one step that fails
//   where the name is taken, and the save then starts again on the stage
//   that took it.
// The record, "user.stage_creator": an extended attribute of the stage
//   (save_record.h). The system lets exactly those who may write the stage
//   set it, and those who may read it read it, so it shows no one more
//   than the stage does, and no one but a writer can plant one. A save sets
//   it, and stores it, before it changes a byte of the stage in place; it
//   removes it once the change is stored. It names the saver and the time,
//   gives the old and the new lengths, and holds what is needed to tell
//   and to undo the change: an addition's bytes; a rewrite's new stage and
//   either the old stage itself (up to largest_kept_in_record bytes) or the
//   name, device, inode and hash of a copy beside the stage. A file system
//   that keeps no user attributes (some network and removable ones) has no
//   records: an addition there goes on without one, and a rewrite in place
//   is refused, before the first question where it can be foreseen.
// A new stage, ".stage_1_1.new-X" (X six letters and digits): made with no
//   name (O_TMPFILE), given the stage's owner, group, permissions, access
//   lists and attributes, written and stored, then named and at once
//   renamed over the stage. Where no file can be made without a name, it is
//   made under its name, readable by its maker alone until it is complete.
// A copy of the old stage, ".stage_1_1.old-X": made only for a rewrite in
//   place of a stage too large for its record (old_stage.h), with no name,
//   the stage's group, read rights and access list, written, stored, then
//   named, the name stored, and then named by the record.
// Leftovers of earlier versions, which kept a lock file ".stage_1_1.lock",
//   a copy ".stage_1_1.old" with no record, and temporaries ".stage_1_1.X".
//   This version never opens such a copy: it cannot tell who made it. It
//   names it once a run, with its owner and time, and says what to do with
//   it; it never stops a save. The lock file is still taken where it is
//   there, and made for a rewrite in place, so that saves of those versions
//   and of this one take turns (stage_lock.h); a run that finds it with no
//   holder removes it. Their temporaries are theirs to
//   remove.
// Nothing else. A run lists the stage's directory once, at its start, up to
//   listing_bound names, to clear what saves cut short left.
//
// The ways of saving
// ------------------
// Every save first reaches the stage: it opens the name (its last link not
// followed: a link is followed only as resolve() allows, then the file it
// leads to is opened), takes its turn (waiting, with Ctrl-C free to end the
// wait), and looks at the stage once more, through what it opened. A save
// that writes into the stage opens it to write and takes the stage's lock;
// a replace, which writes nothing into it, opens it only to read and takes
// a read lock, which it shares with other replaces: it waits for the saves
// that write into the stage, and breaks no other program's read lease on
// it. The name must still lead to the file it opened, or someone replaced
// the stage while the save waited: the save lets go and starts again, a few
// times at most (a replace looks just before its rename instead, and
// starts again only where the file it opened has no name left, another
// replace having put its stage in its place before its look). Nothing
// the dialogue's first look found is trusted from here on. choose_way()
// then picks one way from that look:
//
// New file: there is no stage ('r', or 'o' and 'e' with nothing to add to).
//   1. Signals wait. 2. An unnamed file in the directory, with the
//      permissions any new file gets. 3. The stage's bytes written, stored.
//   4. Named "stage_1_1" (linkat), which fails where the name has been
//      taken meanwhile: the file goes with its descriptor, and the save
//      starts again on the stage that took it. 5. The directory stored.
//   After 4 the new stage is in place; after 5 it survives a power cut.
//
// Replace ('r' where a new file can stand in for the stage: the stage has
//   one name, and the program may give a file its owner and group).
//   1. Signals wait. 2. An unnamed file with the stage's permissions.
//   3. The bytes written; the stage's owner, group, permissions, access
//   lists and attributes given; all of it stored. 4. Named
//   ".stage_1_1.new-X". 5. The name looked at: where another replace's
//   stage took it meanwhile, this one comes after it, and says it replaced
//   it. 6. Renamed over the stage. 7. The directory stored. Until 6 the
//   stage is the old one, after it the new one, and after 7 a power cut
//   keeps it. Where 3 cannot give all the stage is, or 6 is refused while
//   the old stage is still in place (a file mounted over the stage), the
//   new file goes and the save rewrites in place instead, having opened the
//   stage to write too and taken its lock.
//
// Rewrite in place ('r' on a stage that has other names, another user's,
//   or one a rename cannot replace): every name keeps the file, and its
//   owner, group and access lists stay as they are. Under the earlier
//   versions' lock too.
//   1. Signals wait. 2. The old stage read into the record, or copied into
//   a copy beside the stage (a directory that takes no new file has none:
//   a stage too large for its record is then refused, unchanged).
//   3. The record set on the stage and stored: from here on, the next run
//   can tell what this save did and undo it. 4. The new bytes written over
//   the old, the length cut, stored. 5. The record removed, and that stored:
//   only now is the save told done. 6. The copy removed.
//   A failure at 4 puts the old stage back from the record (or the copy)
//   and reads it back; where that fails too, the record stays, and the
//   next run puts it back.
//
// Addition ('o', 'e'): the stage's old bytes are never touched.
//   1. The record set: the addition and the old length (none where the
//   file system keeps none, or on a stage that takes only additions, which
//   cannot be cut back and takes no record). 2. Signals wait.
//   3. The addition written in one call at the end, and stored. 4. The
//   record removed. A failure at 3 cuts the stage back to its old length.
//   The record is not stored before 3 nor its removal after 4: a file
//   system that journals its metadata (ext4, xfs, btrfs) stores it no later
//   than it stores any part of the addition, and a record left after 4
//   finds the whole addition in place, which the next run keeps. That saves
//   two flushes of every addition; POSIX alone promises neither order.
//
// A rewrite in place or an addition after a replace in the same run whose
//   flush of the directory failed ("may not survive a power cut") flushes
//   the directory again before it is told done: a power cut that lost the
//   stage's name would lose what it wrote into the file that name leads to.
//
// Refused, before the first question where the first look shows it and
//   otherwise at the save, unchanged: a directory, FIFO or device; a stage
//   that may not be changed (immutable), or only added to ('r'); one with
//   other names in a directory others may write (anyone could have linked
//   their own file there); a link that is not to be followed; a rewrite in
//   place where no record can be kept.
//
// A kill between two calls
// ------------------------
// The stage is then the old one or the new one, and what is beside it is:
// nothing (an unnamed file goes with the program); the record, and perhaps
// a copy; or, killed between steps 4 and 6 of a replace, a complete new
// stage under its temporary name, with the stage's own rights. A file
// system gives no call that names a new file over another one, so that
// one call's window remains; the next run removes the file. Where no file
// can be made without a name, a kill can also leave a new stage's file
// that only its maker may read, or, in the instant before its rename, one
// with the stage's rights.
//
// What the next run does (finish_cut_short_saves(), before the menu)
// -------------------------------------------------------------------
// 1. It opens the stage to read and write (a run that may not is no
//    writer, and leaves all to the next one that is) and takes its lock
//    without waiting: a program that holds it is saving, and its record is
//    its own.
// 2. With a record on the stage, it judges the stage against it (judge():
//    old, new, torn between the two, or changed since by something else):
//    - old or new: the record goes (the stage stored first);
//    - torn: the old stage is put back, stored and read back, and only
//      then does the record go. A put-back reads no more than the lengths
//      the record gives, and Ctrl-C may end it: the record stays, and the
//      next run does it again;
//    - changed since: a later change is never undone; the record goes.
//    A record that names a copy is used only with that copy, the one file
//    its name, inode and hash give (its device may change from one boot to
//    the next, and is not held against it); one this program may not open
//    is removed, being of no use to anyone, and one whose reads fail stays,
//    with its record, for the next run.
// 3. Under the lock, it removes what saves cut short left beside the stage
//    (new stages and copies no record names); and an earlier version's lock
//    file whose lock no one holds. In a sticky directory only the maker of
//    a file (or the directory's owner) may remove it: what stays is named,
//    once, with its owner, and the user is told what to do.
// A save that finds a record on the stage under its lock does 2 first.
//
// What the user is told
// ---------------------
// | where it failed or what was found     | standard error, after "stage_1_1"      |
// |---------------------------------------|----------------------------------------|
// | the first look: refused               | ": cannot open: " and the reason       |
// | before the stage changed              | " was not saved and is unchanged: "    |
// | stored, the directory's flush failed  | " was saved, but may not survive a     |
// |                                       |   power cut: "                         |
// | the change failed, putting back too   | " was not saved, and may hold part of  |
// |                                       |   it: " (the record stays)             |
// | saved, a leftover could not go        | " was saved; " and what stays          |
// | a wait of a second                    | ": waiting for ..." with the holder    |
// | an earlier version's lock file held   | ": .stage_1_1.lock was held longer     |
// |   past its tries (about 5 s)          |   than any save takes; ..."            |
// | 'r' over another program's change     | " had been changed by another program  |
// |                                       |   since this dialogue began; ..."      |
// | the next run: torn, put back          | ": a save by U on D at T was cut       |
// |                                       |   short; ..." (see finish_record())    |
// | the next run: a leftover that stays   | ": left ..." with its owner            |
// A signal's own notes are app/interruption.cpp's.
//
// Where Windows differs
// ---------------------
// There is no unnamed file and no directory to flush: a new stage is made
// under its temporary name, its maker's alone, written, given the stage's
// attributes and access list, flushed and closed, and put in place with
// ReplaceFileW (MoveFileExW, written through, where there is no stage),
// which keeps the old stage's attributes, access lists and streams (Wine's
// keeps none: hence the copy before). ReplaceFileW cannot be written
// through: the flush of the new file before it is what makes the replace
// safe from a power cut, which finds the old stage or the new one, whole;
// the new name reaches the disk with the volume's next commit of its
// journal. A program that holds the stage open without sharing its removal
// keeps ReplaceFileW from it: the replace waits for it a few seconds,
// saying so after a second, and then rewrites in place. The lock is
// LockFileEx on a byte far beyond the end of the stage, which blocks no
// reader; a replace takes it for itself too, as two ReplaceFileW calls at
// once get in each other's way. Each replace puts another file in the
// stage's place, so a save that waits for one would have to find and lock
// the new file before that program's next save does, and a copy that
// saves dialogue after dialogue would take every turn. So a save that
// waits marks it, with a read lock on the byte beside the lock's, and one
// that finds the stage replaced when its turn comes keeps that file
// marked until it has its turn on the new one; a save that ends while
// such marks are on its stage lets go of the lock and waits, a second at
// the most, until each of those saves has its turn, and only then closes
// the stage. The record is an alternate data stream of the stage where
// the volume has them (NTFS), and otherwise there is none. There are no
// user ids: the stage's owner never keeps a new file from standing in for
// it.
// Links are not followed.

#include "stage/stage_file.h"

#include <ctime>
#include <memory>

#include "stage/old_stage.h"
#include "stage/save_guard.h"
#include "stage/stage_lock.h"
#include "stage/temporary_names.h"

namespace {

constexpr const char* is_a_directory = "Is a directory";
constexpr const char* link_loop = "Too many levels of symbolic links";

// Between a reason and a note that follows it.
constexpr const char* note_separator = "; ";
// A save's record that stays on the stage once the save is done, and why.
constexpr const char* record_stays = "its record could not be removed from the stage: ";

// How often the name may lead elsewhere while the save waits for the lock
// before the save gives up. Each time, another program put a file in the
// stage's place, as every replace by another copy of this one does: a
// save that waits behind a few such copies may find it moved many times.
constexpr int reach_tries = 100;
// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;
// Whether replaces share their turn. A rename puts one whole file in the
// stage's place in one step, whichever comes last; Windows' ReplaceFileW
// moves the old stage away first, and two at once get in each other's way:
// there a replace takes the stage's lock for itself, as Windows lets a
// program do through a file it opened only to read.
#ifdef _WIN32
constexpr bool replaces_share_turns = false;
#else
constexpr bool replaces_share_turns = true;
#endif
// Between two tries of a stage another program holds (a lease), and the
// tries before the wait is told: about a second.
constexpr std::chrono::milliseconds busy_retry{10};
constexpr int busy_quiet_tries = 100;
// The tries a replace gives a program that holds the stage open so that it
// cannot be replaced (a sharing mode on Windows) before the stage is
// rewritten in place instead: about three seconds.
constexpr int kept_open_tries = 300;
// The tries a save that ends gives the saves that waited for its turn to
// take theirs, where the system shows them: about a second, far longer
// than one takes to find the stage and lock it.
constexpr int waiting_saves_tries = 100;
// The most names a run reads of the stage's directory at its start.
constexpr std::size_t listing_bound = 4096;

// Why a stage is refused.
constexpr const char* protected_link =
    "a symbolic link owned by someone else, in a directory others may write, which is not "
    "followed: Permission denied";
constexpr const char* shared_other_names =
    "the stage has other hard links, in a directory others may write";
constexpr const char* append_only_stage = "the stage takes only additions (append-only)";
constexpr const char* immutable_stage = "the stage may not be changed (immutable)";
#ifdef _WIN32
constexpr const char* no_records =
    "this file system keeps no records of saves (alternate data streams), which a rewrite in "
    "place needs";
// Links are followed on POSIX systems only.
constexpr const char* link_not_followed = "a symbolic link, which is not followed on Windows";
#else
constexpr const char* no_records =
    "this file system keeps no records of saves (user extended attributes), which a rewrite "
    "in place needs";
#endif
constexpr const char* kept_open_by_another =
    "another program kept it open without letting it be replaced";
constexpr const char* too_large_without_copy =
    "the old stage is too large for its record, and its directory takes no new file for a copy";
constexpr const char* stage_replaced = "another file took the stage's name during the save";
constexpr const char* moved_while_waiting = "the stage's name led elsewhere while the save waited";
constexpr const char* record_in_the_way = "a record of another save is still on the stage";

// What a save tells on the way, after the stage's name.
constexpr const char* waiting_for_save = ": waiting for another program's save to end";
constexpr const char* waiting_for_holder = ": waiting for another program to let go of it";
constexpr const char* waiting_for_earlier = ": waiting for an earlier version's save to end";
constexpr const char* rewritten_for_holder =
    ": another program kept it open without letting it be replaced, so it was rewritten in "
    "place, and that program may have read it half written";
constexpr const char* changed_by_another =
    " had been changed by another program since this dialogue began; that change was replaced";

// What the next run tells of a save cut short, after the stage's name and
// by_whom_when().
constexpr const char* was_put_back =
    " was cut short; the stage was put back as it was before that save, whose changes are "
    "lost and must be made again";
constexpr const char* was_cut_back =
    " was cut short; what it had added was taken off again, and must be added again";
constexpr const char* was_kept =
    " was cut short after it had written the stage, which keeps its changes";
constexpr const char* was_not_begun =
    " was cut short before it changed the stage; its changes must be made again";
constexpr const char* was_changed_since =
    " was cut short, and the stage has been changed since; it was left as it is: check it";
constexpr const char* copy_unusable = " was cut short, and the copy of the old stage it kept, ";
constexpr const char* copy_unusable_end = ", cannot be used; the stage may be torn: check it";
constexpr const char* put_back_failed =
    " was cut short, and putting the old stage back failed; the next run tries again: ";
constexpr const char* unreadable_record =
    ": a record of a save that this program cannot read was on the stage, and was removed: ";
constexpr const char* left_beside = ": left ";
constexpr const char* left_beside_end =
    ", named as a save's leftover, which this user may not remove here; it never stops a save: "
    "its owner or the directory's owner may remove it by hand";
#ifdef _WIN32
constexpr const char* left_unremoved =
    ", which a save cut short left and which could not be removed: ";
constexpr const char* left_unremoved_end = "; the next run tries again, or remove it by hand";
#endif
constexpr const char* earlier_copy_found =
    ", a copy of the old stage that an earlier version of this program kept for a save cut "
    "short, is beside the stage";
constexpr const char* earlier_copy_advice =
    "; if stage_1_1 is torn and that copy is one you trust, rename it to stage_1_1, otherwise "
    "remove it";

// Why a path that is not a regular file cannot hold the stage; nothing when
// it can.
const char* refusal(disk::kind what) {
  switch (what) {
    case disk::kind::directory: return is_a_directory;
    case disk::kind::link:
    case disk::kind::other: return not_a_regular_file;
    case disk::kind::missing:
    case disk::kind::regular: break;
  }
  return nullptr;
}

// Adds `note` to the notes of what a save could not remove.
void add_note(std::string* notes, const std::string& note) {
  if (!notes->empty()) *notes += note_separator;
  *notes += note;
}

// Names the directory that refused a new file, not the stage.
std::string cannot_create_in(const std::string& path, const std::string& reason) {
  return "cannot create a file in '" + directory_of(path) + "': " + reason;
}

// Whether others may make or remove names in the directory `dir`
// describes: there another user's link or hard link may stand in for the
// stage.
bool others_may_write(const disk::facts& dir) {
  constexpr unsigned sticky = 01000;
  constexpr unsigned group_or_others_write = 0022;
  return (dir.mode & (sticky | group_or_others_write)) != 0;
}

// The stage's bytes as the platform writes text: each "\n" CR LF on
// Windows.
std::string as_text(const std::string& bytes) {
#ifdef _WIN32
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
#else
  return bytes;
#endif
}

// "on 2026-12-26 at 10:15", in local time.
std::string when(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm* local = std::localtime(&t);
  char text[32];
  if (local == nullptr || std::strftime(text, sizeof text, "on %Y-%m-%d at %H:%M", local) == 0)
    return "at an unknown time";
  return text;
}

// Whether two looks found the file unchanged.
bool unchanged_since(const disk::facts& before, const disk::facts& now) {
  return before.what == now.what &&
         (before.what == disk::kind::missing ||
          (same_file(before, now) && before.size == now.size && before.changed == now.changed));
}

}  // namespace

stage_file::stage_file(disk& on, note_call notes) : disk_(on), notes_(std::move(notes)) {}

bool stage_file::exists(disk& on) {
  stage_file file(on);
  std::string path;
  disk::facts found;
  std::string ignored;
  return !file.resolve(&path, &found, &ignored) || found.what != disk::kind::missing;
}

void stage_file::tell(const std::string& note) const {
  if (notes_) notes_(note);
}

std::function<void(const std::string& holder)> stage_file::wait_teller(const char* what) const {
  auto told = std::make_shared<bool>(false);
  return [this, what, told](const std::string& holder) {
    if (*told) return;
    *told = true;
    tell(std::string(name) + what + (holder.empty() ? "" : " (" + holder + ")"));
  };
}

// -- The dialogue's first look --------------------------------------------

bool stage_file::resolve(std::string* path, disk::facts* found, std::string* err) {
  std::string p = name;
  for (int hops = 0; hops <= link_limit; ++hops) {
    if (!disk_.look(p, found, err)) return false;
#ifdef _WIN32
    if (found->what == disk::kind::link) {
      *err = link_not_followed;
      return false;
    }
#endif
    if (found->what != disk::kind::link) {
      *path = p;
      return true;
    }
    // In a directory others may write, sticky or not, a link is followed
    // only where it is this user's or the directory's owner's, as the
    // system's own protection of sticky directories (fs.protected_symlinks)
    // has it: anyone else's could lead a save into a file of this user's
    // that is no stage.
    disk::facts dir;
    if (!disk_.look(directory_of(p), &dir, err)) return false;
    constexpr unsigned others_write = 0022;
    if ((dir.mode & others_write) != 0 && found->owner != disk_.user() &&
        found->owner != dir.owner) {
      *err = protected_link;
      return false;
    }
    std::string target;
    if (!disk_.read_link(p, &target, err)) return false;
    const bool absolute = !target.empty() && (target[0] == '/' || target[0] == '\\');
    p = absolute ? target : path_in(directory_of(p), target);
  }
  *err = link_loop;
  return false;
}

bool stage_file::acceptable(mode m, const std::string& path, const disk::facts& found,
                            std::string* err) {
  if (const char* reason = refusal(found.what)) {
    *err = reason;
    return false;
  }
  if (found.what == disk::kind::missing) return true;
  if (found.immutable) {
    *err = immutable_stage;
    return false;
  }
  if (m == mode::create && found.append_only) {
    *err = append_only_stage;
    return false;
  }
  // There, another user's hard link may stand in for the stage, and any
  // save would write into a file of theirs.
  if (found.names > 1) {
    disk::facts dir;
    if (!disk_.look(directory_of(path), &dir, err)) return false;
    if (others_may_write(dir)) {
      *err = shared_other_names;
      return false;
    }
  }
  return true;
}

bool stage_file::replaceable(const disk::facts& found) {
  // A file of this program's own can be given the stage's owner only by
  // root, and its group only by a member of it.
  const long long me = disk_.user();
  if (found.names != 1) return false;
  if (me == 0 || found.owner == disk::no_id) return true;
  return found.owner == me && disk_.in_group(found.group);
}

bool stage_file::records_kept(const std::string& path, std::string* err) {
  disk::handle file = 0;
  std::string bytes;
  if (disk_.open(path, disk::access::read, &file, err) != disk::opened::done) return false;
  const disk::record kept = disk_.read_record(file, &bytes, err);
  std::string ignored;
  disk_.close(file, &ignored);
  if (kept != disk::record::unsupported) return true;
  *err = no_records;
  return false;
}

bool stage_file::open(mode m, std::string* err) {
#ifdef _WIN32
  // A replace by another program may take the old stage away a moment
  // before the new one takes its name (Wine's ReplaceFileW does): a check
  // that failed on a stage gone or replaced since is made again, a few
  // times at the most.
  for (int tries = 1; !open_once(m, err); ++tries) {
    std::string path;
    disk::facts now;
    std::string ignored;
    if (tries == reach_tries || !resolve(&path, &now, &ignored) ||
        unchanged_since(first_look_, now))
      return false;
  }
  return true;
#else
  return open_once(m, err);
#endif
}

bool stage_file::open_once(mode m, std::string* err) {
  mode_ = mode::closed;
  readable_ = false;
  pending_.clear();
  // Checks the stage can be saved, changing nothing anyone can see: links
  // are followed as resolve() allows, a directory, FIFO or device is
  // refused (so nothing ever blocks on one), and an existing file must be
  // writable, and readable too where it may have to be rewritten in place.
  std::string path;
  disk::facts found;
  first_look_ = disk::facts{};
  if (!resolve(&path, &found, err)) return false;
  first_look_ = found;
  if (!acceptable(m, path, found, err)) return false;
  const std::string dir = directory_of(path);
  if (found.what == disk::kind::missing) {
    std::string why;
    if (!disk_.may(dir, disk::use::make_names, &why)) {
      *err = cannot_create_in(path, why);
      return false;
    }
  } else if (m == mode::append) {
    if (!disk_.may(path, disk::use::write, err)) return false;
  } else if (disk_.may(path, disk::use::read_and_write, err)) {
    readable_ = true;
    const bool name_fits = base_name_of(new_stage_path(path, "xxxxxx")).size() <= longest_name;
    if ((!replaceable(found) || !name_fits) && !records_kept(path, err)) return false;
  } else {
    // A stage that cannot be read can still be replaced, by a new file.
    std::string why;
    if (!disk_.may(path, disk::use::write, err) || !replaceable(found)) return false;
    if (!disk_.may(dir, disk::use::make_names, &why)) {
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

// -- The save --------------------------------------------------------------

stage_file::reached stage_file::reach(mode m, held_stage* stage, std::string* err) {
  // A stage that a new file is to replace is opened only to read, and its
  // turn shared; one that is to be written into is opened to write, and
  // its turn its own.
  const bool replacing =
      m == mode::create && first_look_.what == disk::kind::regular && replaceable(first_look_);
  const disk::access how = m == mode::append ? disk::access::append
                           : replacing       ? disk::access::read
                           : readable_       ? disk::access::read_and_write
                                             : disk::access::write;
  std::string path = name;
  disk::facts found;
  disk::opened o = disk_.open(path, how, &stage->file, err);
  if (o == disk::opened::link) {
    if (!resolve(&path, &found, err) || !acceptable(m, path, found, err)) return reached::failed;
    if (found.what == disk::kind::missing) o = disk::opened::missing;
    if (found.what == disk::kind::regular) o = disk_.open(path, how, &stage->file, err);
    if (o == disk::opened::link) return reached::again;
  }
  stage->path = path;
  // Another program must let go of it first: it is asked to, and the save
  // waits, saying so after a second; Ctrl-C ends the wait.
  for (int tries = 0; o == disk::opened::busy; ++tries) {
    if (tries == busy_quiet_tries) tell(std::string(name) + waiting_for_holder);
    disk_.pause(busy_retry);
    o = disk_.open(path, how, &stage->file, err);
  }
  if (o == disk::opened::missing) return reached::missing;
  if (o != disk::opened::done) return reached::failed;
  stage->shared = how == disk::access::read;
  std::string ignored;
  const waiting_note waiting = wait_teller(waiting_for_save);
  // Marked as waiting, where the system shows it, so that the save that
  // holds the turn now lets this one go first (let_waiting_go_first()).
  const bool marked = disk_.mark_waiting(stage->file, true);
  const bool turn = stage->shared && replaces_share_turns
                        ? take_shared_turn(disk_, stage->file, waiting, err)
                        : take_turn(disk_, stage->file, waiting, err);
  // With a turn here, the stage waited for before has no place to keep.
  if (turn) drop_passed();
  if (!turn || !disk_.look_open(stage->file, &stage->facts, err)) {
    disk_.close(stage->file, &ignored);
    return reached::failed;
  }
  if (!acceptable(m, stage->path, stage->facts, err) || !writable(*stage, err)) {
    disk_.close(stage->file, &ignored);
    return reached::failed;
  }
  // A replace that shares its turn looks at the name just before its
  // rename, which puts the new stage there whatever took the name
  // meanwhile (replace()).
  if (stage->shared && replaces_share_turns && path == name) {
    // Another replace that shared the turn may already have put its stage
    // in this one's place: the file opened has no name left, and the save
    // starts again on the stage now there.
    if (stage->facts.names == 0) {
      disk_.close(stage->file, &ignored);
      return reached::again;
    }
    if (marked) disk_.mark_waiting(stage->file, false);
    return reached::held;
  }
  // Otherwise the name must still lead to the file the lock is on: it may
  // have been replaced while the save waited.
  std::string now_path = name;
  disk::facts now;
  bool looked = path == name ? disk_.look(name, &now, err) : resolve(&now_path, &now, err);
  if (!looked) {
    disk_.close(stage->file, &ignored);
    return reached::failed;
  }
  if (now_path != stage->path || !same_file(now, stage->facts)) {
    // Its turn is let go of, and the file kept, marked, while the save
    // waits for the file that took its place: the program that replaced
    // it then sees this save still waiting when its save ends.
    if (marked && disk_.unlock(stage->file, &ignored)) {
      passed_ = stage->file;
      has_passed_ = true;
    } else {
      disk_.close(stage->file, &ignored);
    }
    return reached::again;
  }
  if (marked) disk_.mark_waiting(stage->file, false);
  return reached::held;
}

void stage_file::drop_passed() {
  if (!has_passed_) return;
  std::string ignored;
  disk_.close(passed_, &ignored);
  has_passed_ = false;
}

bool stage_file::let_waiting_go_first(const held_stage& stage) {
  std::string ignored;
  return disk_.others_waiting(stage.file) && disk_.unlock(stage.file, &ignored);
}

void stage_file::wait_for_waiting(const held_stage& stage) {
  // Each one that waited has its turn once its mark is gone: on this file,
  // or on the file that took its place.
  for (int tries = 0; tries < waiting_saves_tries && disk_.others_waiting(stage.file); ++tries)
    disk_.pause(busy_retry);
}

bool stage_file::writable(const held_stage& stage, std::string* err) {
  // Opened to write, it is; opened to read for a replace, a stage made
  // read-only during the dialogue is refused as at its start. The
  // permission bits tell where the stage is this user's, so that only a
  // stage they keep from its own owner is asked about, in the system's
  // words.
  if (!stage.shared) return true;
  const long long me = disk_.user();
  const bool own = stage.facts.owner == me || stage.facts.owner == disk::no_id;
  if (me == 0 || (own && (stage.facts.mode & 0200) != 0)) return true;
  return disk_.may(stage.path, disk::use::write, err);
}

bool stage_file::take_own_turn(held_stage& stage, std::string* err) {
  if (!stage.shared) return true;
  // Opened to read and write beside the first, which stays open: closing
  // it would let go of every lock of this program's on the stage.
  disk::handle file = 0;
  if (disk_.open(stage.path, disk::access::read_and_write, &file, err) != disk::opened::done)
    return false;
#ifdef _WIN32
  // There a lock is the handle's own, and the shared one would keep this
  // program's own second handle out: it goes with the first handle. The
  // stage is looked at again once its lock is taken.
  std::string dropped;
  disk_.close(stage.file, &dropped);
#else
  stage.second = stage.file;
  stage.has_second = true;
#endif
  stage.file = file;
  stage.shared = false;
  disk::facts opened;
  std::string ignored;
  const waiting_note waiting = wait_teller(waiting_for_save);
  const bool marked = disk_.mark_waiting(stage.file, true);
  const bool turn = take_turn(disk_, stage.file, waiting, err);
  if (marked) disk_.mark_waiting(stage.file, false);
  if (!turn || !disk_.look_open(stage.file, &opened, err)) return false;
  if (!same_file(opened, stage.facts)) {
    *err = stage_replaced;
    return false;
  }
  stage.facts = opened;
  return true;
}

stage_file::way stage_file::choose_way(mode m, const held_stage& stage) {
  if (m == mode::append) return way::addition;
  // A new stage's name too long for any file system: none can be made.
  const bool name_fits = base_name_of(new_stage_path(stage.path, "xxxxxx")).size() <= longest_name;
  return replaceable(stage.facts) && name_fits ? way::replace : way::rewrite;
}

save_result stage_file::close(std::string* err) {
  if (mode_ == mode::closed) return save_result::saved;
  const mode m = mode_;
  mode_ = mode::closed;
  replaced_another_ = false;
  pending_ = as_text(pending_);
  save_result result = save_result::unchanged;
  std::string ignored;
  held_stage yielded;  // the stage whose turn the save let go of for others
  bool yielding = false;
  {
    save_guard guard;
    for (int attempt = 0;; ++attempt) {
      if (attempt == reach_tries) {
        *err = moved_while_waiting;
        break;
      }
      held_stage stage;
      const reached r = reach(m, &stage, err);
      if (r == reached::failed) break;
      if (r == reached::again) continue;
      if (r == reached::held) {
        result = save_held(m, stage, guard, err);
        yielding = let_waiting_go_first(stage);
        if (yielding) {
          yielded = stage;
          break;
        }
        disk_.close(stage.file, &ignored);
        if (stage.has_second) disk_.close(stage.second, &ignored);
        break;
      }
      bool taken = false;
      guard.hold();
      result = make_new(stage.path, &taken, err);
      if (!taken) break;
      // Another program made the stage meanwhile: this save starts again,
      // on that one.
      guard.let_go();
    }
    guard.ended(result);
  }
  // The save is done: Ctrl-C ends this wait at once.
  if (yielding) {
    wait_for_waiting(yielded);
    disk_.close(yielded.file, &ignored);
    if (yielded.has_second) disk_.close(yielded.second, &ignored);
  }
  drop_passed();
  pending_.clear();
  return result;
}

save_result stage_file::save_held(mode m, held_stage& stage, save_guard& guard, std::string* err) {
  const bool changed = !unchanged_since(first_look_, stage.facts);
  way w = choose_way(m, stage);
  save_result result = save_result::unchanged;
  bool kept_open = false;  // whether a holder kept a replace from the stage
  if (w == way::replace) {
    // A directory that takes new names but gives none up (chattr +a) would
    // keep the new file's name for ever, were the rename refused.
    disk::facts dir;
    if (!disk_.look(directory_of(stage.path), &dir, err)) return save_result::unchanged;
    bool in_place = dir.append_only;
    if (!in_place) {
      guard.hold();
      result = replace(stage, dir, &in_place, &kept_open, err);
    }
    if (in_place) w = way::rewrite;
  }
  // What a replace left and could not remove is told however the save
  // ends (below).
  const bool turn = w != way::rewrite || take_own_turn(stage, err);
  if (turn && w != way::replace) {
    // Saves of earlier versions wait for this one, and it for theirs.
    earlier_versions_lock earlier(disk_);
    earlier.take(
        stage.path, stage.facts, w == way::rewrite, wait_teller(waiting_for_earlier),
        [this](const std::string& note) { tell(std::string(name) + ": " + note); },
        [&guard] { guard.hold(); });
    // Letting go of it removes its file, a change of the disk, however the
    // save ends: signals wait from here on.
    if (earlier.held()) guard.hold();
    // A record another save left is finished first, as the next run would.
    if (w == way::rewrite && !finish_first(stage, err)) {
      result = save_result::unchanged;
    } else if (w == way::rewrite) {
      guard.hold();
      result = rewrite(stage, err);
      // Told, as a reader may have seen the stage half written; and why a
      // rewrite was needed, where it could not be made.
      if (kept_open && changed_stage(result)) tell(std::string(name) + rewritten_for_holder);
      if (kept_open && result == save_result::unchanged)
        *err = kept_open_by_another + std::string(note_separator) + *err;
    } else {
      result = add(stage, guard, err);
    }
    if (changed_stage(result)) store_name(stage, &result, err);
    std::string why;
    if (!earlier.release(&why))
      add_note(&stage.left,
               "the lock file " + earlier_lock_path(stage.path) + " could not be removed: " + why);
  }
  if (!stage.left.empty()) {
    if (result == save_result::saved) {
      result = save_result::saved_leaving_temporary;
      *err = stage.left;
    } else {
      *err += note_separator + stage.left;
    }
  }
  if (m == mode::create && (changed || replaced_another_) && changed_stage(result))
    tell(std::string(name) + changed_by_another);
  return result;
}

// A name this program gave in the stage's directory whose flush failed (a
// replace's, earlier in this run) may still be lost in a power cut, and
// what a save wrote into the file it names with it: the directory is
// flushed again before such a save is told done.
void stage_file::store_name(const held_stage& stage, save_result* result, std::string* err) {
  const std::string dir = directory_of(stage.path);
  if (!disk_.flush_failed(dir)) return;
  std::string why;
  if (disk_.sync_directory(dir, stage.file, &why)) return;
  *err = *result == save_result::saved_leaving_temporary ? why + note_separator + *err : why;
  *result = save_result::not_durable;
}

bool stage_file::finish_first(held_stage& stage, std::string* err) {
  std::vector<std::string> told;
  std::string why;
  const bool finished = finish_record(stage, &told, &why);
  for (const std::string& line : told) tell(line);
  if (!finished) {
    *err = why.empty() ? record_in_the_way : why;
    return false;
  }
  // A put-back changed what is there.
  return told.empty() || disk_.look_open(stage.file, &stage.facts, err);
}

save_result stage_file::make_new(const std::string& path, bool* taken, std::string* err) {
  const std::string dir = directory_of(path);
  std::string ignored;
  disk::handle file = 0;
  std::string temporary;  // its name until it is the stage, where it has one
  switch (make_beside(disk_, path, 0666, &file, &temporary, err)) {
    case made_beside::done: break;
    case made_beside::failed:
    case made_beside::names_taken:
      *err = cannot_create_in(path, *err);
      return save_result::unchanged;
  }
  // Complete and stored before it has the stage's name.
  bool written = disk_.write_at(file, 0, pending_, err) &&
                 (temporary.empty() || disk_.set_mode(file, 0666 & ~disk_.new_file_mask(), err)) &&
                 disk_.sync(file, err);
  disk::named got = disk::named::failed;
  if (written)
    got = temporary.empty() ? disk_.give_name(file, path, err)
                            : disk_.rename_to_new(temporary, path, err);
  if (got != disk::named::done) {
    disk_.close(file, &ignored);
    if (!temporary.empty()) disk_.remove(temporary, &ignored);
    *taken = got == disk::named::taken;
    return save_result::unchanged;
  }
  const bool stored = disk_.sync_directory(dir, file, err);
  disk_.close(file, &ignored);
  return stored ? save_result::saved : save_result::not_durable;
}

save_result stage_file::replace(held_stage& stage, const disk::facts& dir_facts, bool* in_place,
                                bool* kept_open, std::string* err) {
  const std::string dir = directory_of(stage.path);
  std::string ignored;
  disk::handle file = 0;
  std::string temporary;
  switch (make_beside(disk_, stage.path, stage.facts.mode & 07777, &file, &temporary, err)) {
    case made_beside::done: break;
    case made_beside::failed:
    case made_beside::names_taken: *in_place = true; return save_result::unchanged;
  }
  const bool unnamed = temporary.empty();
  // One that cannot be removed stays, and is told with the save's outcome.
  auto remove_temporary = [&]() {
    std::string why;
    if (!temporary.empty() && !disk_.remove(temporary, &why))
      add_note(&stage.left, "the new stage " + temporary + " could not be removed: " + why);
  };
  auto discard = [&]() {
    disk_.close(file, &ignored);
    remove_temporary();
  };
  if (!disk_.write_at(file, 0, pending_, err)) {
    discard();
    return save_result::unchanged;
  }
  // One that cannot be all the stage is to its users does not stand in
  // for it: the stage is rewritten in place instead.
  if (!disk_.copy_identity(stage.file, stage.facts, file, dir_facts, err)) {
    discard();
    *in_place = true;
    return save_result::unchanged;
  }
  if (!disk_.sync(file, err)) {
    discard();
    return save_result::unchanged;
  }
  for (int tries = 0; unnamed && temporary.empty() && tries < name_tries; ++tries) {
    std::string one = new_stage_path(stage.path, next_unique_name());
    switch (disk_.give_name(file, one, err)) {
      case disk::named::done: temporary = one; break;
      case disk::named::taken: break;
      case disk::named::failed: discard(); return save_result::unchanged;
    }
  }
  if (temporary.empty()) {
    *err = names_taken;
    discard();
    return save_result::unchanged;
  }
  // Another replace may have put its stage in this one's place since the
  // lock was taken (replaces share their turn): this one comes after it,
  // and says that it replaced it. Anything but a stage stays.
  disk::facts before_rename;
  if (!disk_.look(stage.path, &before_rename, err)) {
    discard();
    return save_result::unchanged;
  }
  if (!same_file(before_rename, stage.facts)) {
    if (before_rename.what != disk::kind::regular && before_rename.what != disk::kind::missing &&
        before_rename.what != disk::kind::link) {
      *err = stage_replaced;
      discard();
      return save_result::unchanged;
    }
    replaced_another_ = true;
  }
#ifdef _WIN32
  // Windows puts no file that is open in the stage's place (Wine's
  // ReplaceFileW opens it sharing nothing): it is complete and stored.
  disk_.close(file, &ignored);
  bool open = false;
#else
  bool open = true;
#endif
  // A program that holds the stage open so that it cannot be replaced (a
  // sharing mode on Windows) is waited for, a few seconds at the most, and
  // told after a second; then the stage is rewritten in place. A rename
  // refused with no holder to be seen is refused for a reason of its own;
  // on Windows only after some tries running, as a reader that opens the
  // stage over and over may have let go between the rename and the look.
#ifdef _WIN32
  constexpr int refusals_without_holder = 10;
#else
  constexpr int refusals_without_holder = 1;
#endif
  int refusals = 0;
  for (int tries = 0;; ++tries) {
    if (disk_.rename(temporary, stage.path, err)) break;
    if (open) disk_.close(file, &ignored);
    open = false;
    // A rename that failed part-way may have taken the old stage away:
    // unless a look shows it still there, the new file may hold the only
    // stage there is, and stays.
    disk::facts now;
    if (!disk_.look(stage.path, &now, &ignored) || !same_file(now, stage.facts)) {
      *err += "; the old stage may be gone, and the new one is kept in " + temporary;
      return save_result::damaged;
    }
    refusals = disk_.kept_open(stage.path) ? 0 : refusals + 1;
    if (refusals == refusals_without_holder) {
      remove_temporary();
      *in_place = true;
      return save_result::unchanged;
    }
    if (tries == kept_open_tries) {
      if (open) disk_.close(file, &ignored);
      remove_temporary();
      *in_place = true;
      *kept_open = true;
      *err = kept_open_by_another;
      return save_result::unchanged;
    }
    if (tries == busy_quiet_tries) tell(std::string(name) + waiting_for_holder);
    disk_.pause(busy_retry);
  }
  const bool stored = disk_.sync_directory(dir, open ? file : stage.file, err);
  if (open) disk_.close(file, &ignored);
  return stored ? save_result::saved : save_result::not_durable;
}

save_result stage_file::rewrite(held_stage& stage, std::string* err) {
  save_record record;
  record.kind = save_record::change::rewrite;
  record.saver = disk_.user();
  record.time = disk_.now();
  record.old_size = stage.facts.size;
  record.added = pending_;
  // 1. The old stage, kept.
  const bool in_record = stage.facts.size <= largest_kept_in_record;
  auto copy_it = [&]() {
    switch (make_copy(disk_, stage.path, stage.file, stage.facts, &record, err)) {
      case kept::done: return true;
      case kept::no_room: *err = too_large_without_copy; return false;
      case kept::failed: return false;
    }
    return false;
  };
  if (in_record) {
    if (!read_small(disk_, stage.file, stage.facts.size, &record.old_bytes, err))
      return save_result::unchanged;
    if (record.old_bytes.size() != stage.facts.size) {
      *err = stage_replaced;
      return save_result::unchanged;
    }
    record.old_hash = hash_of(record.old_bytes, record.version);
  } else if (!copy_it()) {
    return save_result::unchanged;
  }
  std::string ignored;
  // A copy that cannot be removed stays, and is told with the save's
  // outcome.
  auto drop_copy = [&]() {
    if (record.copy.empty()) return;
    const std::string copy = path_in(directory_of(stage.path), record.copy);
    std::string why;
    if (!disk_.remove(copy, &why))
      add_note(&stage.left, "the copy " + copy + " could not be removed: " + why);
  };
  // 3. The record, stored: from here on the next run can undo the save.
  disk::set s = disk_.write_record(stage.file, encode(record), err);
  if (s == disk::set::too_large && in_record) {
    if (!copy_it()) return save_result::unchanged;
    s = disk_.write_record(stage.file, encode(record), err);
  }
  if (s != disk::set::done) {
    if (s == disk::set::unsupported) *err = no_records;
    if (s == disk::set::exists) *err = record_in_the_way;
    drop_copy();
    return save_result::unchanged;
  }
  if (!disk_.sync(stage.file, err)) {
    disk_.remove_record(stage.file, &ignored);
    drop_copy();
    return save_result::unchanged;
  }
  // 4. The new stage over the old, stored.
  if (!disk_.write_at(stage.file, 0, pending_, err) ||
      !disk_.truncate(stage.file, pending_.size(), err) || !disk_.sync(stage.file, err))
    return undo(stage, record, err);
  // 5, 6. Told done once the record is gone for good.
  std::string note;
  if (!drop_record(stage, record, &note)) {
    *err = note;
    return save_result::saved_leaving_temporary;
  }
  return save_result::saved;
}

save_result stage_file::add(held_stage& stage, save_guard& guard, std::string* err) {
  if (pending_.empty()) return save_result::saved;
  save_record record;
  record.kind = save_record::change::addition;
  record.saver = disk_.user();
  record.time = disk_.now();
  record.old_size = stage.facts.size;
  record.added = pending_;
  // 1. The record, or none where the file system keeps none, or where the
  // stage takes only additions: the system sets none on such a file, nor
  // could a failed addition be cut back from it.
  std::string ignored;
  std::string why;
  disk::set s = stage.facts.append_only ? disk::set::unsupported
                                        : disk_.write_record(stage.file, encode(record), &why);
  if (s == disk::set::exists) {
    // Another save's, finished first, as the next run would: through the
    // stage opened to read and write too, since what is opened to add to
    // can only add.
    held_stage whole = stage;
    if (disk_.open(stage.path, disk::access::read_and_write, &whole.file, err) !=
        disk::opened::done)
      return save_result::unchanged;
    stage.second = whole.file;
    stage.has_second = true;
    disk::facts opened;
    if (!disk_.look_open(whole.file, &opened, err)) return save_result::unchanged;
    if (!same_file(opened, stage.facts)) {
      *err = stage_replaced;
      return save_result::unchanged;
    }
    if (!finish_first(whole, err)) return save_result::unchanged;
    stage.facts = whole.facts;
    record.old_size = stage.facts.size;
    s = disk_.write_record(stage.file, encode(record), &why);
    if (s == disk::set::exists) {
      *err = record_in_the_way;
      return save_result::unchanged;
    }
  }
  // Only there does an addition go on without a record: elsewhere, a
  // record that could not be set would leave the next run nothing to cut a
  // part of the addition back by.
  if (s == disk::set::failed || s == disk::set::too_large) {
    *err = why;
    return save_result::unchanged;
  }
  const bool recorded = s == disk::set::done;
  // 2, 3. The addition, stored.
  guard.hold();
  if (disk_.append(stage.file, pending_, err) && disk_.sync(stage.file, err)) {
    // 4. Its record goes. One that stays is told: the next run finds the
    // whole addition under it, keeps it and removes the record.
    if (recorded && !disk_.remove_record(stage.file, err)) {
      *err = record_stays + *err;
      return save_result::saved_leaving_temporary;
    }
    return save_result::saved;
  }
  // Whatever part of it reached the file comes off again.
  return undo(stage, record, err);
}

save_result stage_file::undo(held_stage& stage, const save_record& record, std::string* err) {
  std::string why;
  disk::handle copy = 0;
  const bool with_copy = !record.copy.empty();
  // A copy that open_copy() refuses is closed already: it is neither read
  // nor closed again.
  const bool copy_open =
      with_copy && open_copy(disk_, stage.path, record, &copy, &why) == copy_is::usable;
  bool restored = (!with_copy || copy_open) && put_back(disk_, stage.file, record, copy, &why);
  // A change that failed before its first byte left the stage as it was: a
  // look tells, where the put-back itself failed.
  disk::facts now;
  found_as found = found_as::changed_since;
  std::string ignored;
  if (!restored && (!with_copy || copy_open) && disk_.look_open(stage.file, &now, &ignored) &&
      judge(disk_, stage.file, now.size, record, copy, &found, &ignored) &&
      holds_old_stage(found, record))
    restored = true;
  if (copy_open) disk_.close(copy, &ignored);
  if (restored) {
    std::string note;
    if (drop_record(stage, record, &note)) return save_result::unchanged;
    *err += note_separator + note;
    return save_result::unchanged;
  }
  *err += "; then putting the old stage back failed: " + why;
  std::string kept_for_next;
  if (disk_.read_record(stage.file, &kept_for_next, &ignored) == disk::record::found)
    *err += "; the next run puts it back";
  return save_result::damaged;
}

bool stage_file::drop_record(held_stage& stage, const save_record& record, std::string* note) {
  std::string why;
  const bool gone = disk_.remove_record(stage.file, &why) && disk_.sync(stage.file, &why);
  const std::string copy =
      record.copy.empty() ? std::string() : path_in(directory_of(stage.path), record.copy);
  if (!gone) {
    *note = record_stays + why;
    // A record that stays still names its copy, which the next run needs
    // to judge the stage by: it stays too.
    if (!copy.empty()) *note += "; the copy " + copy + " stays with it for the next run";
    return false;
  }
  if (!copy.empty() && !disk_.remove(copy, &why)) {
    *note = "the copy " + copy + " could not be removed: " + why;
    return false;
  }
  return true;
}

// -- What the next run does ------------------------------------------------

std::string stage_file::by_whom_when(const save_record& record) {
  std::string who = record.saver < 0 ? "someone" : disk_.name_of_user(record.saver);
  return ": a save by " + who + " " + when(record.time);
}

bool stage_file::finish_record(held_stage& stage, std::vector<std::string>* told,
                               std::string* failed) {
  std::string bytes;
  std::string why;
  switch (disk_.read_record(stage.file, &bytes, &why)) {
    case disk::record::none:
    case disk::record::unsupported: return true;
    case disk::record::failed: *failed = why; return false;
    case disk::record::found: break;
  }
  save_record record;
  if (!decode(bytes, &record, &why)) {
    // Of no use to anyone: no save of this program's can be undone by it.
    // Told removed only once it is.
    std::string removal;
    if (!disk_.remove_record(stage.file, &removal)) {
      *failed = removal;
      return false;
    }
    told->push_back(std::string(name) + unreadable_record + why);
    return true;
  }
  const std::string who = std::string(name) + by_whom_when(record);
  std::string ignored;
  disk::handle copy = 0;
  switch (record.copy.empty() ? copy_is::usable
                              : open_copy(disk_, stage.path, record, &copy, &why)) {
    case copy_is::usable: break;
    case copy_is::unreadable:
      // Perhaps not for long: the record stays, and names the copy to the
      // next run.
      told->push_back(who + put_back_failed + why);
      *failed = why;
      return false;
    case copy_is::not_the_copy: {
      std::string note;
      told->push_back(who + copy_unusable + record.copy + " (" + why + ")" + copy_unusable_end);
      if (!drop_record(stage, save_record{}, &note))
        told->push_back(std::string(name) + ": " + note);
      return true;
    }
  }
  disk::facts now;
  found_as found = found_as::changed_since;
  bool judged = disk_.look_open(stage.file, &now, &why) &&
                judge(disk_, stage.file, now.size, record, copy, &found, &why);
  bool finished = judged;
  if (judged && found == found_as::torn) {
    // Ctrl-C may end it: the record stays until the stage is whole again.
    save_guard::restoring(true);
    finished = put_back(disk_, stage.file, record, copy, &why);
    save_guard::restoring(false);
    if (finished)
      told->push_back(who +
                      (record.kind == save_record::change::addition ? was_cut_back : was_put_back));
  }
  if (judged && found == found_as::changed_since) told->push_back(who + was_changed_since);
  if (judged && found == found_as::old_stage) told->push_back(who + was_not_begun);
  if (judged && found == found_as::new_stage) told->push_back(who + was_kept);
  // What it holds is stored before the record that tells of it goes.
  if (finished && found == found_as::new_stage) finished = disk_.sync(stage.file, &why);
  if (copy != 0) disk_.close(copy, &ignored);
  if (!finished) {
    told->push_back(who + put_back_failed + why);
    *failed = why;
    return false;
  }
  std::string note;
  if (!drop_record(stage, record, &note)) told->push_back(std::string(name) + ": " + note);
  return true;
}

void stage_file::clear_beside(const std::string& path, const std::function<bool()>& locked,
                              std::vector<std::string>* told) {
  const std::string dir = directory_of(path);
  std::vector<std::string> names;
  bool complete = false;
  std::string ignored;
  std::string why;
  if (!disk_.list(dir, "." + base_name_of(path) + ".", listing_bound, &names, &complete, &ignored))
    return;
  for (const std::string& one : names) {
    const std::string beside_path = path_in(dir, one);
    disk::facts facts;
    switch (what_is(path, beside_path)) {
      case beside::new_stage:
      case beside::copy:
        // No save of this stage runs while its lock is held, and the lock
        // is held here only once finish_record() finished any record.
        if (!locked()) break;
        if (disk_.remove(beside_path, &why)) break;
        if (!disk_.look(beside_path, &facts, &ignored) || facts.what == disk::kind::missing) break;
#ifdef _WIN32
        // No owner to name: what keeps it is another program that holds it
        // open, or its access list.
        told->push_back(std::string(name) + left_beside + one + left_unremoved + why +
                        left_unremoved_end);
#else
        told->push_back(std::string(name) + left_beside + one + " (" +
                        disk_.name_of_user(facts.owner) + "'s)" + left_beside_end);
#endif
        break;
      case beside::earlier_lock: {
        // One whose lock no one holds is a leftover.
        disk::handle file = 0;
        if (disk_.open(beside_path, disk::access::write, &file, &ignored) != disk::opened::done)
          break;
        disk::facts opened;
        if (disk_.look_open(file, &opened, &ignored) && opened.what == disk::kind::regular &&
            take_turn_now(disk_, file) && disk_.look(beside_path, &facts, &ignored) &&
            same_file(facts, opened) && !disk_.remove(beside_path, &ignored))
          // A sticky directory: only its maker may remove it.
          told->push_back(std::string(name) + left_beside + one + " (" +
                          disk_.name_of_user(facts.owner) + "'s)" + left_beside_end);
        disk_.close(file, &ignored);
        break;
      }
      case beside::earlier_copy:
        if (!disk_.look(beside_path, &facts, &ignored) || facts.what == disk::kind::missing) break;
        told->push_back(std::string(name) + ": " + one + " (" + disk_.name_of_user(facts.owner) +
                        "'s, " + when(facts.changed / 1000000000) + ")" + earlier_copy_found +
                        earlier_copy_advice);
        break;
      case beside::earlier_new:
      case beside::something_else: break;
    }
  }
}

std::vector<std::string> stage_file::finish_cut_short_saves() {
  std::vector<std::string> told;
  std::string path;
  disk::facts found;
  std::string ignored;
  if (!resolve(&path, &found, &ignored)) return told;
  // The stage is opened to read: a look for a record breaks no other
  // program's read lease on it. Only where there is a record is it opened
  // to write, and locked, to finish the save the record tells of.
  held_stage stage;
  stage.path = path;
  bool open = false;
  bool locked = false;
  auto opened_as_found = [&](disk::access how) {
    if (disk_.open(path, how, &stage.file, &ignored) != disk::opened::done) return false;
    if (disk_.look_open(stage.file, &stage.facts, &ignored) &&
        stage.facts.what == disk::kind::regular && same_file(stage.facts, found))
      return true;
    disk_.close(stage.file, &ignored);
    return false;
  };
  bool record_stays = false;
  if (found.what == disk::kind::regular) {
    open = opened_as_found(disk::access::read);
    std::string bytes;
    if (open && disk_.read_record(stage.file, &bytes, &ignored) == disk::record::found) {
      disk_.close(stage.file, &ignored);
      open = opened_as_found(disk::access::read_and_write);
      locked = open && take_turn_now(disk_, stage.file);
      // An earlier version's save that runs holds its lock file: the
      // put-back waits for it. The start of a run makes nothing.
      earlier_versions_lock earlier(disk_);
      if (locked)
        earlier.take(
            path, stage.facts, false, nullptr,
            [&told](const std::string& note) { told.push_back(std::string(name) + ": " + note); },
            nullptr);
      std::string why;
      // A record that stays may name a copy, which must stay with it.
      record_stays = !locked || !finish_record(stage, &told, &why);
    }
  }
  // Only where something saves cut short left is beside the stage is it
  // opened to write and locked, to remove that: no save of it then runs.
  bool tried = false;
  auto lock_to_clear = [&]() {
    if (record_stays) return false;
    if (locked || tried || found.what != disk::kind::regular) return locked;
    tried = true;
    if (open) disk_.close(stage.file, &ignored);
    open = opened_as_found(disk::access::read_and_write);
    locked = open && take_turn_now(disk_, stage.file);
    // A record that came, or could not be read before, may name a copy
    // beside the stage: nothing goes then.
    if (locked) {
      std::string bytes;
      const disk::record r = disk_.read_record(stage.file, &bytes, &ignored);
      record_stays = r != disk::record::none && r != disk::record::unsupported;
    }
    return locked && !record_stays;
  };
  clear_beside(path, lock_to_clear, &told);
  if (open) disk_.close(stage.file, &ignored);
  return told;
}
