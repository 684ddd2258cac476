#include "io/prompts.h"

#include <climits>
#include <ios>
#include <streambuf>
#include <string>

namespace {

using traits = std::char_traits<char>;

bool is_white(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Consumes white space; returns the first other character, unread, or eof.
int skip_white(std::streambuf& in) {
  int c = in.sgetc();
  while (c != traits::eof() && is_white(c)) c = in.snextc();
  return c;
}

// Consumes everything up to the next white space or the end of input.
void skip_word(std::streambuf& in) {
  int c = in.sgetc();
  while (c != traits::eof() && !is_white(c)) c = in.snextc();
}

// What the number rule found at the start of the remaining input.
struct number_answer {
  enum { end_of_input, not_a_number, too_large, number } kind;
  int value;  // meaningful for `number` only
};

// The number rule. Digits are taken one at a time and never stored, so an
// answer of any length costs constant memory.
number_answer read_number(std::streambuf& in) {
  int c = skip_white(in);
  if (c == traits::eof()) return {number_answer::end_of_input, 0};
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = in.snextc();
  }
  if (!is_digit(c)) {
    skip_word(in);
    return {number_answer::not_a_number, 0};
  }
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long magnitude = 0;
  bool fits = true;
  for (; is_digit(c); c = in.snextc()) {
    if (fits) magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) fits = false;
  }
  if (!fits) return {number_answer::too_large, 0};
  return {number_answer::number, static_cast<int>(negative ? -magnitude : magnitude)};
}

void show_prompt(console& io, std::string_view prompt) {
  io.out << prompt;
  io.out.flush();
}

// Reads one answer by `rule`. A read error on standard input (a closed
// descriptor, a directory, a terminal that hung up) ends the input just as
// its end does; the file buffer reports one by throwing.
template <typename answer, typename read_rule>
answer read_answer(std::streambuf& in, answer at_end, read_rule rule) {
  try {
    return rule(in);
  } catch (const std::ios_base::failure&) {
    return at_end;
  }
}

int read_char(std::streambuf& in) {
  int c = skip_white(in);
  if (c != traits::eof()) in.sbumpc();
  return c;
}

}  // namespace

std::optional<char> ask_char(console& io, std::string_view prompt, std::string_view allowed) {
  std::streambuf& in = *io.in.rdbuf();
  for (;;) {
    show_prompt(io, prompt);
    int c = read_answer(in, traits::eof(), read_char);
    if (c == traits::eof()) return std::nullopt;
    char answer = traits::to_char_type(c);
    if (allowed.find(answer) != std::string_view::npos) return answer;
  }
}

std::optional<int> ask_number(console& io, std::string_view prompt, int low, int high) {
  std::streambuf& in = *io.in.rdbuf();
  for (;;) {
    show_prompt(io, prompt);
    number_answer answer =
        read_answer(in, number_answer{number_answer::end_of_input, 0}, read_number);
    if (answer.kind == number_answer::end_of_input) return std::nullopt;
    if (answer.kind == number_answer::number && low <= answer.value && answer.value <= high)
      return answer.value;
  }
}
