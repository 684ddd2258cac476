#pragma once

#include <string>

#include "stage/disk.h"
#include "stage/host.h"
#include "stage/save_record.h"

// The old stage while a save changes the stage in place, and how the next
// run puts it back (stage_file.h tells the whole save).
//
// A rewrite keeps the old stage in its record where it is small, and in a
// copy beside the stage where it is not. The copy is made with no name, so
// that no kill leaves half of one; it gets the stage's group, its read
// rights and its access list, so that it shows the old stage to no one the
// stage keeps out and to every writer who may have to put it back; it is
// written, stored, and only then named ".stage_1_1.old-X", its name stored
// too, before the record names it, by its name, device and inode. Nothing
// else beside the stage is ever opened as a copy: a planted file under
// another name is never read, and one under the copy's name is not the
// file the record names.
//
// Calling sequence of a rewrite: read_small() or make_copy(); the record
// set and stored; the rewrite; the record removed and stored; the copy
// removed. Of the next run, under the stage's lock: the record read;
// open_copy() where it names one; judge(); put_back() where it is torn;
// the record removed and stored; the copy removed.

// Old stages up to this long are kept in the record itself, with the new
// one: a record that size fits beside an access list in any file system
// that keeps records.
constexpr std::uint64_t largest_kept_in_record = 2048;

// Reads all `size` bytes of the stage open as `stage` into *bytes.
bool read_small(disk& d, disk::handle stage, std::uint64_t size, std::string* bytes,
                std::string* err);

// Copies the stage at `path`, open as `stage` with the facts `facts`, to a
// new copy beside it, stored under its name, and puts its name, device,
// inode and hash in *record. `no_room` where the directory takes no new
// file; nothing is left beside the stage unless it is done. The copy stays
// open as *copy, held as this save's own from its making (make_beside()),
// for the caller to close once it is removed, or its record names it for
// the next run.
enum class kept { done, no_room, failed };
kept make_copy(disk& d, host& h, const std::string& path, disk::handle stage,
               const disk::facts& facts, save_record* record, disk::handle* copy, std::string* err);

// Opens the copy that `record` names beside the stage at `path`, to be
// read: only where that name is still a regular file with one name, the
// inode and length the record gives, and holds what the record's hash
// says. Its device is not held against the record's: a file system may be
// found on another device at the next boot (a loop device, a removable
// disk, every btrfs mount), and a name beside the stage is on the stage's. `unreadable` where a
// read of it failed or ended before its length: it may be read later, and the record must stay for
// that. `forbidden` where this user has no right to open it: only root, or its owner once they
// may read it, can.
enum class copy_is { usable, not_the_copy, unreadable, forbidden };
copy_is open_copy(disk& d, const std::string& path, const save_record& record, disk::handle* copy,
                  std::string* why);

// How the stage open as `stage`, `size` bytes long, is found against its
// record (`copy` the copy it names, where it names one). Reads no more than
// the longer of the old stage and the new; false where a read fails or
// ends before the length it was to reach, which judges nothing.
bool judge(disk& d, disk::handle stage, std::uint64_t size, const save_record& record,
           disk::handle copy, found_as* found, std::string* err);
// How the stage open as `stage`, `size` bytes long, is found against a
// rewrite's record whose old stage is in a copy, without the copy: new where
// it holds the new stage, old where it has the old length and the old
// stage's hash, changed since where its length lies outside the two;
// `needs_copy` where only the copy can tell (torn, or changed
// since); `failed`, with why, where a read fails or ends early.
enum class judged { found, needs_copy, failed };
judged judge_without_copy(disk& d, disk::handle stage, std::uint64_t size,
                          const save_record& record, found_as* found, std::string* err);
// Whether the stage judge() found so holds the old stage: a rewrite that
// was to write what the stage already held finds it new, and old too.
bool holds_old_stage(found_as found, const save_record& record);

// Puts the old stage back into `stage` and stores it: the addition cut off,
// or the old bytes written back and the length cut; then reads it back, so
// that it is told done only where the stage holds the old one again.
bool put_back(disk& d, disk::handle stage, const save_record& record, disk::handle copy,
              std::string* err);
