#include "stage/save_guard.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

volatile std::sig_atomic_t saves_done = 0;
volatile std::sig_atomic_t last_changed = 0;
volatile std::sig_atomic_t guards = 0;

#ifdef _WIN32
// Held by a save's guard, and by the Ctrl-C handler from the moment it
// runs until the program ends.
SRWLOCK saving = SRWLOCK_INIT;
#endif

}  // namespace

#ifdef _WIN32

save_guard::save_guard() {
  AcquireSRWLockExclusive(&saving);
  guards = guards + 1;
}

save_guard::~save_guard() {
  // Counted before a waiting Ctrl-C is let in.
  last_changed = changed_ ? 1 : 0;
  saves_done = saves_done + 1;
  guards = guards - 1;
  ReleaseSRWLockExclusive(&saving);
}

void save_guard::stop_saves() { AcquireSRWLockExclusive(&saving); }

#else

save_guard::save_guard() {
  sigset_t held = held_signals();
  sigprocmask(SIG_BLOCK, &held, &before_);
  guards = guards + 1;
}

save_guard::~save_guard() {
  // Counted before a signal that waited is let in.
  last_changed = changed_ ? 1 : 0;
  saves_done = saves_done + 1;
  guards = guards - 1;
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

sigset_t save_guard::held_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

#endif

int save_guard::saves_ended() { return saves_done; }

bool save_guard::last_save_changed_stage() { return last_changed != 0; }

bool save_guard::holding() { return guards > 0; }
