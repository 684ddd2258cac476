#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The record a save sets on the stage before it changes a byte of it in
// place, and removes once the change is on stable storage (see
// stage_file.h). It says who changed the stage, when, and how, and holds
// what the next run needs to tell the stage it finds from the old one, the
// new one, one torn between them, or one someone changed since, and to put
// the old one back.
//
// Its bytes are one header line of words, then the payload, kept short so
// that an addition's record fits in the file's own inode where the file
// system keeps small attributes there (ext4: 56 bytes), which costs no
// block to write:
//   V a SAVER TIME OLD                          an addition; the payload is what it
//                                               adds
//   V r SAVER TIME OLD HASH NEW                 a rewrite; the payload is the old stage
//                                               (OLD bytes), then the new one (NEW)
//   V c SAVER TIME OLD HASH NEW NAME DEV INODE  a rewrite whose old stage is in the copy
//                                               NAME beside the stage; the payload is
//                                               the new stage
// V is the format's version; SAVER the saver's user id; TIME seconds since
// 1970; OLD and NEW the stage's lengths before and after the change; HASH
// the old stage's hash, in hex, of the kind the version names:
//   1  FNV-1a, 64 bits: what 4.0 writes, still read so that a save 4.0
//      left cut short is finished;
//   2  XXH64 with seed 0, many times faster on a large stage: what this
//      version writes.
// The two versions differ in nothing else.
constexpr int oldest_record_version = 1;
constexpr int record_version = 2;

// The longest stage any save can make or find: the largest file offset a
// system holds (2^63 - 1). A record whose lengths go past it, alone or
// added, is none a save made.
constexpr std::uint64_t largest_stage = 0x7fffffffffffffffULL;

struct save_record {
  enum class change { rewrite, addition };
  // The format it was read in, which its hash is of: a record made here is
  // of the version this program writes.
  int version = record_version;
  change kind = change::rewrite;
  long long saver = -1;
  std::int64_t time = 0;
  std::uint64_t old_size = 0;
  std::uint64_t old_hash = 0;  // a rewrite's; 0 for an addition
  std::string added;           // the new stage, or the addition
  // A rewrite's old stage: held here, or in the copy named here.
  std::string old_bytes;
  std::string copy;  // empty where the old stage is held here
  std::uint64_t copy_device = 0;
  std::uint64_t copy_inode = 0;
};

// The record's bytes, of its version.
std::string encode(const save_record& record);

// Reads a record's bytes, of either version; false, with the reason, for
// any that were not made by encode() or by 4.0 (another format, lengths or
// hashes that do not agree).
bool decode(std::string_view bytes, save_record* record, std::string* why);

// The old stage's hash, of the kind a record of `version` holds (see
// above): what ties a copy and a stage to their record. The stage can be fed
// in pieces, split anywhere, as it is read: the value is the one of all the
// bytes at once.
class stage_hash {
 public:
  explicit stage_hash(int version);
  void add(std::string_view bytes);
  std::uint64_t value() const;

 private:
  static constexpr std::size_t stripe = 32;  // what XXH64 takes at a time
  // Takes every whole stripe of the `size` bytes; tells how many bytes.
  std::size_t add_stripes(const unsigned char* bytes, std::size_t size);

  int version_;
  std::uint64_t fnv_;                   // version 1's state
  std::uint64_t lanes_[4];              // version 2's, with the rest below
  unsigned char pending_[stripe] = {};  // the start of a stripe still to come
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

// The hash of `bytes`, all at once.
std::uint64_t hash_of(std::string_view bytes, int version);

// How the stage a record is on is found, against what its save would have
// left: the stage before the change, the stage after it, one torn between
// the two (each byte the old one's, the new one's, or zero; the length
// either, or between), or none of those, which only another change since
// can have made.
enum class found_as { old_stage, new_stage, torn, changed_since };
