#pragma once

#include <string>

#include "stage/disk.h"
#include "stage/host.h"

// Names a save gave, put on stable storage: a new stage's, a copy's.
//
// A directory that may be written but not read cannot be opened to flush:
// its whole file system is flushed instead, through a file open in it. A
// file system that flushes no directory (or Windows, which has no
// directory to flush) needs none: the name is as stored as it gets. A
// directory whose flush failed is remembered for the rest of the run, on
// the host: a later save that writes into the file a name there leads to
// flushes it again before it is told done (stage_file::store_name()), as
// a power cut that lost the name would lose what it wrote.

// Stores the names of `dir`, `beside` a file open in it; false, with the
// reason, where they may still be lost in a power cut.
bool store_names(disk& d, host& h, const std::string& dir, disk::handle beside, std::string* err);

// Whether this run's last store_names() of `dir` failed.
bool names_unstored(host& h, const std::string& dir);
