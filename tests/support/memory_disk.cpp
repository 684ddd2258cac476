#include "tests/support/memory_disk.h"

#include <cstdio>

#include "stage/save_guard.h"
#include "stage/temporary_names.h"

namespace {

// The system's own words for what can go wrong here.
constexpr const char* no_such_file = "No such file or directory";
constexpr const char* bad_handle = "Bad file descriptor";
constexpr const char* link_loop = "Too many levels of symbolic links";
constexpr const char* permission_denied = "Permission denied";
constexpr const char* is_a_directory = "Is a directory";
constexpr const char* already_locked = "Resource deadlock avoided";
constexpr const char* other_names = "The stage has other hard links";

// What a new file's permissions are here: 0666 less a umask of 022.
constexpr unsigned new_file_mode = 0644;

// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

}  // namespace

void memory_disk::put_file(const std::string& path, const std::string& bytes, unsigned mode,
                           int links) {
  node n;
  n.bytes = bytes;
  n.mode = mode;
  n.links = links;
  nodes_[path] = n;
}

void memory_disk::put_directory(const std::string& path) {
  node n;
  n.what = kind::directory;
  nodes_[path] = n;
}

void memory_disk::put_link(const std::string& path, const std::string& target) {
  node n;
  n.link = true;
  n.target = target;
  nodes_[path] = n;
}

void memory_disk::put_other(const std::string& path) {
  node n;
  n.what = kind::other;
  nodes_[path] = n;
}

std::optional<std::string> memory_disk::file(const std::string& path) const {
  const node* n = at(path);
  if (n == nullptr || n->link || n->what != kind::regular) return std::nullopt;
  return n->bytes;
}

const memory_disk::node* memory_disk::at(const std::string& path) const {
  auto found = nodes_.find(path);
  return found == nodes_.end() ? nullptr : &found->second;
}

std::vector<std::string> memory_disk::paths() const {
  std::vector<std::string> all;
  for (const auto& entry : nodes_) all.push_back(entry.first);
  return all;
}

void memory_disk::fail_operation(int nth, const std::string& reason) {
  fail_at_call_[calls_ + nth] = reason;
}

void memory_disk::fail(const std::string& operation, const std::string& reason, int nth) {
  planned_.push_back({operation, reason, nth});
}

bool memory_disk::fails(const char* operation, std::string* err) {
  log_.emplace_back(operation);
  held_log_.push_back(save_guard::holding());
  ++calls_;
  auto at_call = fail_at_call_.find(calls_);
  if (at_call != fail_at_call_.end()) {
    *err = at_call->second;
    fail_at_call_.erase(at_call);
    return true;
  }
  for (auto plan = planned_.begin(); plan != planned_.end(); ++plan) {
    if (plan->operation != operation || --plan->nth > 0) continue;
    *err = plan->reason;
    planned_.erase(plan);
    return true;
  }
  return false;
}

memory_disk::node* memory_disk::open_file(handle file, std::string* err) {
  auto found = open_.find(file);
  if (found == open_.end()) {
    *err = bad_handle;
    return nullptr;
  }
  auto n = nodes_.find(found->second);
  if (n == nodes_.end()) {
    // Removed while open: the real disk would keep writing to the unnamed
    // file; nothing here reads it again.
    *err = no_such_file;
    return nullptr;
  }
  return &n->second;
}

bool memory_disk::directory_exists(const std::string& dir) const {
  if (dir == ".") return true;
  const node* n = at(dir);
  return n != nullptr && !n->link && n->what == kind::directory;
}

bool memory_disk::resolve(const std::string& name, std::string* path, std::string* err) {
  if (fails("resolve", err)) return false;
  std::string p = name;
  for (int hops = 0; hops <= link_limit; ++hops) {
    const node* n = at(p);
    if (n == nullptr || !n->link) {
      *path = p;
      return true;
    }
    p = n->target.rfind('/', 0) == 0 ? n->target : path_in(directory_of(p), n->target);
  }
  *err = link_loop;
  return false;
}

bool memory_disk::stat(const std::string& path, kind* what, std::string* err) {
  if (fails("stat", err)) return false;
  const node* n = at(path);
  if (n != nullptr && n->link) {
    *err = link_loop;
    return false;
  }
  *what = n == nullptr ? kind::missing : n->what;
  return true;
}

bool memory_disk::check_writable(const std::string& path, std::string* err) {
  if (fails("check_writable", err)) return false;
  const node* n = at(path);
  if (n == nullptr) {
    *err = no_such_file;
    return false;
  }
  if ((n->mode & 0222) == 0) {
    *err = permission_denied;
    return false;
  }
  return true;
}

bool memory_disk::check_readable(const std::string& path, std::string* err) {
  if (fails("check_readable", err)) return false;
  const node* n = at(path);
  if (n == nullptr) {
    *err = no_such_file;
    return false;
  }
  if ((n->mode & 0444) == 0) {
    *err = permission_denied;
    return false;
  }
  return true;
}

bool memory_disk::check_can_create(const std::string& path, std::string* err) {
  if (fails("check_can_create", err)) return false;
  if (!directory_exists(directory_of(path))) {
    *err = no_such_file;
    return false;
  }
  return true;
}

bool memory_disk::lock(const std::string& path, std::string* err) {
  if (fails("lock", err)) return false;
  if (!directory_exists(directory_of(path))) {
    *err = no_such_file;
    return false;
  }
  if (locked_) {
    *err = already_locked;
    return false;
  }
  locked_ = true;
  return true;
}

void memory_disk::unlock() {
  // Cannot fail; counted all the same, so that call numbers match the log.
  log_.emplace_back("unlock");
  held_log_.push_back(save_guard::holding());
  fail_at_call_.erase(++calls_);
  locked_ = false;
}

bool memory_disk::create_temporary(const std::string& path, handle* file, std::string* temporary,
                                   std::string* err) {
  if (fails("create_temporary", err)) return false;
  if (!directory_exists(directory_of(path))) {
    *err = no_such_file;
    return false;
  }
  char unique[16];
  std::snprintf(unique, sizeof unique, "%06d", ++next_temporary_);
  *temporary = temporary_path(path, unique);
  put_file(*temporary, "", 0600);
  *file = next_handle_++;
  open_[*file] = *temporary;
  return true;
}

bool memory_disk::open_existing(const std::string& path, handle* file, std::string* err) {
  const node* n = at(path);
  if (n == nullptr || n->link) {
    *err = n == nullptr ? no_such_file : link_loop;
    return false;
  }
  if (n->what != kind::regular) {
    *err = n->what == kind::directory ? is_a_directory : not_a_regular_file;
    return false;
  }
  *file = next_handle_++;
  open_[*file] = path;
  return true;
}

bool memory_disk::open_for_append(const std::string& path, handle* file, std::uint64_t* size,
                                  std::string* err) {
  if (fails("open_for_append", err) || !open_existing(path, file, err)) return false;
  *size = at(path)->bytes.size();
  return true;
}

bool memory_disk::open_for_rewrite(const std::string& path, handle* file, std::string* old,
                                   std::string* err) {
  if (fails("open_for_rewrite", err) || !open_existing(path, file, err)) return false;
  *old = at(path)->bytes;
  return true;
}

bool memory_disk::overwrite(handle file, std::string_view bytes, translation, std::string* err) {
  if (fails("overwrite", err)) return false;
  node* n = open_file(file, err);
  if (n == nullptr) return false;
  n->bytes = bytes;
  return true;
}

bool memory_disk::write(handle file, std::string_view text, std::string* err) {
  if (fails("write", err)) return false;
  node* n = open_file(file, err);
  if (n == nullptr) return false;
  n->bytes += text;
  return true;
}

bool memory_disk::sync(handle file, std::string* err) {
  if (fails("sync", err)) return false;
  return open_file(file, err) != nullptr;
}

bool memory_disk::truncate(handle file, std::uint64_t size, std::string* err) {
  if (fails("truncate", err)) return false;
  node* n = open_file(file, err);
  if (n == nullptr) return false;
  n->bytes.resize(size);
  return true;
}

bool memory_disk::close(handle file, std::string* err) {
  // A failing close still lets go of the file, as close(2) does.
  bool failed = fails("close", err);
  if (open_.erase(file) == 0 && !failed) {
    *err = bad_handle;
    return false;
  }
  return !failed;
}

bool memory_disk::give_identity(const std::string& path, handle file, std::string* err) {
  if (fails("give_identity", err)) return false;
  node* to = open_file(file, err);
  if (to == nullptr) return false;
  const node* from = at(path);
  if (from == nullptr) {
    to->mode = new_file_mode;
    return true;
  }
  if (from->links > 1) {
    *err = other_names;
    return false;
  }
  to->mode = from->mode;
  return true;
}

bool memory_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  if (fails("rename", err)) return false;
  auto source = nodes_.find(from);
  if (source == nodes_.end()) {
    *err = no_such_file;
    return false;
  }
  const node* target = at(to);
  if (target != nullptr && !target->link && target->what == kind::directory) {
    *err = is_a_directory;
    return false;
  }
  node moved = source->second;
  nodes_.erase(source);
  nodes_[to] = moved;
  // Open handles follow the file they name.
  for (auto& entry : open_)
    if (entry.second == from) entry.second = to;
  return true;
}

bool memory_disk::remove(const std::string& path, std::string* err) {
  if (fails("remove", err)) return false;
  if (nodes_.erase(path) == 0) {
    *err = no_such_file;
    return false;
  }
  return true;
}

bool memory_disk::sync_directory(const std::string& dir, std::string* err) {
  if (fails("sync_directory", err)) return false;
  if (!directory_exists(dir)) {
    *err = no_such_file;
    return false;
  }
  return true;
}
