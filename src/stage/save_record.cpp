#include "stage/save_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The saver word of a record made where there are no user ids.
constexpr std::string_view no_user_word = "-1";

constexpr std::string_view addition_word = "a";
constexpr std::string_view inline_word = "r";
constexpr std::string_view copy_word = "c";

// Why a record is not read.
constexpr const char* not_a_record = "not a record this program made";

std::string hex(std::uint64_t value) {
  // Sixteen hex digits hold any 64-bit value, and one more char ends the string.
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The words of the header line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  // Two blanks running give an empty word, which the checks in decode() refuse; one blank at the
  // end gives none.
  while (!line.empty()) {
    std::size_t blank = line.find(' ');
    words.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return words;
}

// A whole number in `base`, with no sign, blank or anything after it, that
// 64 bits hold.
bool number(std::string_view word, int base, std::uint64_t* value) {
  if (word.empty() || word.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : word) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = base == 16 && c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
    const auto d = static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
    const auto b = static_cast<std::uint64_t>(base);
    if (n > (UINT64_MAX - d) / b) return false;
    n = n * b + d;
  }
  *value = n;
  return true;
}

// Whether the lengths a record gives are ones a save could have made: each
// no longer than a file offset holds, and the longest stage they make with
// what the record holds no longer either.
bool lengths_possible(std::uint64_t old_size, std::uint64_t added) {
  return old_size <= largest_stage && added <= largest_stage - old_size;
}

// The version word of a record, or 0 for none this program reads.
int version_of(std::string_view word) {
  for (int v = oldest_record_version; v <= record_version; ++v)
    if (word == std::to_string(v)) return v;
  return 0;
}

// The version whose hash is FNV-1a, 64 bits: its start and prime.
constexpr int fnv1a_version = 1;
constexpr std::uint64_t fnv_start = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

// XXH64's primes.
constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t p2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t p3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t p4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t p5 = 0x27D4EB2F165667C5ULL;

constexpr std::uint64_t rotl(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

// Little-endian words, read a byte at a time so that the hash is the same
// on every machine; GCC and Clang make one load of it where the machine is
// little-endian. Inline, or GCC calls it, at half the speed.
inline std::uint64_t word64(const unsigned char* b) {
  return std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 |
         std::uint64_t{b[3]} << 24 | std::uint64_t{b[4]} << 32 | std::uint64_t{b[5]} << 40 |
         std::uint64_t{b[6]} << 48 | std::uint64_t{b[7]} << 56;
}

inline std::uint64_t word32(const unsigned char* b) {
  return std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 |
         std::uint64_t{b[3]} << 24;
}

// A word mixed into one of the four lanes.
std::uint64_t mixed_in(std::uint64_t lane, std::uint64_t word) {
  return rotl(lane + word * p2, 31) * p1;
}

// A lane taken into the hash, at the end.
std::uint64_t merge(std::uint64_t hash, std::uint64_t lane) {
  return (hash ^ mixed_in(0, lane)) * p1 + p4;
}

// The last bytes, fewer than a stripe, and the final mix.
std::uint64_t finish(std::uint64_t h, const unsigned char* rest, std::size_t size) {
  for (; size >= 8; rest += 8, size -= 8) h = rotl(h ^ mixed_in(0, word64(rest)), 27) * p1 + p4;
  if (size >= 4) {
    h = rotl(h ^ word32(rest) * p1, 23) * p2 + p3;
    rest += 4;
    size -= 4;
  }
  for (; size > 0; ++rest, --size) h = rotl(h ^ *rest * p5, 11) * p1;
  h = (h ^ (h >> 33)) * p2;
  h = (h ^ (h >> 29)) * p3;
  return h ^ (h >> 32);
}

}  // namespace

stage_hash::stage_hash(int version)
    : version_(version), fnv_(fnv_start), lanes_{p1 + p2, p2, 0, 0 - p1} {}

std::size_t stage_hash::add_stripes(const unsigned char* bytes, std::size_t size) {
  // The lanes held in locals, which compilers keep in registers.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  std::size_t at = 0;
  for (; size - at >= stripe; at += stripe) {
    a = mixed_in(a, word64(bytes + at));
    b = mixed_in(b, word64(bytes + at + 8));
    c = mixed_in(c, word64(bytes + at + 16));
    d = mixed_in(d, word64(bytes + at + 24));
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
  return at;
}

void stage_hash::add(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (version_ == fnv1a_version) {
    for (std::size_t i = 0; i < n; ++i) fnv_ = (fnv_ ^ b[i]) * fnv_prime;
    return;
  }
  length_ += n;
  // A stripe an earlier piece began is completed first.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(stripe - pending_size_, n);
    std::memcpy(pending_ + pending_size_, b, take);
    pending_size_ += take;
    b += take;
    n -= take;
    if (pending_size_ < stripe) return;
    add_stripes(pending_, stripe);
    pending_size_ = 0;
  }
  const std::size_t taken = add_stripes(b, n);
  b += taken;
  n -= taken;
  if (n > 0) std::memcpy(pending_, b, n);
  pending_size_ = n;
}

std::uint64_t stage_hash::value() const {
  if (version_ == fnv1a_version) return fnv_;
  std::uint64_t h = p5;
  if (length_ >= stripe) {
    h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (std::uint64_t lane : lanes_) h = merge(h, lane);
  }
  return finish(h + length_, pending_, pending_size_);
}

std::uint64_t hash_of(std::string_view bytes, int version) {
  stage_hash hash(version);
  hash.add(bytes);
  return hash.value();
}

std::string encode(const save_record& r) {
  std::string text = std::to_string(r.version);
  const bool rewrite = r.kind == save_record::change::rewrite;
  const bool in_copy = rewrite && !r.copy.empty();
  text += ' ';
  text += !rewrite ? addition_word : in_copy ? copy_word : inline_word;
  text += ' ' + std::to_string(r.saver) + ' ' + std::to_string(r.time) + ' ' +
          std::to_string(r.old_size);
  if (rewrite) text += ' ' + hex(r.old_hash) + ' ' + std::to_string(r.added.size());
  if (in_copy)
    text += ' ' + r.copy + ' ' + std::to_string(r.copy_device) + ' ' + std::to_string(r.copy_inode);
  text += '\n';
  if (rewrite && !in_copy) text += r.old_bytes;
  text += r.added;
  return text;
}

bool decode(std::string_view bytes, save_record* r, std::string* why) {
  *why = not_a_record;
  *r = save_record{};
  const std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  const std::vector<std::string_view> w = words_of(bytes.substr(0, end));
  std::string_view payload = bytes.substr(end + 1);
  const int version = w.size() < 5 ? 0 : version_of(w[0]);
  if (version == 0) return false;
  r->version = version;
  const bool addition = w[1] == addition_word;
  const bool in_copy = w[1] == copy_word;
  if (!addition && !in_copy && w[1] != inline_word) return false;
  if (w.size() != (addition ? 5u : in_copy ? 10u : 7u)) return false;
  std::uint64_t saver = 0, time = 0;
  // A saver with no user id (Windows has none) is written as -1.
  const bool no_saver = w[2] == no_user_word;
  if ((!no_saver && !number(w[2], 10, &saver)) || !number(w[3], 10, &time) ||
      !number(w[4], 10, &r->old_size))
    return false;
  // No save was made after the largest time 64 bits hold, nor by a user id
  // that large.
  if (time > static_cast<std::uint64_t>(INT64_MAX) || saver > static_cast<std::uint64_t>(INT64_MAX))
    return false;
  r->saver = no_saver ? -1 : static_cast<long long>(saver);
  r->time = static_cast<std::int64_t>(time);
  r->kind = addition ? save_record::change::addition : save_record::change::rewrite;
  if (addition) {
    if (!lengths_possible(r->old_size, payload.size())) return false;
    r->added = std::string(payload);
    why->clear();
    return true;
  }
  std::uint64_t new_size = 0;
  if (!number(w[5], 16, &r->old_hash) || !number(w[6], 10, &new_size) ||
      r->old_size > largest_stage || new_size > largest_stage)
    return false;
  if (in_copy) {
    if (w[7].empty() || w[7].find('/') != std::string_view::npos ||
        w[7].find('\\') != std::string_view::npos || !number(w[8], 10, &r->copy_device) ||
        !number(w[9], 10, &r->copy_inode) || payload.size() != new_size)
      return false;
    r->copy = std::string(w[7]);
    r->added = std::string(payload);
    why->clear();
    return true;
  }
  // The old stage, then the new one; the old one must be what its hash says.
  // Compared so that no length, however large, wraps.
  if (r->old_size > payload.size() || payload.size() - r->old_size != new_size) return false;
  r->old_bytes = std::string(payload.substr(0, static_cast<std::size_t>(r->old_size)));
  if (hash_of(r->old_bytes, r->version) != r->old_hash) return false;
  r->added = std::string(payload.substr(static_cast<std::size_t>(r->old_size)));
  why->clear();
  return true;
}
