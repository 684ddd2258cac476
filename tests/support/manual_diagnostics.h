#pragma once

// The manual's DIAGNOSTICS (docs/stage_creator.1), read as the lines each
// entry stands for, so that the tests can hold the program's lines and the
// manual's entries to each other.
//
// An entry's tag is its first line: bold words are the line's own, italic
// ones (reason, user, n) stand for any text, even none, and "..." for whatever the
// line goes on with.

#include <regex>
#include <string>
#include <vector>

struct manual_entry {
  std::string tag;  // as a reader sees it: "stage_1_1: cannot open: reason"
  std::regex line;  // the lines of standard error it stands for
  // Its fixed words, in runs between the placeholders, the "..." and the
  // names of the stage file and the program, which the program's texts
  // take from constants of their own.
  std::vector<std::string> words;
};

// The manual's entries, read once.
const std::vector<manual_entry>& manual_diagnostics();

// The entries read from the text of a manual page.
std::vector<manual_entry> diagnostics_in(const std::string& page);

// The first entry that stands for `line`, or nullptr.
const manual_entry* entry_for(const std::vector<manual_entry>& entries, const std::string& line);

// Adds a test failure naming each whole line of `err` (one that ends with a
// line end) that no entry of the manual stands for.
void expect_documented(const std::string& err);
