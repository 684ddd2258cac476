#pragma once

#include <optional>
#include <string_view>

#include "io/console.h"

// Every question of every dialogue goes through these two prompts. Each
// prints its prompt, flushes it and reads an answer, and repeats both until
// the answer is acceptable; nothing else is printed for a refused answer.
//
// Reading rules, shared by both: white space (blank, tab, line feed,
// carriage return, vertical tab, form feed) before an answer is skipped, and
// whatever follows an answer stays unread for the next prompt.
//
// Both return nothing when standard input ends (or cannot be read) before an
// answer arrives; the prompt is then not printed again. The end is final:
// once a read has met it, even one that ended an answer (digits and then the
// end), every later prompt is printed, finds the input ended and reads
// nothing more. The stream's end-of-file state keeps it.
//
// A read that throws input_resumed (the program was stopped at a terminal
// and continued) prints the prompt again and reads on, keeping what of the
// answer was read before it.

// Takes the next character; returns it when it is one of `allowed`.
std::optional<char> ask_char(console& io, std::string_view prompt, std::string_view allowed);

// Takes an optionally signed decimal integer; returns it when low <= value <=
// high. A word that is not a number is skipped up to the next white space; a
// number too large for an int is skipped whole and refused.
std::optional<int> ask_number(console& io, std::string_view prompt, int low, int high);
