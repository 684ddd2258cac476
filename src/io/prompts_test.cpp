#include "io/prompts.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view prompt = "P: ";

// Counts the prompts printed: the output must be nothing but prompts.
int prompts_in(const std::string& out) {
  int count = 0;
  for (std::string::size_type at = 0; (at = out.find(prompt, at)) != std::string::npos;
       at += prompt.size())
    ++count;
  EXPECT_EQ(out.size(), count * prompt.size()) << "output besides prompts: " << out;
  return count;
}

std::string unread(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct number_case {
  const char* input;
  int low, high;
  std::optional<int> value;  // nothing: input ended first
  int prompts;
  const char* rest;
};

TEST(AskNumber, ReadsByTheNumberRule) {
  const number_case cases[] = {
      // Bounds are inclusive.
      {"60", 60, 130, 60, 1, ""},
      {"130\n", 60, 130, 130, 1, "\n"},
      {"59 131 100", 60, 130, 100, 3, ""},
      // Signs: '+' is allowed, and every negative is below these ranges.
      {"+60\n", 60, 130, 60, 1, "\n"},
      {"-60 70", 60, 130, 70, 2, ""},
      {"-1 1", 0, 1, 1, 2, ""},
      // Whatever follows the digits is left for the next prompt.
      {"100x", 60, 130, 100, 1, "x"},
      {"12abc", 1, 20, 12, 1, "abc"},
      {"100-5", 60, 130, 100, 1, "-5"},
      // A word that is not a number is skipped whole, up to white space.
      {"abc 70", 60, 130, 70, 2, ""},
      {"r100 70", 60, 130, 70, 2, ""},
      {"-x\t70", 60, 130, 70, 2, ""},
      {"+ 70", 60, 130, 70, 2, ""},
      {"x-5 70", 60, 130, 70, 2, ""},
      {"--5 70", 60, 130, 70, 2, ""},
      // Too many digits for an int: consumed whole, refused, never wrapped.
      {"99999999999999999999 70", 60, 130, 70, 2, ""},
      {"4294967396 70", 60, 130, 70, 2, ""},
      {"2147483648 2147483647", 0, 2147483647, 2147483647, 2, ""},
      {"-2147483648", -2147483647 - 1, 0, -2147483647 - 1, 1, ""},
      {"-2147483649 5", -2147483647 - 1, 10, 5, 2, ""},
      // Leading zeros are no overflow.
      {"0000000000000000000100", 60, 130, 100, 1, ""},
      // All white space of the C locale is skipped, CR LF line ends too.
      {" \t\r\n\v\f90\r\n", 60, 130, 90, 1, "\r\n"},
      // End of input: no answer, and the prompt is not printed again.
      {"", 60, 130, std::nullopt, 1, ""},
      {" \r\n \n", 60, 130, std::nullopt, 1, ""},
      {"59", 60, 130, std::nullopt, 2, ""},
      {"abc", 60, 130, std::nullopt, 2, ""},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    console io{in, out, err};
    EXPECT_EQ(ask_number(io, prompt, c.low, c.high), c.value);
    EXPECT_EQ(prompts_in(out.str()), c.prompts);
    EXPECT_EQ(unread(in), c.rest);
    EXPECT_EQ(err.str(), "");
  }
}

struct char_case {
  const char* input;
  std::optional<char> value;
  int prompts;
  const char* rest;
};

TEST(AskChar, ReadsByTheCharacterRule) {
  const char_case cases[] = {
      {"r", 'r', 1, ""},
      // The rest of the line is left for the next prompt.
      {"r100\n", 'r', 1, "100\n"},
      {"  \t\r\nx\r\n", 'x', 1, "\r\n"},
      // Choices are case-sensitive; every refused character costs one prompt.
      {"R x", 'x', 2, ""},
      {"q1?x", 'x', 4, ""},
      {"\x80x", 'x', 2, ""},
      {"", std::nullopt, 1, ""},
      {"\n\n", std::nullopt, 1, ""},
      {"qq", std::nullopt, 3, ""},
  };
  for (const char_case& c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    console io{in, out, err};
    EXPECT_EQ(ask_char(io, prompt, "roecax"), c.value);
    EXPECT_EQ(prompts_in(out.str()), c.prompts);
    EXPECT_EQ(unread(in), c.rest);
  }
}

// The prompt must be on the console before the program waits for an answer.
TEST(AskChar, FlushesThePromptBeforeReading) {
  struct flush_counting_buffer : std::stringbuf {
    int flushes = 0;
    int sync() override {
      ++flushes;
      return std::stringbuf::sync();
    }
  } buffer;
  std::ostream out(&buffer);
  std::istringstream in("q x");
  std::ostringstream err;
  console io{in, out, err};
  EXPECT_EQ(ask_char(io, prompt, "x"), 'x');
  EXPECT_EQ(buffer.flushes, 2);
}

// A stream buffer whose reads fail after `good` characters, as a file
// buffer's do on a closed descriptor or a directory.
struct failing_buffer : std::streambuf {
  std::string good;
  explicit failing_buffer(std::string text) : good(std::move(text)) {
    setg(good.data(), good.data(), good.data() + good.size());
  }
  int_type underflow() override { throw std::ios_base::failure("read error"); }
};

TEST(AskNumber, ReadErrorEndsTheInput) {
  // What can be read before the error, and the prompts it costs.
  const std::pair<const char*, int> cases[] = {{"", 1}, {"12", 1}, {" abc", 1}, {"59\n", 2}};
  for (const auto& [good, prompts] : cases) {
    SCOPED_TRACE(good);
    failing_buffer buffer(good);
    std::istream in(&buffer);
    std::ostringstream out, err;
    console io{in, out, err};
    EXPECT_EQ(ask_number(io, prompt, 60, 130), std::nullopt);
    EXPECT_EQ(prompts_in(out.str()), prompts);
    failing_buffer again(good);
    std::istream in_again(&again);
    std::ostringstream out_again;
    console io_again{in_again, out_again, err};
    EXPECT_EQ(ask_char(io_again, prompt, "x"), std::nullopt);
  }
}

// A piece of typing that stands for Ctrl-Z and fg: the read that waited is
// reported interrupted, the program continued.
const std::string resumed = "(stopped and continued)";

// Standard input as a terminal gives it: what was typed comes in pieces,
// and a Ctrl-D typed after some characters hands them over, while one at
// the start of a piece reads as the end. Typing can go on after it.
struct terminal_buffer : std::streambuf {
  std::vector<std::string> pieces;  // "" is a Ctrl-D that reads as the end
  std::size_t next = 0;
  std::string current;
  int reads_after_end = 0;
  bool ended = false;

  explicit terminal_buffer(std::vector<std::string> typed) : pieces(std::move(typed)) {}
  int_type underflow() override {
    if (ended) ++reads_after_end;
    if (next == pieces.size()) return traits_type::eof();
    current = pieces[next++];
    if (current == resumed) throw input_resumed{};
    if (current.empty()) {
      ended = true;
      return traits_type::eof();
    }
    setg(current.data(), current.data(), current.data() + current.size());
    return traits_type::to_int_type(current[0]);
  }
};

// Whoever ended the input meant it: what is typed after it is never read.
TEST(Prompts, TheEndOfInputIsFinal) {
  struct final_case {
    const char* name;
    std::vector<std::string> typed;
    std::optional<int> number;  // what the speed question takes
    int prompts;                // the speed question's
  };
  const final_case cases[] = {
      {"a number, then the end", {"100", "", "i\n"}, 100, 1},
      {"a number and a line end, then the end", {"100\n", "", "i\n"}, 100, 1},
      {"a refused word, then the end", {"abc", "", "100\n"}, std::nullopt, 2},
      {"the end at once", {"", "100\n"}, std::nullopt, 1},
  };
  for (const final_case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_buffer buffer(c.typed);
    std::istream in(&buffer);
    std::ostringstream out, err;
    console io{in, out, err};
    EXPECT_EQ(ask_number(io, prompt, 60, 130), c.number);
    EXPECT_EQ(prompts_in(out.str()), c.prompts);
    // The next question is asked, and finds the input ended.
    out.str("");
    EXPECT_EQ(ask_char(io, prompt, "io"), std::nullopt);
    EXPECT_EQ(ask_number(io, prompt, 0, 9), std::nullopt);
    EXPECT_EQ(prompts_in(out.str()), 2);
    EXPECT_EQ(buffer.reads_after_end, 0);
    EXPECT_TRUE(in.eof());
  }
}

// Continued after a stop, the question is shown again and the answer read
// on: what was typed of it before the stop counts, and the answer is taken
// as if nothing had come between.
TEST(Prompts, AResumedReadShowsTheQuestionAgain) {
  struct resume_case {
    const char* name;
    std::vector<std::string> typed;
    bool number;                // the question: a number 60-130, or 'x' or 'y'
    std::optional<int> answer;  // a number, or a character's code
    int prompts;
  };
  const resume_case cases[] = {
      {"at a number's question", {resumed, "100\n"}, true, 100, 2},
      {"twice", {resumed, resumed, "100\n"}, true, 100, 3},
      {"half way through a number (a Ctrl-D handed '1' over)",
       {"1", resumed, "00\n"},
       true,
       100,
       2},
      {"after its sign", {"+", resumed, "70\n"}, true, 70, 2},
      {"after a refused answer", {"59\n", resumed, "70\n"}, true, 70, 3},
      {"then the end", {resumed, ""}, true, std::nullopt, 2},
      {"at a choice", {resumed, "y\n"}, false, 'y', 2},
      {"after white space at a choice", {"\n \n", resumed, "x"}, false, 'x', 2},
  };
  for (const resume_case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_buffer buffer(c.typed);
    std::istream in(&buffer);
    std::ostringstream out, err;
    console io{in, out, err};
    if (c.number) {
      EXPECT_EQ(ask_number(io, prompt, 60, 130), c.answer);
    } else {
      std::optional<char> answer = ask_char(io, prompt, "xy");
      EXPECT_EQ(answer ? std::optional<int>(*answer) : std::nullopt, c.answer);
    }
    EXPECT_EQ(prompts_in(out.str()), c.prompts);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
