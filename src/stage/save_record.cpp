/*
 * Turns a save's record into bytes and back, so that a later run can judge and undo a change to
 * the stage. encode() writes one header line of words and then the raw payload; decode() cuts at
 * the first line end, splits the header, and lets the second word decide how many words must
 * follow and how the payload is divided. Both must change together, as a word added to one makes
 * the other refuse the record.
 */
#include "stage/save_record.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::string_view version = "1";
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

// A whole number in `base`, with no sign, blank or anything after it.
bool number(std::string_view word, int base, std::uint64_t* value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (word.empty() || word.size() > 20) return false;
  for (char c : word) {
    bool digit = c >= '0' && c <= '9';
    bool letter = base == 16 && c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
  }
  std::string text(word);
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, base);
  return end == text.c_str() + text.size();
}

}  // namespace

std::uint64_t hash_of(std::string_view bytes, std::uint64_t seed) {
  constexpr std::uint64_t prime = 1099511628211ULL;
  // Taken as unsigned, since a signed char above 127 would spread its sign over the upper bits and
  // change the hash.
  for (unsigned char c : bytes) seed = (seed ^ c) * prime;
  return seed;
}

// An addition of "x" by user 1000 at time 5 to a stage of 12 bytes gives "1 a 1000 5 12", a line
// end, then "x".
std::string encode(const save_record& r) {
  std::string text(version);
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

// The reason is set first and cleared only on success. After false, the record may be partly
// filled and is not to be used.
bool decode(std::string_view bytes, save_record* r, std::string* why) {
  *why = not_a_record;
  *r = save_record{};
  const std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  const std::vector<std::string_view> w = words_of(bytes.substr(0, end));
  std::string_view payload = bytes.substr(end + 1);
  if (w.size() < 5 || w[0] != version) return false;
  const bool addition = w[1] == addition_word;
  const bool in_copy = w[1] == copy_word;
  if (!addition && !in_copy && w[1] != inline_word) return false;
  if (w.size() != (addition ? 5u : in_copy ? 10u : 7u)) return false;
  std::uint64_t saver = 0, time = 0;
  if (!number(w[2], 10, &saver) || !number(w[3], 10, &time) || !number(w[4], 10, &r->old_size))
    return false;
  r->saver = static_cast<long long>(saver);
  r->time = static_cast<std::int64_t>(time);
  r->kind = addition ? save_record::change::addition : save_record::change::rewrite;
  if (addition) {
    r->added = std::string(payload);
    why->clear();
    return true;
  }
  std::uint64_t new_size = 0;
  if (!number(w[5], 16, &r->old_hash) || !number(w[6], 10, &new_size)) return false;
  if (in_copy) {
    // A bare name keeps the copy in the stage's own directory once the two are joined into a path.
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
  if (payload.size() != r->old_size + new_size) return false;
  // With lengths 3 and 2, the payload "abcde" splits into "abc", the old stage, and "de", the new
  // one.
  r->old_bytes = std::string(payload.substr(0, static_cast<std::size_t>(r->old_size)));
  if (hash_of(r->old_bytes) != r->old_hash) return false;
  r->added = std::string(payload.substr(static_cast<std::size_t>(r->old_size)));
  why->clear();
  return true;
}
