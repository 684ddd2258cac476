#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "app/interruption.h"
#include "app/menu.h"
#include "app/options.h"
#include "io/console.h"
#include "stage/real_disk.h"

#ifndef _WIN32
#include <unistd.h>

#include "io/standard_streams.h"
#endif

namespace {

constexpr const char* output_failed = "stage_creator: cannot write standard output: ";
constexpr const char* out_of_memory = "stage_creator: out of memory\n";
constexpr char line_end = '\n';

int run(int argc, char** argv, std::istream& in, std::ostream& out) {
  // --help, --version and wrong use end the program before the menu.
  if (std::optional<int> early = handle_options(argc, argv, out, std::cerr)) return *early;
  install_interruption_handlers();
  real_disk disk;
  real_host system;
  console io{in, out, std::cerr};
  // A save holds little in memory whatever the stage's size; should memory
  // still run out, the program ends saying so, the stage as a save left it.
  try {
    return main_menu(io, disk, system);
  } catch (const std::bad_alloc&) {
    // A text that is ready: nothing more can be had from memory.
    std::cerr << out_of_memory;
    return 1;
  }
}

// Standard output that could not be written is told once, at the end.
int finish(int status, bool output_written, const char* reason) {
  if (output_written) return status;
  write_whole(std::cerr, std::string(output_failed) + reason + line_end);
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
#ifdef _WIN32
  // The C++ streams, in text mode; each prompt is flushed before its answer
  // is read.
  int status = run(argc, argv, std::cin, std::cout);
  bool written = static_cast<bool>(std::cout.flush());
  return finish(status, written, "write error");
#else
  // The program's own buffering: each prompt leaves in one write, flushed
  // just before its answer is read.
  input_buffer in_buffer(STDIN_FILENO);
  output_buffer out_buffer(STDOUT_FILENO);
  // At a terminal, a question is shown again once the program is continued
  // after Ctrl-Z, below the shell's lines; piped runs print what they did.
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) in_buffer.wake_on_resume();
  std::istream in(&in_buffer);
  std::ostream out(&out_buffer);
  int status = run(argc, argv, in, out);
  out.flush();
  return finish(status, out_buffer.error() == 0, std::strerror(out_buffer.error()));
#endif
}
