#include "stage/save_record.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::string_view first_line = "stage_creator save record 1";
constexpr std::string_view rewrite_word = "rewrite";
constexpr std::string_view addition_word = "addition";

// Why a record is not read.
constexpr const char* not_a_record = "not a record this program made";

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The words of one header line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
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
  for (unsigned char c : bytes) seed = (seed ^ c) * prime;
  return seed;
}

std::string encode(const save_record& r) {
  const bool rewrite = r.kind == save_record::change::rewrite;
  std::string text(first_line);
  text += "\nchange ";
  text += rewrite ? rewrite_word : addition_word;
  text += "\nsaver " + std::to_string(r.saver);
  text += "\ntime " + std::to_string(r.time);
  text += "\nold " + std::to_string(r.old_size) + " " + hex(r.old_hash);
  text += "\nnew " + std::to_string(r.added.size()) + " " + hex(hash_of(r.added));
  if (rewrite && !r.copy.empty())
    text += "\ncopy " + r.copy + " " + std::to_string(r.copy_device) + " " +
            std::to_string(r.copy_inode);
  text += "\n\n";
  if (rewrite && r.copy.empty()) text += r.old_bytes;
  text += r.added;
  return text;
}

bool decode(std::string_view bytes, save_record* r, std::string* why) {
  *why = not_a_record;
  *r = save_record{};
  std::size_t end = bytes.find("\n\n");
  if (end == std::string_view::npos) return false;
  std::string_view header = bytes.substr(0, end + 1);
  std::string_view payload = bytes.substr(end + 2);
  bool kind_seen = false, saver_seen = false, time_seen = false, old_seen = false, new_seen = false;
  std::uint64_t new_size = 0, new_hash = 0;
  bool first = true;
  while (!header.empty()) {
    std::size_t line_end = header.find('\n');
    std::string_view line = header.substr(0, line_end);
    header.remove_prefix(line_end + 1);
    if (first) {
      if (line != first_line) return false;
      first = false;
      continue;
    }
    std::vector<std::string_view> w = words_of(line);
    std::uint64_t a = 0, b = 0;
    if (w.size() == 2 && w[0] == "change" && !kind_seen) {
      if (w[1] == rewrite_word)
        r->kind = save_record::change::rewrite;
      else if (w[1] == addition_word)
        r->kind = save_record::change::addition;
      else
        return false;
      kind_seen = true;
    } else if (w.size() == 2 && w[0] == "saver" && !saver_seen && number(w[1], 10, &a)) {
      r->saver = static_cast<long long>(a);
      saver_seen = true;
    } else if (w.size() == 2 && w[0] == "time" && !time_seen && number(w[1], 10, &a)) {
      r->time = static_cast<std::int64_t>(a);
      time_seen = true;
    } else if (w.size() == 3 && w[0] == "old" && !old_seen && number(w[1], 10, &a) &&
               number(w[2], 16, &b)) {
      r->old_size = a;
      r->old_hash = b;
      old_seen = true;
    } else if (w.size() == 3 && w[0] == "new" && !new_seen && number(w[1], 10, &a) &&
               number(w[2], 16, &b)) {
      new_size = a;
      new_hash = b;
      new_seen = true;
    } else if (w.size() == 4 && w[0] == "copy" && r->copy.empty() && !w[1].empty() &&
               w[1].find('/') == std::string_view::npos && number(w[2], 10, &a) &&
               number(w[3], 10, &b)) {
      r->copy = std::string(w[1]);
      r->copy_device = a;
      r->copy_inode = b;
    } else {
      return false;
    }
  }
  if (!kind_seen || !saver_seen || !time_seen || !old_seen || !new_seen) return false;
  const bool rewrite = r->kind == save_record::change::rewrite;
  if (!rewrite && !r->copy.empty()) return false;
  // The payload holds exactly what the header says.
  const bool old_here = rewrite && r->copy.empty();
  const std::uint64_t old_here_size = old_here ? r->old_size : 0;
  if (payload.size() != old_here_size + new_size) return false;
  if (old_here) {
    r->old_bytes = std::string(payload.substr(0, static_cast<std::size_t>(r->old_size)));
    if (hash_of(r->old_bytes) != r->old_hash) return false;
  }
  r->added = std::string(payload.substr(static_cast<std::size_t>(old_here_size)));
  if (hash_of(r->added) != new_hash) return false;
  why->clear();
  return true;
}
