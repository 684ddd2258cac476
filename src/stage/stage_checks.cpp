#include "stage/stage_checks.h"

#include "stage/stage_name.h"
#include "stage/temporary_names.h"

namespace {

constexpr const char* is_a_directory = "Is a directory";
constexpr const char* link_loop = "Too many levels of symbolic links";
// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

constexpr const char* protected_link =
    "a symbolic link owned by someone else, in a directory others may write, which is not "
    "followed: Permission denied";
constexpr const char* other_hard_links = "the stage has other hard links";
constexpr const char* in_shared_directory = ", in a directory others may write";
// After other_hard_links, before no_records.
constexpr const char* parted_by_replace = ", which a new file in its place would not have, and ";
// After the directory's refusal of a new file.
constexpr const char* replace_needs_new_file =
    "; 'r' puts a new file in the stage's place, since no record of a rewrite in place can be "
    "kept here, and can save it once this user may create files there";
constexpr const char* append_only_stage = "the stage takes only additions (append-only)";
constexpr const char* immutable_stage = "the stage may not be changed (immutable)";
// Where the disk follows no links (Windows).
constexpr const char* link_not_followed = "a symbolic link, which is not followed on Windows";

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

// Whether the link `link` at `p` may be followed: in a directory others may
// write, sticky or not, only where it is this user's or the directory's
// owner's, as the system's own protection of sticky directories
// (fs.protected_symlinks) has it; anyone else's could lead a save into a
// file of this user's that is no stage.
bool may_follow(disk& d, const std::string& p, const disk::facts& link, std::string* err) {
  disk::facts dir;
  if (!d.look(directory_of(p), &dir, err)) return false;
  constexpr unsigned others_write = 0022;
  if ((dir.mode & others_write) != 0 && link.owner != d.user() && link.owner != dir.owner) {
    *err = protected_link;
    return false;
  }
  return true;
}

}  // namespace

bool resolve_stage(disk& d, std::string* path, disk::facts* found, std::string* err) {
  std::string p = stage_name;
  for (int hops = 0; hops <= link_limit; ++hops) {
    if (!d.look(p, found, err)) return false;
    if (found->what == disk::kind::link && !d.can().follows_links) {
      *err = link_not_followed;
      return false;
    }
    if (found->what != disk::kind::link) {
      *path = p;
      return true;
    }
    if (!may_follow(d, p, *found, err)) return false;
    std::string target;
    if (!d.read_link(p, &target, err)) return false;
    const bool absolute = !target.empty() && (target[0] == '/' || target[0] == '\\');
    p = absolute ? target : path_in(directory_of(p), target);
  }
  *err = link_loop;
  return false;
}

bool acceptable(disk& d, bool whole, const std::string& path, const disk::facts& found,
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
  if (whole && found.append_only) {
    *err = append_only_stage;
    return false;
  }
  // There, another user's hard link may stand in for the stage, and any
  // save would write into a file of theirs.
  if (found.names > 1) {
    disk::facts dir;
    if (!d.look(directory_of(path), &dir, err)) return false;
    if (others_may_write(dir)) {
      *err = std::string(other_hard_links) + in_shared_directory;
      return false;
    }
  }
  return true;
}

bool replaceable(disk& d, const std::string& path, const disk::facts& found) {
  // A new stage's name too long for any file system: none can be made.
  if (base_name_of(new_stage_path(path, "xxxxxx")).size() > longest_name) return false;
  // A file of this program's own can be given the stage's owner only by
  // root, and its group only by a member of it.
  const long long me = d.user();
  if (found.names != 1) return false;
  if (me == 0 || found.owner == disk::no_id) return true;
  return found.owner == me && d.in_group(found.group);
}

bool records_kept(disk& d, const std::string& path, std::string* err) {
  disk::handle file = 0;
  std::string bytes;
  if (d.open(path, disk::access::read, &file, err) != disk::opened::done) return false;
  const disk::record kept = d.read_record(file, &bytes, err);
  std::string ignored;
  d.close(file, &ignored);
  if (kept != disk::record::unsupported) return true;
  *err = no_records;
  return false;
}

bool savable_whole(disk& d, const std::string& path, const disk::facts& found, std::string* err) {
  const bool stands_in = replaceable(d, path, found);
  std::string no_new_file;
  if (stands_in && d.may(directory_of(path), disk::use::make_names, &no_new_file)) return true;
  if (records_kept(d, path, err)) return true;
  if (*err != no_records) return false;
  *err = stands_in ? no_new_file_for_replace(path, no_new_file) : no_rewrite_in_place(found);
  return false;
}

std::string no_rewrite_in_place(const disk::facts& found) {
  if (found.names > 1) return std::string(other_hard_links) + parted_by_replace + no_records;
  return no_records;
}

std::string no_new_file_for_replace(const std::string& path, const std::string& reason) {
  return cannot_create_in(path, reason) + replace_needs_new_file;
}

bool others_may_write(const disk::facts& dir) {
  constexpr unsigned sticky = 01000;
  constexpr unsigned group_or_others_write = 0022;
  return (dir.mode & (sticky | group_or_others_write)) != 0;
}

std::string cannot_create_in(const std::string& path, const std::string& reason) {
  return "cannot create a file in '" + directory_of(path) + "': " + reason;
}

bool unchanged_since(const disk::facts& before, const disk::facts& now) {
  return before.what == now.what &&
         (before.what == disk::kind::missing ||
          (same_file(before, now) && before.size == now.size && before.changed == now.changed));
}
