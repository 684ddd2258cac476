// The record a save keeps on the stage, read as the untrusted bytes it is:
// whatever a writer of the stage set as "user.stage_creator". Each input is
// decoded; nothing may throw or crash, a record read must be one a save
// could have made (lengths that no file offset outgrows, alone or added),
// and it must come back field for field through encode() and decode().
// Its seeds are tests/fuzz/record_corpus, one file a kind of record or a
// kind of record no save makes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stage/save_record.h"

namespace {

void require(bool holds, const char* what, std::string_view bytes) {
  if (holds) return;
  std::fprintf(stderr, "record fuzzer: %s\n%.*s\n", what, static_cast<int>(bytes.size()),
               bytes.data());
  std::abort();
}

bool same_fields(const save_record& a, const save_record& b) {
  return a.version == b.version && a.kind == b.kind && a.saver == b.saver && a.time == b.time &&
         a.old_size == b.old_size && a.old_hash == b.old_hash && a.added == b.added &&
         a.old_bytes == b.old_bytes && a.copy == b.copy && a.copy_device == b.copy_device &&
         a.copy_inode == b.copy_inode;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  save_record r;
  std::string why;
  if (!decode(bytes, &r, &why)) {
    require(!why.empty(), "a record refused without a reason", bytes);
    return 0;
  }
  require(why.empty(), "a record read with a reason", bytes);
  const bool addition = r.kind == save_record::change::addition;
  require(r.old_size <= largest_stage, "an old length past any file's", bytes);
  require(r.added.size() <= largest_stage - (addition ? r.old_size : 0),
          "a new length past any file's", bytes);
  require(r.time >= 0 && r.saver >= -1, "a time or a saver no save gives", bytes);
  require(addition || !r.copy.empty() || r.old_bytes.size() == r.old_size,
          "a rewrite holding another length of old stage than it says", bytes);
  require(r.copy.find('/') == std::string::npos && r.copy.find('\\') == std::string::npos,
          "a copy named outside the stage's directory", bytes);
  const std::string again = encode(r);
  save_record back;
  require(decode(again, &back, &why), "a record read cannot be read once made again", again);
  require(same_fields(back, r), "a record made again reads back otherwise", again);
  require(encode(back) == again, "a record made twice differs", again);
  return 0;
}
