// The manual's DIAGNOSTICS held to the program's own texts, both ways. Each
// line of standard error that a whole-process test sees must have its
// entry: the tests' support checks every run's lines as it ends
// (expect_documented). Here each entry's fixed words must still be among
// the texts the program is built from, so that an entry cannot outlive its
// line or drift from its wording.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/manual_diagnostics.h"
#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path sources = fs::path(STAGE_CREATOR_SOURCE_PATH) / "src";

// Skips a comment at `at`, if one starts there; true when it did.
bool skip_comment(const std::string& code, std::string::size_type* at) {
  if (code.compare(*at, 2, "//") == 0) {
    *at = code.find('\n', *at);
    if (*at == std::string::npos) *at = code.size();
    return true;
  }
  if (code.compare(*at, 2, "/*") == 0) {
    *at = code.find("*/", *at + 2);
    *at = *at == std::string::npos ? code.size() : *at + 2;
    return true;
  }
  return false;
}

// Reads the literal (string or character) whose opening quote is at `at`,
// escapes as the text means them and line ends, tabs as blanks; leaves
// `at` past its closing quote.
std::string read_literal(const std::string& code, std::string::size_type* at) {
  const char quote = code[*at];
  std::string text;
  for (++*at; *at < code.size() && code[*at] != quote; ++*at) {
    char c = code[*at];
    if (c == '\\' && *at + 1 < code.size()) {
      c = code[++*at];
      if (c == 'n' || c == 'r' || c == 't') c = ' ';
    }
    text += c;
  }
  ++*at;
  return text;
}

// The string literals of a source file, comments skipped, and literals
// that stand side by side joined, as the compiler joins them.
std::vector<std::string> literals_in(const std::string& code) {
  std::vector<std::string> texts;
  bool joins = false;  // only blanks and comments since the last literal
  for (std::string::size_type at = 0; at < code.size();) {
    if (skip_comment(code, &at)) continue;
    const char c = code[at];
    if (c == '"' || c == '\'') {
      std::string text = read_literal(code, &at);
      if (c == '\'') {
        joins = false;
      } else if (joins) {
        texts.back() += text;
      } else {
        texts.push_back(text);
        joins = true;
      }
      continue;
    }
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') joins = false;
    ++at;
  }
  return texts;
}

// Every text of the program's sources, its own tests left out.
std::vector<std::string> program_texts() {
  std::vector<std::string> texts;
  for (const fs::directory_entry& file : fs::recursive_directory_iterator(sources)) {
    const std::string name = file.path().filename().string();
    const std::string ext = file.path().extension().string();
    if ((ext != ".cpp" && ext != ".h") || name.find("_test.") != std::string::npos) continue;
    for (std::string& text : literals_in(read_file(file.path()))) texts.push_back(text);
  }
  return texts;
}

std::string trimmed(const std::string& text) {
  const char* around = " :;,.";
  const std::string::size_type first = text.find_first_not_of(around);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(around) - first + 1);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool is_number(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `words` is in one of the texts, or spans texts the program puts
// one after another: it begins as one text ends, goes on with whole texts
// or figures the program works out (60 in "60 s"), and ends as one begins,
// each cut at a blank.
bool in_texts(const std::string& words, const std::vector<std::string>& texts, bool first = true) {
  if (!first && is_number(words)) return true;
  for (const std::string& text : texts) {
    if (first ? text.find(words) != std::string::npos : trimmed(text).rfind(words, 0) == 0)
      return true;
  }
  for (std::string::size_type cut = words.find(' '); cut != std::string::npos;
       cut = words.find(' ', cut + 1)) {
    const std::string head = trimmed(words.substr(0, cut));
    const std::string rest = trimmed(words.substr(cut + 1));
    bool begins = !first && is_number(head);
    for (const std::string& text : texts) {
      if (begins) break;
      const std::string t = trimmed(text);
      begins = first ? ends_with(t, head) : t == head;
    }
    if (begins && in_texts(rest, texts, false)) return true;
  }
  return false;
}

TEST(Manual, EachDiagnosticsEntryIsInTheProgramsTexts) {
  const std::vector<manual_entry>& entries = manual_diagnostics();
  ASSERT_FALSE(entries.empty()) << "no DIAGNOSTICS entries read from docs/stage_creator.1";
  const std::vector<std::string> texts = program_texts();
  for (const manual_entry& entry : entries) {
    EXPECT_FALSE(entry.words.empty()) << "the entry \"" << entry.tag << "\" has no fixed words";
    for (const std::string& words : entry.words)
      EXPECT_TRUE(in_texts(words, texts))
          << "DIAGNOSTICS of docs/stage_creator.1 has the entry\n  " << entry.tag
          << "\nbut no text of the program's in src/ holds \"" << words
          << "\": mend the entry to the line the program prints, or remove it if the program "
             "no longer prints it";
  }
}

// What an entry stands for, read from a page of the manual's form: bold
// is the line's own, italic any text, "..." whatever follows; entries
// outside DIAGNOSTICS are not its own.
TEST(Manual, AnEntryStandsForTheLinesItsTagDescribes) {
  const std::string page =
      ".SH DIAGNOSTICS\n"
      "Each of these lines goes to standard error.\n"
      ".TP\n"
      ".BI \"stage_1_1: cannot open: \" reason\n"
      "The stage cannot be saved.\n"
      ".TP\n"
      ".B \"stage_1_1: waiting for ...\"\n"
      "A wait.\n"
      ".TP\n"
      ".BI \"stage_1_1: \" n \" more stay\\-put\"\n"
      ".TQ\n"
      ".B \"Input ended ...\"\n"
      "More.\n"
      ".SH FILES\n"
      ".TP\n"
      ".B stage_1_1\n";
  const std::vector<manual_entry> entries = diagnostics_in(page);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].tag, "stage_1_1: cannot open: reason");
  EXPECT_EQ(entries[0].words, std::vector<std::string>{"cannot open"});
  EXPECT_EQ(entries[2].words, std::vector<std::string>{"more stay-put"});
  const std::pair<const char*, bool> lines[] = {
      {"stage_1_1: cannot open: Permission denied", true},
      // What varies may be empty, as an empty operand is.
      {"stage_1_1: cannot open: ", true},
      {"stage_1_1: cannot open", false},
      {"xstage_1_1: cannot open: Is a directory", false},
      {"stage_1_1: waiting for another program's save to end", true},
      {"stage_1_1: waiting for", false},
      {"stage_1_1: 3 more stay-put", true},
      {"stage_1_1: 3 more stay-put here", false},
      {"Input ended before the dialogue was finished", true},
      {"stage_1_1", false},
  };
  for (const auto& [line, documented] : lines)
    EXPECT_EQ(entry_for(entries, line) != nullptr, documented) << line;
}

// The parts of the program's texts the check reads: comments are no text,
// side-by-side literals are one, a character literal is none.
TEST(Manual, TheProgramsTextsAreItsLiterals) {
  const std::string code =
      "// \"a comment\"\n"
      "constexpr char a[] = \"first \"  /* \"no\" */\n"
      "    \"line\\n\";\n"
      "char quote = '\"';\n"
      "std::string b = std::string(\"x\") + \"y\";\n";
  EXPECT_EQ(literals_in(code), (std::vector<std::string>{"first line ", "x", "y"}));
  const std::vector<std::string> texts = {" was cut short, and ", "on %Y at %H:%M UTC",
                                          "stage_1_1 was saved; "};
  const std::pair<const char*, bool> words[] = {
      {"was cut short", true},
      {"UTC was cut short", true},
      {"at %H:%M UTC was cut short, and", true},
      {"UTC was cut long", false},
      {"UTC 60 was cut short", true},
      {"UTC 6O was cut short", false},
      {"was saved", true},
      {"was kept", false},
  };
  for (const auto& [w, found] : words) EXPECT_EQ(in_texts(w, texts), found) << w;
}

}  // namespace
