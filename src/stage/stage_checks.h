#pragma once

#include <string>

#include "stage/disk.h"

// Where the stage's name leads, and whether what is there may be saved:
// the dialogue's first look, which changes nothing, and the save's look
// again under the lock. Each refusal is one reason, in the words the user
// reads after "stage_1_1: cannot open: " or " was not saved and is
// unchanged: ".

// Why no record can be kept: the file system keeps no user attributes
// (streams, on Windows). A rewrite in place needs one.
#ifdef _WIN32
inline constexpr const char* no_records =
    "this file system keeps no records of saves (alternate data streams), which a rewrite in "
    "place needs";
#else
inline constexpr const char* no_records =
    "this file system keeps no records of saves (user extended attributes), which a rewrite "
    "in place needs";
#endif

// Where the stage's name leads, following only the links that are to be
// followed (resolve_stage() in the .cpp tells which), and what is there.
bool resolve_stage(disk& d, std::string* path, disk::facts* found, std::string* err);

// Whether the stage `found` describes at `path` can be saved: `whole` for
// 'r', which writes the whole stage, and so may not write one that takes
// only additions.
bool acceptable(disk& d, bool whole, const std::string& path, const disk::facts& found,
                std::string* err);

// Whether a new file could stand in for the stage `found` describes, with
// all it is to its users: one name, and an owner and group this program
// may give a file. A stage at `path` whose new stage's name would be too
// long for any file system has no such file.
bool replaceable(disk& d, const std::string& path, const disk::facts& found);

// Whether the file system of the stage at `path` keeps records; false,
// with no_records or the failure in *err, where it does not.
bool records_kept(disk& d, const std::string& path, std::string* err);

// Whether 'r' can save the stage `found` at `path`, which this user may
// read and write: by a new file in its place, where one can stand in for
// it and its directory takes one, or else by a rewrite in place, where
// records are kept. Where neither can be, the reason names what keeps the
// first way from it (no_new_file_for_replace(), no_rewrite_in_place()).
bool savable_whole(disk& d, const std::string& path, const disk::facts& found, std::string* err);

// Why a rewrite in place of the stage `found` cannot be made where no
// record can be kept: no_records, and the stage's other hard links where
// it has them, which keep a new file from standing in for it.
std::string no_rewrite_in_place(const disk::facts& found);

// Why 'r' cannot save the stage at `path` whose directory refused a new
// file for `reason`, where no record of a rewrite in place can be kept:
// the directory's refusal, and what would let the save be made.
std::string no_new_file_for_replace(const std::string& path, const std::string& reason);

// Whether others may make or remove names in the directory `dir`
// describes: there another user's link or hard link may stand in for the
// stage.
bool others_may_write(const disk::facts& dir);

// The reason for a new file the directory of `path` refused, naming the
// directory, not the stage.
std::string cannot_create_in(const std::string& path, const std::string& reason);

// Whether two looks found the file unchanged: the same file, length and
// change time, or missing both times.
bool unchanged_since(const disk::facts& before, const disk::facts& now);
