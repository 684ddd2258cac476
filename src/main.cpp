#include <iostream>

#include "console/menu.h"

int main() {
  // The program's own buffering: each prompt leaves in one write, flushed
  // just before its answer is read.
  std::ios::sync_with_stdio(false);
  console io{std::cin, std::cout, std::cerr};
  int status = main_menu(io);
  std::cout.flush();
  return status;
}
