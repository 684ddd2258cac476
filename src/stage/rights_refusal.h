#pragma once

#include <string>

#include "stage/disk.h"
#include "stage/host.h"

// What the rights of a file keep this user from, and what would help, in
// the words that follow the system's reason in a refusal:
//   stage_1_1: cannot open: Permission denied: it is alice's (mode 0644) and
//   its group may not write it; its owner can run chmod g+w stage_1_1
// The disk gives the facts (owner, group, mode, access list); the words are
// chosen here. Where the system keeps permission bits (POSIX), the line
// says whose the file is, which of its owner's, group's, access list's or
// everyone else's rights apply to this user, as the system picks them, and
// what of them is missing; where it keeps only an access list (Windows), it
// names the read-only attribute or the access list.
//
// ": " and those words for the file at `path`, used `how` (a directory:
// make_names), or nothing where the facts show nothing missing: the
// refusal was for another reason, or a look failed.
std::string rights_lacking(disk& d, host& h, const std::string& path, disk::use how);
