#pragma once

#include <istream>
#include <ostream>

// The streams the program talks through. The entry point wires them to the
// standard streams; tests and the fuzzer wire them to strings.
struct console {
  std::istream& in;   // answers, typed at a terminal or piped in
  std::ostream& out;  // banner, menu, prompts and progress messages
  std::ostream& err;  // why something failed; never part of the dialogue
};

// How an action ended: it ran to its end (even after telling the user of a
// failure), or standard input ended before it could.
enum class outcome { done, input_ended };
