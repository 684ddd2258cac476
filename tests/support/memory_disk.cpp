#include "tests/support/memory_disk.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>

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
constexpr const char* owner_not_kept = "a new file cannot be given the stage's owner and group";

// What a new file's permissions are here: 0666 less a umask of 022.
constexpr unsigned new_file_mode = 0644;

// As many links as a path may pass through before it counts as a loop.
constexpr int link_limit = 40;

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

}  // namespace

void memory_disk::put_file(const std::string& path, const std::string& bytes, unsigned mode,
                           int links) {
  node n;
  n.bytes = bytes;
  n.mode = mode;
  n.links = links;
  put(path, n);
}

void memory_disk::put_directory(const std::string& path, unsigned mode) {
  node n;
  n.what = kind::directory;
  n.mode = mode;
  put(path, n);
}

void memory_disk::put_link(const std::string& path, const std::string& target) {
  node n;
  n.link = true;
  n.target = target;
  put(path, n);
}

void memory_disk::put_other(const std::string& path) {
  node n;
  n.what = kind::other;
  put(path, n);
}

void memory_disk::give(const std::string& path, long long owner, long long group) {
  auto found = nodes_.find(path);
  if (found == nodes_.end()) return;
  found->second.owner = owner;
  found->second.group = group;
}

void memory_disk::put(const std::string& path, node n) {
  auto before = nodes_.find(path);
  if (before != nodes_.end()) note_unnamed(before->second);
  if (!n.link && n.what == kind::regular) {
    n.inode = next_inode_++;
    stored_[n.inode] = {{n.bytes, n.mode}};
  }
  // There since the power last came on: every state a cut may find its
  // directory in has it.
  auto history = name_history_.find(directory_of(path));
  if (history != name_history_.end())
    for (auto& names : history->second) names[path] = n;
  nodes_[path] = std::move(n);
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
  if (between_) between_();
  log_.emplace_back(operation);
  held_log_.push_back(signals_held_back());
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

bool memory_disk::takes_names(const std::string& dir, std::string* err) const {
  if (!directory_exists(dir)) {
    *err = no_such_file;
    return false;
  }
  const node* n = at(dir);
  if (n != nullptr && (n->mode & 0200) == 0) {
    *err = permission_denied;
    return false;
  }
  return true;
}

memory_disk::file_state memory_disk::written(int inode) const {
  for (const auto& entry : nodes_)
    if (!entry.second.link && entry.second.what == kind::regular && entry.second.inode == inode)
      return {entry.second.bytes, entry.second.mode};
  return unnamed_.at(inode);
}

std::vector<memory_disk::file_state> memory_disk::stored_forms(int inode) const {
  const file_state now = written(inode);
  std::vector<file_state> forms;
  for (const file_state& stored : stored_.at(inode)) {
    add_once(&forms, stored);
    if (stored == now) continue;
    add_once(&forms, now);
    const std::string& old_bytes = stored.bytes;
    const std::string& new_bytes = now.bytes;
    if (new_bytes.size() >= old_bytes.size() &&
        new_bytes.compare(0, old_bytes.size(), old_bytes) == 0) {
      // Added to: a part of the addition, up to the end of a block.
      for (std::size_t end = (old_bytes.size() / block_size + 1) * block_size;
           end < new_bytes.size(); end += block_size)
        add_once(&forms, {new_bytes.substr(0, end), now.mode});
      continue;
    }
    // Rewritten: the first `blocks` written back, the rest not, the length
    // old or new. A block written back holds the new bytes over the old.
    const std::size_t longest = std::max(old_bytes.size(), new_bytes.size());
    for (std::size_t blocks = 0; blocks * block_size < longest + block_size; ++blocks) {
      const std::size_t cut = std::min(blocks * block_size, longest);
      std::string mixed = sized(old_bytes, longest);
      mixed.replace(0, std::min(cut, new_bytes.size()), new_bytes, 0,
                    std::min(cut, new_bytes.size()));
      for (std::size_t size : {old_bytes.size(), new_bytes.size()})
        add_once(&forms, {sized(mixed, size), now.mode});
    }
  }
  return forms;
}

std::map<std::string, memory_disk::node> memory_disk::names_in(const std::string& dir) const {
  std::map<std::string, node> names;
  for (const auto& entry : nodes_)
    if (directory_of(entry.first) == dir) names.insert(entry);
  return names;
}

void memory_disk::before_name_change(const std::string& dir) {
  auto& history = name_history_[dir];
  if (history.empty()) history.push_back(names_in(dir));
}

void memory_disk::after_name_change(const std::string& dir) {
  name_history_[dir].push_back(names_in(dir));
}

void memory_disk::note_unnamed(const node& n) {
  if (!n.link && n.what == kind::regular) unnamed_[n.inode] = {n.bytes, n.mode};
}

std::vector<memory_disk> memory_disk::after_power_cut() const {
  // Each directory with names not yet stored, as at any state since its
  // last sync.
  std::vector<std::map<std::string, node>> namings{nodes_};
  for (const auto& history : name_history_) {
    std::vector<std::map<std::string, node>> more;
    for (const auto& naming : namings) {
      for (const auto& names : history.second) {
        std::map<std::string, node> chosen;
        for (const auto& entry : naming)
          if (directory_of(entry.first) != history.first) chosen.insert(entry);
        chosen.insert(names.begin(), names.end());
        more.push_back(std::move(chosen));
      }
    }
    namings = std::move(more);
  }
  // Each regular file in one of its stored forms: every name of one file
  // in the same form.
  std::vector<memory_disk> disks;
  for (const auto& naming : namings) {
    std::vector<std::map<std::string, node>> found{naming};
    std::vector<int> inodes;
    for (const auto& entry : naming)
      if (!entry.second.link && entry.second.what == kind::regular)
        add_once(&inodes, entry.second.inode);
    for (int inode : inodes) {
      std::vector<std::map<std::string, node>> more;
      for (const file_state& form : stored_forms(inode)) {
        for (auto one : found) {
          for (auto& entry : one) {
            if (entry.second.link || entry.second.what != kind::regular ||
                entry.second.inode != inode)
              continue;
            entry.second.bytes = form.bytes;
            entry.second.mode = form.mode;
          }
          more.push_back(std::move(one));
        }
      }
      found = std::move(more);
    }
    for (auto& nodes : found) {
      memory_disk d;
      d.next_inode_ = next_inode_;
      d.next_temporary_ = next_temporary_;
      for (const auto& entry : nodes)
        if (!entry.second.link && entry.second.what == kind::regular)
          d.stored_[entry.second.inode] = {{entry.second.bytes, entry.second.mode}};
      d.nodes_ = std::move(nodes);
      disks.push_back(std::move(d));
    }
  }
  return disks;
}

bool memory_disk::resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
                          std::string* err) {
  if (fails("resolve", err)) return false;
  links->clear();
  std::string p = name;
  for (int hops = 0; hops <= link_limit; ++hops) {
    const node* n = at(p);
    if (n == nullptr || !n->link) {
      *path = p;
      return true;
    }
    links->push_back({p, n->owner, facts_of(directory_of(p))});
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

bool memory_disk::allows(const std::string& path, unsigned bits, std::string* err) const {
  const node* n = at(path);
  if (n == nullptr) {
    *err = no_such_file;
    return false;
  }
  if ((n->mode & bits) == 0) {
    *err = permission_denied;
    return false;
  }
  return true;
}

bool memory_disk::check(const std::string& path, need what, std::string* err) {
  switch (what) {
    case need::write: return !fails("check_writable", err) && allows(path, 0222, err);
    case need::read: return !fails("check_readable", err) && allows(path, 0444, err);
    case need::create: break;
  }
  if (fails("check_can_create", err)) return false;
  return takes_names(directory_of(path), err);
}

bool memory_disk::lock(const std::string& path, const waiting_call&, std::string* why) {
  // A failing lock is one the file system does not give: the save goes on.
  if (fails("lock", why)) return false;
  if (!directory_exists(directory_of(path))) {
    *why = no_such_file;
    return false;
  }
  if (locked_) {
    *why = already_locked;
    return false;
  }
  locked_ = true;
  return true;
}

bool memory_disk::look(const std::string& path, facts* found, std::string* err) {
  if (fails("look", err)) return false;
  *found = facts_of(path);
  return true;
}

disk::facts memory_disk::facts_of(const std::string& path) const {
  facts f;
  facts* found = &f;
  const node* n = at(path);
  if (path == "." && n == nullptr) {
    found->what = kind::directory;
    found->mode = 0755;
    found->owner = found->group = this_user;
    return f;
  }
  if (n == nullptr) return f;
  found->link = n->link;
  found->what = n->what;
  found->size = n->bytes.size();
  found->mode = n->mode;
  found->owner = n->owner;
  found->group = n->group;
  found->names = static_cast<unsigned>(n->links);
  found->device = 1;
  found->inode = static_cast<std::uint64_t>(n->inode);
  found->append_only = n->append_only;
  return f;
}

bool memory_disk::may_write(long long owner, const facts& file) {
  // Here every user is in its own group alone.
  return owner == file.owner || ((file.mode & 0020) != 0 && owner == file.group);
}

bool memory_disk::names_beside(const std::string& path, const std::string& prefix,
                               std::vector<std::string>* names, std::string* err) {
  if (fails("names_beside", err)) return false;
  names->clear();
  const std::string dir = directory_of(path);
  if (!directory_exists(dir)) {
    *err = no_such_file;
    return false;
  }
  for (const auto& entry : nodes_)
    if (directory_of(entry.first) == dir && entry.first.compare(0, prefix.size(), prefix) == 0)
      names->push_back(entry.first);
  return true;
}

void memory_disk::unlock() {
  // Cannot fail; counted all the same, so that call numbers match the log.
  if (between_) between_();
  log_.emplace_back("unlock");
  held_log_.push_back(signals_held_back());
  fail_at_call_.erase(++calls_);
  locked_ = false;
}

bool memory_disk::create_temporary(const std::string& path, handle* file, std::string* temporary,
                                   std::string* err) {
  if (fails("create_temporary", err) || !takes_names(directory_of(path), err)) return false;
  char unique[16];
  std::snprintf(unique, sizeof unique, "%06d", ++next_temporary_);
  *temporary = temporary_path(path, unique);
  const std::string dir = directory_of(path);
  before_name_change(dir);
  node made;
  made.mode = 0600;
  made.inode = next_inode_++;
  stored_[made.inode] = {{"", made.mode}};
  nodes_[*temporary] = made;
  after_name_change(dir);
  *file = next_handle_++;
  open_[*file] = *temporary;
  return true;
}

bool memory_disk::open_named(const std::string& path, const facts& expected, handle* file,
                             std::string* err) {
  const node* n = at(path);
  if (n == nullptr || n->link) {
    *err = n == nullptr ? no_such_file : link_loop;
    return false;
  }
  if (n->what != kind::regular) {
    *err = n->what == kind::directory ? is_a_directory : not_a_regular_file;
    return false;
  }
  if (expected.what != kind::missing && static_cast<std::uint64_t>(n->inode) != expected.inode) {
    *err = stage_replaced;
    return false;
  }
  *file = next_handle_++;
  open_[*file] = path;
  return true;
}

bool memory_disk::open_for_append(const std::string& path, const facts& expected,
                                  const waiting_call&, handle* file, std::uint64_t* size,
                                  std::string* err) {
  if (fails("open_for_append", err) || !open_named(path, expected, file, err)) return false;
  *size = at(path)->bytes.size();
  return true;
}

bool memory_disk::open_existing(const std::string& path, const facts& expected, access,
                                const waiting_call&, handle* file, std::string* err) {
  return !fails("open_existing", err) && open_named(path, expected, file, err);
}

bool memory_disk::read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                          std::size_t* got, std::string* err) {
  if (fails("read_at", err)) return false;
  node* n = open_file(file, err);
  if (n == nullptr) return false;
  *got =
      offset >= n->bytes.size() ? 0 : n->bytes.copy(into, size, static_cast<std::size_t>(offset));
  return true;
}

bool memory_disk::write_at(handle file, std::uint64_t offset, std::string_view bytes,
                           std::string* err) {
  if (fails("write_at", err)) return false;
  node* n = open_file(file, err);
  if (n == nullptr) return false;
  const std::size_t at = static_cast<std::size_t>(offset);
  if (n->bytes.size() < at + bytes.size()) n->bytes.resize(at + bytes.size(), '\0');
  n->bytes.replace(at, bytes.size(), bytes);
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
  if (fails("sync", err)) {
    // It may have stored any part of what it was to store.
    std::string ignored;
    if (node* n = open_file(file, &ignored)) stored_[n->inode] = stored_forms(n->inode);
    return false;
  }
  node* n = open_file(file, err);
  if (n == nullptr) return false;
  stored_[n->inode] = {{n->bytes, n->mode}};
  return true;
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

bool memory_disk::give_identity(const std::string&, const facts& stage, handle file,
                                std::string* err) {
  if (fails("give_identity", err)) return false;
  node* to = open_file(file, err);
  if (to == nullptr) return false;
  if (stage.what == kind::missing) {
    to->mode = new_file_mode;
    return true;
  }
  // Only root may hand a file to another user.
  if (stage.owner != this_user) {
    *err = owner_not_kept;
    return false;
  }
  to->mode = stage.mode;
  to->group = stage.group;
  return true;
}

bool memory_disk::give_copy_rights(const facts& stage, handle file, std::string* err) {
  if (fails("give_copy_rights", err)) return false;
  node* to = open_file(file, err);
  if (to == nullptr) return false;
  to->mode = (stage.mode & 0444) | 0600;
  to->group = stage.group;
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
  if (!takes_names(directory_of(from), err) || !takes_names(directory_of(to), err)) return false;
  for (const std::string& dir : {directory_of(from), directory_of(to)}) before_name_change(dir);
  if (target != nullptr) note_unnamed(*target);
  node moved = source->second;
  nodes_.erase(source);
  nodes_[to] = moved;
  for (const std::string& dir : {directory_of(from), directory_of(to)}) after_name_change(dir);
  // Open handles follow the file they name.
  for (auto& entry : open_)
    if (entry.second == from) entry.second = to;
  return true;
}

bool memory_disk::remove(const std::string& path, std::string* err) {
  if (fails("remove", err)) return false;
  auto found = nodes_.find(path);
  if (found == nodes_.end()) {
    *err = no_such_file;
    return false;
  }
  const std::string dir = directory_of(path);
  if (!takes_names(dir, err)) return false;
  before_name_change(dir);
  note_unnamed(found->second);
  nodes_.erase(found);
  after_name_change(dir);
  return true;
}

bool memory_disk::replace(const std::string& from, const std::string& to, bool* moved,
                          std::string* err) {
  *moved = false;
  if (!rename(from, to, err)) return false;
  *moved = true;
  return sync_directory(directory_of(to), err);
}

bool memory_disk::retire(const std::string& path, bool* gone, std::string* err) {
  *gone = false;
  if (!remove(path, err)) return false;
  *gone = true;
  return sync_directory(directory_of(path), err);
}

bool memory_disk::sync_directory(const std::string& dir, std::string* err) {
  if (fails("sync_directory", err)) return false;
  if (!directory_exists(dir)) {
    *err = no_such_file;
    return false;
  }
  name_history_.erase(dir);
  return true;
}

bool signals_held_back() {
#ifdef _WIN32
  return false;
#else
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  sigset_t held = save_guard::held_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    if (sigismember(&held, signal_number) == 1 && sigismember(&now, signal_number) != 1)
      return false;
  return true;
#endif
}
