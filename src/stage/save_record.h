#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The record a save sets on the stage before it changes a byte of it in
// place, and removes once the change is on stable storage (see the top of
// stage_file.cpp). It says who changed the stage, when, and how, and holds
// what the next run needs to tell the stage it finds from the old one, the
// new one, one torn between them, or one someone changed since, and to put
// the old one back.
//
// Its bytes are one header line of words, then the payload, kept short so
// that an addition's record fits in the file's own inode where the file
// system keeps small attributes there (ext4: 56 bytes), which costs no
// block to write:
//   1 a SAVER TIME OLD                          an addition; the payload is what it
//                                               adds
//   1 r SAVER TIME OLD HASH NEW                 a rewrite; the payload is the old stage
//                                               (OLD bytes), then the new one (NEW)
//   1 c SAVER TIME OLD HASH NEW NAME DEV INODE  a rewrite whose old stage is in the copy
//                                               NAME beside the stage; the payload is
//                                               the new stage
// "1" is the format's version; SAVER the saver's user id; TIME seconds since
// 1970; OLD and NEW the stage's lengths before and after the change; HASH
// the old stage's hash (hash_of(), in hex).
struct save_record {
  enum class change { rewrite, addition };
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

// The record's bytes.
std::string encode(const save_record& record);

// Reads a record's bytes; false, with the reason, for any that were not
// made by encode() (another format, lengths or hashes that do not agree).
bool decode(std::string_view bytes, save_record* record, std::string* why);

// A hash of `bytes`, continued from `seed` (FNV-1a, 64 bits): what ties a
// copy and a stage to their record.
constexpr std::uint64_t hash_start = 14695981039346656037ULL;
std::uint64_t hash_of(std::string_view bytes, std::uint64_t seed = hash_start);

// How the stage a record is on is found, against what its save would have
// left: the stage before the change, the stage after it, one torn between
// the two (each byte the old one's, the new one's, or zero; the length
// either, or between), or none of those, which only another change since
// can have made.
enum class found_as { old_stage, new_stage, torn, changed_since };
