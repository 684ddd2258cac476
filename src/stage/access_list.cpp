/*
 * Turns access entries into the attribute's bytes and back, field by field and little-endian
 * whatever the machine's own order, and makes three entries from a file mode.
 */
#include "stage/access_list.h"

#include <algorithm>

namespace {

constexpr std::uint32_t access_list_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;

// Goes from the last byte to the first: 02 00 00 00 gives 2. The caller makes sure the bytes are
// there.
std::uint32_t little(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

void put_little(std::string* to, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) to->push_back(static_cast<char>(value & 0xff));
}

}  // namespace

bool parse_access_list(std::string_view bytes, std::vector<access_entry>* entries) {
  entries->clear();
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  // The size is tested first, so a short buffer is refused before its version is read; a header
  // alone passes and gives no entries.
  if (bytes.size() < header_size || (bytes.size() - header_size) % entry_size != 0 ||
      little(at, 4) != access_list_version)
    return false;
  for (std::size_t i = header_size; i < bytes.size(); i += entry_size)
    entries->push_back({static_cast<std::uint16_t>(little(at + i, 2)),
                        static_cast<std::uint16_t>(little(at + i + 2, 2)), little(at + i + 4, 4)});
  return true;
}

std::string access_list_bytes(std::vector<access_entry> entries) {
  // Sorts its own copy, so the caller's order stays as it was.
  std::sort(entries.begin(), entries.end(), [](const access_entry& a, const access_entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string bytes;
  put_little(&bytes, access_list_version, 4);
  for (const access_entry& e : entries) {
    put_little(&bytes, e.tag, 2);
    put_little(&bytes, e.bits, 2);
    put_little(&bytes, e.id, 4);
  }
  return bytes;
}

std::vector<access_entry> entries_of_mode(unsigned mode) {
  // Mode 0640 gives 6, 4 and 0; bits above the lowest nine are dropped.
  return {{entry_tag::owner, static_cast<std::uint16_t>((mode >> 6) & 07), no_entry_id},
          {entry_tag::group, static_cast<std::uint16_t>((mode >> 3) & 07), no_entry_id},
          {entry_tag::other, static_cast<std::uint16_t>(mode & 07), no_entry_id}};
}
