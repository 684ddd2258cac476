#include "stage/new_file_rights.h"

namespace {

// Why an access list the stage has cannot be read: no error number the
// system gives says it.
constexpr const char* unreadable_access_list = "Invalid argument";

// The entries the mask bounds: all but everyone else's.
bool in_mask(std::uint16_t tag) { return tag != entry_tag::other; }

// The owner and group the stage has, where a file this program makes in
// `dir` gets others: this user, and the directory's group where that is
// set-group-ID, this user's own otherwise. Only root may hand a file to
// another user; a member of the stage's group may give it that group.
bool give_owner(disk& d, const disk::facts& stage, disk::handle made, const disk::facts& dir,
                std::string* err) {
  const long long made_group = (dir.mode & 02000) != 0 ? dir.group : d.user_group();
  if (stage.owner == d.user() && stage.group == made_group) return true;
  return d.set_owner(made, stage.owner, stage.group, err);
}

// Every attribute of the stage, given to `made` as it is; `*access_list`
// tells whether the access list was among them. One that went between the
// listing and its reading is not there to give.
bool give_attributes(disk& d, disk::handle stage, disk::handle made, bool* access_list,
                     std::string* err) {
  std::vector<std::string> names;
  if (!d.list_attributes(stage, &names, err)) return false;
  const std::string list_name = d.can().access_list;
  std::string value;
  for (const std::string& name : names) {
    switch (d.read_attribute(stage, name, &value, err)) {
      case disk::attribute::found: break;
      case disk::attribute::none: continue;
      case disk::attribute::unsupported:
      case disk::attribute::failed: return false;
    }
    if (d.write_attribute(made, name, value, err) != disk::set::done) return false;
    *access_list = *access_list || name == list_name;
  }
  return true;
}

// An access list the directory gave the new file, which the stage lacks,
// is taken away: it is looked for first, so that none is removed where
// there is none.
bool drop_given_access_list(disk& d, disk::handle made, std::string* err) {
  const std::string list_name = d.can().access_list;
  std::string value;
  switch (d.read_attribute(made, list_name, &value, err)) {
    case disk::attribute::found: return d.remove_attribute(made, list_name, err);
    case disk::attribute::none:
    case disk::attribute::unsupported: return true;
    case disk::attribute::failed: break;
  }
  return false;
}

}  // namespace

bool give_stage_identity(disk& d, disk::handle stage, const disk::facts& stage_facts,
                         disk::handle made, const disk::facts& dir, std::string* err) {
  if (!give_owner(d, stage_facts, made, dir, err)) return false;
  bool access_list = false;
  if (!give_attributes(d, stage, made, &access_list, err)) return false;
  if (!access_list && !drop_given_access_list(d, made, err)) return false;
  if (!d.can().permission_bits) return true;
  // The permissions it was made with were made less by the umask or by the
  // access list the directory gave, or were its maker's alone where it was
  // made with a name; an access list given from the stage set them again
  // but for the set-id and sticky bits, and a new owner cleared the set-id
  // bits. They are set where they are not the stage's.
  const unsigned wanted = stage_facts.mode & 07777;
  disk::facts now;
  if (!d.look_open(made, &now, err)) return false;
  return now.mode == wanted || d.set_mode(made, wanted, err);
}

std::vector<access_entry> copy_readers(const std::vector<access_entry>& stage_list,
                                       unsigned stage_mode, long long stage_owner,
                                       long long maker) {
  const std::vector<access_entry> entries =
      stage_list.empty() ? entries_of_mode(stage_mode) : stage_list;
  std::uint16_t owner_bits = 0;
  std::vector<access_entry> copy;
  bool named = false;
  std::uint16_t mask = 0;
  for (const access_entry& e : entries) {
    if (e.tag == entry_tag::mask) continue;
    if (e.tag == entry_tag::owner) {
      owner_bits = e.bits;
      copy.push_back({entry_tag::owner, 06, no_entry_id});
      continue;
    }
    if (e.tag == entry_tag::user && static_cast<long long>(e.id) == stage_owner) continue;
    const std::uint16_t bits = e.bits & read_bit;
    copy.push_back({e.tag, bits, e.id});
    named = named || e.tag == entry_tag::user || e.tag == entry_tag::named_group;
    if (in_mask(e.tag)) mask |= bits;
  }
  if (stage_owner != maker && (owner_bits & read_bit) != 0) {
    copy.push_back({entry_tag::user, read_bit, static_cast<std::uint32_t>(stage_owner)});
    named = true;
    mask |= read_bit;
  }
  if (named) copy.push_back({entry_tag::mask, mask, no_entry_id});
  return copy;
}

unsigned copy_mode(unsigned stage_mode) { return (stage_mode & 0444) | 0600; }

bool give_copy_rights(disk& d, disk::handle stage, const disk::facts& stage_facts,
                      disk::handle copy, std::string* err) {
  if (stage_facts.group != disk::no_id && !d.set_owner(copy, disk::no_id, stage_facts.group, err))
    return false;
  const std::string list_name = d.can().access_list;
  std::string value;
  const disk::attribute got = d.read_attribute(stage, list_name, &value, err);
  if (got == disk::attribute::failed) return false;
  const bool has_list = got == disk::attribute::found;
  if (!d.can().permission_bits)  // the stage's own, whole
    return !has_list || d.write_attribute(copy, list_name, value, err) == disk::set::done;
  std::vector<access_entry> entries;
  if (has_list && !parse_access_list(value, &entries)) {
    *err = unreadable_access_list;
    return false;
  }
  const std::string list =
      access_list_bytes(copy_readers(entries, stage_facts.mode, stage_facts.owner, d.user()));
  switch (d.write_attribute(copy, list_name, list, err)) {
    case disk::set::done: return true;
    case disk::set::unsupported: return d.set_mode(copy, copy_mode(stage_facts.mode), err);
    case disk::set::exists:
    case disk::set::too_large:
    case disk::set::failed: break;
  }
  return false;
}
