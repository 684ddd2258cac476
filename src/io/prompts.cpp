#include "io/prompts.h"

#include <climits>
#include <ios>
#include <istream>
#include <streambuf>
#include <string>

namespace {

using traits = std::char_traits<char>;

bool is_white(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void show_prompt(console& io, std::string_view prompt) {
  io.out << prompt;
  io.out.flush();
}

// The answers' stream as the rules read it, for the question `prompt`
// asks. End of input is final: once a read has met it, the stream's
// end-of-file state is set and nothing more is read from it. A terminal
// gives more after a Ctrl-D, but whoever pressed it meant the end. A read
// that reports the program continued after a stop shows the question again
// and reads on, the answer so far kept.
class answers {
 public:
  answers(console& io, std::string_view prompt)
      : io_(io), prompt_(prompt), buffer_(*io.in.rdbuf()) {}

  // The next character, unread, or eof.
  int peek() {
    if (ended()) return traits::eof();
    for (;;) {
      try {
        return noted(buffer_.sgetc());
      } catch (const input_resumed&) {
        show_prompt(io_, prompt_);
      }
    }
  }
  // Consumes the character peek() gave; returns the next one, unread, or eof.
  int next() {
    take();
    return peek();
  }
  // Consumes the character peek() gave.
  void take() { buffer_.sbumpc(); }
  // The input has ended, or cannot be read: it is over for good.
  void end() { io_.in.setstate(std::ios::eofbit); }

 private:
  bool ended() const { return io_.in.eof(); }
  int noted(int c) {
    if (c == traits::eof()) end();
    return c;
  }

  console& io_;
  std::string_view prompt_;
  std::streambuf& buffer_;
};

// Consumes white space; returns the first other character, unread, or eof.
int skip_white(answers& in) {
  int c = in.peek();
  while (c != traits::eof() && is_white(c)) c = in.next();
  return c;
}

// Consumes everything up to the next white space or the end of input.
void skip_word(answers& in) {
  int c = in.peek();
  while (c != traits::eof() && !is_white(c)) c = in.next();
}

// What the number rule found at the start of the remaining input.
struct number_answer {
  enum { end_of_input, not_a_number, too_large, number } kind;
  int value;  // meaningful for `number` only
};

// The number rule. Digits are taken one at a time and never stored, so an
// answer of any length costs constant memory.
number_answer read_number(answers& in) {
  int c = skip_white(in);
  if (c == traits::eof()) return {number_answer::end_of_input, 0};
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = in.next();
  }
  if (!is_digit(c)) {
    skip_word(in);
    return {number_answer::not_a_number, 0};
  }
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long magnitude = 0;
  bool fits = true;
  for (; is_digit(c); c = in.next()) {
    if (fits) magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) fits = false;
  }
  if (!fits) return {number_answer::too_large, 0};
  return {number_answer::number, static_cast<int>(negative ? -magnitude : magnitude)};
}

// Reads one answer by `rule`. A read error on standard input (a closed
// descriptor, a directory, a terminal that hung up) ends the input just as
// its end does; the file buffer reports one by throwing.
template <typename answer, typename read_rule>
answer read_answer(answers& in, answer at_end, read_rule rule) {
  try {
    return rule(in);
  } catch (const std::ios_base::failure&) {
    in.end();
    return at_end;
  }
}

int read_char(answers& in) {
  int c = skip_white(in);
  if (c != traits::eof()) in.take();
  return c;
}

}  // namespace

std::optional<char> ask_char(console& io, std::string_view prompt, std::string_view allowed) {
  answers in(io, prompt);
  for (;;) {
    show_prompt(io, prompt);
    int c = read_answer(in, traits::eof(), read_char);
    if (c == traits::eof()) return std::nullopt;
    char answer = traits::to_char_type(c);
    if (allowed.find(answer) != std::string_view::npos) return answer;
  }
}

std::optional<int> ask_number(console& io, std::string_view prompt, int low, int high) {
  answers in(io, prompt);
  for (;;) {
    show_prompt(io, prompt);
    number_answer answer =
        read_answer(in, number_answer{number_answer::end_of_input, 0}, read_number);
    if (answer.kind == number_answer::end_of_input) return std::nullopt;
    if (answer.kind == number_answer::number && low <= answer.value && answer.value <= high)
      return answer.value;
  }
}
