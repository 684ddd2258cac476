#include <iostream>
#include <optional>

#include "app/options.h"
#include "console/menu.h"

int main(int argc, char** argv) {
  // The program's own buffering: each prompt leaves in one write, flushed
  // just before its answer is read.
  std::ios::sync_with_stdio(false);
  // --help, --version and wrong use end the program before the menu.
  if (std::optional<int> early = handle_options(argc, argv, std::cout, std::cerr)) return *early;
  console io{std::cin, std::cout, std::cerr};
  int status = main_menu(io);
  std::cout.flush();
  return status;
}
