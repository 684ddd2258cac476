// The host of a Windows system: the clock, and whether someone at a console
// watches the program's waits. No user id names anyone there.

#include <windows.h>

#include <ctime>

#include "stage/real_disk.h"

std::string real_host::name_of_user(long long) { return "someone"; }

bool real_host::watched() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::int64_t real_host::now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void real_host::pause(std::chrono::milliseconds how_long) {
  Sleep(static_cast<DWORD>(how_long.count()));
}
