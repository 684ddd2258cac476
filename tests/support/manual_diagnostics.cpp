/*
 * Checks the lines a program wrote to standard error against the tags in the DIAGNOSTICS section
 * of its manual page. The page is read once, on first use; each tag line is split into runs of
 * fixed words and placeholders, which are joined into one regular expression and a list of the
 * fixed words. The error text is then cut into lines, and a line that no expression matches as a
 * whole becomes a test failure.
 */
#include "tests/support/manual_diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace {

constexpr const char* manual_path = STAGE_CREATOR_MANUAL_PATH;
constexpr const char* section = ".SH DIAGNOSTICS";
constexpr const char* more = "...";
// The names the program's lines take from constants of their own.
const std::vector<std::string> names = {"stage_1_1", "stage_creator"};

// One run of a tag in one font: the line's own words, or a placeholder.
struct run {
  std::string text;
  bool placeholder;
};

// The escapes a tag may hold, as a reader sees them.
std::string unescaped(const std::string& text) {
  static const std::pair<std::string, std::string> escapes[] = {
      {"\\-", "-"}, {"\\&", ""}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\e", "\\"}, {"\\ ", " "}};
  std::string plain;
  // Goes left to right and does not look again at what it has put out: the backslash that \e
  // leaves cannot start another escape, so \e- becomes \- and not a plain dash. An escape that is
  // not in the table is copied as it stands.
  for (std::string::size_type at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [escape, shown] : escapes) {
      if (text.compare(at, escape.size(), escape) == 0) {
        plain += shown;
        at += escape.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += text[at++];
  }
  return plain;
}

// A request's arguments: words split at blanks, or quoted.
std::vector<std::string> arguments(const std::string& text) {
  std::vector<std::string> words;
  std::string::size_type at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
    } else if (text[at] == '"') {
      std::string::size_type end = text.find('"', at + 1);
      // An unclosed quote takes the rest of the text; at then ends up past the size, which stops
      // the loop.
      if (end == std::string::npos) end = text.size();
      words.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      std::string::size_type end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      words.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return words;
}

// A tag line as runs: ".B" and ".I" set all their words in one font, ".BI"
// and the like alternate two fonts, word by word; italic is a placeholder.
std::vector<run> runs_of(const std::string& tag) {
  if (tag.empty() || tag[0] != '.') return {{unescaped(tag), false}};
  const std::string::size_type end = tag.find(' ');
  const std::string fonts = tag.substr(1, end == std::string::npos ? end : end - 1);
  std::vector<std::string> words = arguments(end == std::string::npos ? "" : tag.substr(end));
  std::vector<run> runs;
  if (fonts.size() == 1) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    runs.push_back({unescaped(joined), fonts == "I"});
  } else {
    // No blank is put between these words, so one that the line has must be inside quotes: .BI
    // "cannot open: " reason gives the fixed run "cannot open: " and the placeholder reason. A
    // third word is back in the first font.
    for (std::size_t i = 0; i < words.size(); ++i)
      runs.push_back({unescaped(words[i]), fonts[i % fonts.size()] == 'I'});
  }
  return runs;
}

std::string regex_escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Fixed text as a pattern: "..." stands for anything.
std::string fixed_pattern(const std::string& text) {
  std::string pattern;
  std::string::size_type at = 0;
  // The 3 is the length of more; "open (...)" becomes open \(.*\), with the brackets escaped and
  // the dots not.
  for (std::string::size_type found; (found = text.find(more, at)) != std::string::npos;
       at = found + 3)
    pattern += regex_escaped(text.substr(at, found - at)) + ".*";
  return pattern + regex_escaped(text.substr(at));
}

std::string trimmed(const std::string& text) {
  const char* around = " :;,.";
  const std::string::size_type first = text.find_first_not_of(around);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(around) - first + 1);
}

// Fixed text cut at "..." and at the names, in runs of words.
void add_words(const std::string& text, std::vector<std::string>* words) {
  std::vector<std::string> pieces = {text};
  std::vector<std::string> cuts = names;
  cuts.push_back(more);
  // Each cut works on the pieces left by the one before. "stage_1_1: cannot open: ..." first loses
  // the name, then the dots, and trimming leaves "cannot open"; pieces of blanks and punctuation
  // alone are dropped.
  for (const std::string& cut : cuts) {
    std::vector<std::string> finer;
    for (const std::string& piece : pieces) {
      std::string::size_type at = 0;
      for (std::string::size_type found; (found = piece.find(cut, at)) != std::string::npos;
           at = found + cut.size())
        finer.push_back(piece.substr(at, found - at));
      finer.push_back(piece.substr(at));
    }
    pieces = std::move(finer);
  }
  for (const std::string& piece : pieces)
    if (!trimmed(piece).empty()) words->push_back(trimmed(piece));
}

manual_entry entry_of(const std::string& tag_line) {
  manual_entry entry;
  std::string pattern;
  for (const run& r : runs_of(tag_line)) {
    entry.tag += r.text;
    if (r.placeholder) {
      pattern += ".*";
    } else {
      pattern += fixed_pattern(r.text);
      add_words(r.text, &entry.words);
    }
  }
  entry.line = std::regex(pattern);
  return entry;
}

}  // namespace

std::vector<manual_entry> diagnostics_in(const std::string& page) {
  std::vector<manual_entry> entries;
  std::istringstream lines(page);
  bool inside = false;
  bool tag_next = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inside = line == section;
      continue;
    }
    if (!inside) continue;
    // Tested before tag_next is set again, because a tag stands on the line after its request.
    if (tag_next) entries.push_back(entry_of(line));
    // .TQ gives an entry another tag.
    tag_next = line == ".TP" || line == ".TQ";
  }
  return entries;
}

const std::vector<manual_entry>& manual_diagnostics() {
  // A page that cannot be opened gives an empty list, which expect_documented reports as a failure
  // of its own.
  static const std::vector<manual_entry> entries = [] {
    std::ifstream page(manual_path, std::ios::binary);
    return diagnostics_in(
        std::string(std::istreambuf_iterator<char>(page), std::istreambuf_iterator<char>()));
  }();
  return entries;
}

const manual_entry* entry_for(const std::vector<manual_entry>& entries, const std::string& line) {
  // The first match in page order wins, so a broad tag hides a narrower one after it. The pointer
  // is into entries and must not outlive its elements.
  for (const manual_entry& entry : entries)
    if (std::regex_match(line, entry.line)) return &entry;
  return nullptr;
}

void expect_documented(const std::string& err) {
  const std::vector<manual_entry>& entries = manual_diagnostics();
  if (entries.empty()) {
    ADD_FAILURE() << "no DIAGNOSTICS entries could be read from " << manual_path;
    return;
  }
  std::string::size_type at = 0;
  // Text after the last newline is not looked up, so a line cut short causes no failure; an empty
  // line is looked up like the others.
  for (std::string::size_type end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = err.substr(at, end - at);
    if (entry_for(entries, line) == nullptr)
      ADD_FAILURE() << "this line of standard error has no entry in DIAGNOSTICS of "
                       "docs/stage_creator.1:\n  "
                    << line
                    << "\nadd one: .TP, then a tag with the line's fixed words in bold and "
                       "what varies in italic (.BI), \"...\" for the rest, then what it means";
  }
}
