#pragma once

#include <string>
#include <vector>

#include "stage/access_list.h"
#include "stage/disk.h"

// What a file the save makes beside the stage is given, and so who may use
// it. Two promises: a new stage that takes the stage's place is all the
// stage was to its users; and the copy of the old stage that a rewrite in
// place keeps shows it to no one the stage keeps out, and to every writer
// who may have to put it back. The disk only reports and sets; what is
// given is decided here.

// Gives `made`, a new file this program just made in the directory `dir`
// describes, all that the stage open as `stage` is: its owner and group
// where a new file would not have them (the owner first: a change of it
// clears the set-id bits), every attribute, its access list among them,
// and no access list the directory gave where the stage has none; then its
// permission bits, where the system keeps them apart and they are not
// the stage's. False where one of those cannot be given: then the new file
// cannot stand in for the stage.
bool give_stage_identity(disk& d, disk::handle stage, const disk::facts& stage_facts,
                         disk::handle made, const disk::facts& dir, std::string* err);

// Gives `copy`, a file this program just made, the rights to read that the
// stage open as `stage` gives: its group, and an access list (or, where the
// file system keeps none, permission bits) that copy_readers() builds; where
// the access list is only bytes to copy (Windows), the stage's own.
bool give_copy_rights(disk& d, disk::handle stage, const disk::facts& stage_facts,
                      disk::handle copy, std::string* err);

// The access list of the copy of a stage whose access list is `stage_list`
// (empty where it has none), whose permission bits are `stage_mode`, owned
// by `stage_owner`, as its maker `maker` makes it: each entry with only its
// right to read, the maker's own read and write, and the stage's owner, who
// may not be the maker, a reader where the stage lets its owner read. An
// entry naming the stage's owner goes: the owner reads as the owner does.
// The mask bounds the named entries and the group, where there are any.
std::vector<access_entry> copy_readers(const std::vector<access_entry>& stage_list,
                                       unsigned stage_mode, long long stage_owner, long long maker);

// The permission bits of the copy where its file system keeps no access
// list: read as the stage is read, written by its maker alone.
unsigned copy_mode(unsigned stage_mode);
