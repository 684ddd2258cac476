#pragma once

#include <istream>
#include <ostream>
#include <string_view>

// The streams the program talks through. The entry point wires them to the
// standard streams; tests and the fuzzer wire them to strings.
struct console {
  std::istream& in;   // answers, typed at a terminal or piped in
  std::ostream& out;  // banner, menu, prompts and progress messages
  std::ostream& err;  // why something failed; never part of the dialogue
};

// What a read of the answers throws where the program, stopped while it
// waited for an answer (Ctrl-Z), has been continued (fg): the shell's lines
// have covered the question meanwhile, so the prompt shows it again and
// reads on. Only standard input at a terminal is read so (see
// standard_streams.h).
struct input_resumed {};

// Writes `text`, whole lines, to `to` with one call and flushes it. Standard
// error is flushed after every call made to it, each in one write to the
// system: a line that is put together first and written with this reaches
// the terminal whole, and what else reaches it meanwhile (the echo of keys
// typed ahead, another program's output) comes before or after the line,
// never inside it.
inline void write_whole(std::ostream& to, std::string_view text) {
  to.write(text.data(), static_cast<std::streamsize>(text.size()));
  to.flush();
}
