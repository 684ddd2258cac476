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
// Its bytes: a header of "key value" lines, an empty line, then the payload.
//   stage_creator save record 1
//   change rewrite|addition
//   saver <user id>
//   time <seconds since 1970>
//   old <length> <hash>          the stage before the change
//   new <length> <hash>          a rewrite: the new stage; an addition: what it adds
//   copy <name> <device> <inode> a rewrite whose old stage is in a copy
//
// The payload is the new stage (or the addition), preceded, for a rewrite
// with no copy, by the old stage.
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
