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
