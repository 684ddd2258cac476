#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An access list as Linux keeps it in a file's attribute
// "system.posix_acl_access": a version, then entries of a tag, permission
// bits and an id, sorted by tag and id. Read and written here as plain
// values, so that what a save gives a file is decided, and tested, apart
// from the disk that sets it.
struct access_entry {
  std::uint16_t tag = 0;
  std::uint16_t bits = 0;  // read 4, write 2, execute 1
  std::uint32_t id = 0;    // a named user's or group's; no_entry_id for the others
  bool operator==(const access_entry& o) const {
    return tag == o.tag && bits == o.bits && id == o.id;
  }
};

// The kinds of entry: the file's owner, a named user, the file's group, a
// named group, the mask that bounds the named entries and the group, and
// everyone else.
namespace entry_tag {
constexpr std::uint16_t owner = 0x01, user = 0x02, group = 0x04, named_group = 0x08, mask = 0x10,
                        other = 0x20;
}
constexpr std::uint32_t no_entry_id = 0xffffffff;
constexpr std::uint16_t read_bit = 4;

// The entries of an access list's attribute: false for bytes not in that
// form.
bool parse_access_list(std::string_view bytes, std::vector<access_entry>* entries);

// The attribute's bytes for `entries`, which it sorts.
std::string access_list_bytes(std::vector<access_entry> entries);

// The entries the permission bits of `mode` stand for: the owner's, the
// group's and everyone else's.
std::vector<access_entry> entries_of_mode(unsigned mode);
