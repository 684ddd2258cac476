#include <cstring>
#include <iostream>

#include "app/interruption.h"
#include "app/menu.h"
#include "io/console.h"
#include "stage/real_disk.h"

#ifndef _WIN32
#include <unistd.h>

#include "io/standard_streams.h"
#endif

namespace {

constexpr const char* output_failed = "stage_creator: cannot write standard output: ";

}  // namespace

int main() {
  install_interruption_handlers();
  real_disk disk;
#ifdef _WIN32
  // The C++ streams in text mode; each prompt is flushed before its answer
  // is read.
  std::ios::sync_with_stdio(false);
  console io{std::cin, std::cout, std::cerr};
  int status = main_menu(io, disk);
  if (!std::cout.flush()) {
    std::cerr << output_failed << "write error\n";
    if (status == 0) status = 1;
  }
  return status;
#else
  // The program's own buffering: each prompt leaves in one write, flushed
  // just before its answer is read.
  std::ios::sync_with_stdio(false);
  input_buffer in_buffer(STDIN_FILENO);
  output_buffer out_buffer(STDOUT_FILENO);
  std::istream in(&in_buffer);
  std::ostream out(&out_buffer);
  console io{in, out, std::cerr};
  int status = main_menu(io, disk);
  out.flush();
  if (out_buffer.error() != 0) {
    std::cerr << output_failed << std::strerror(out_buffer.error()) << '\n';
    if (status == 0) status = 1;
  }
  return status;
#endif
}
