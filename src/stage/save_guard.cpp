#include "stage/save_guard.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

volatile std::sig_atomic_t saves_done = 0;
volatile std::sig_atomic_t last = static_cast<std::sig_atomic_t>(save_result::unchanged);
volatile std::sig_atomic_t waiting_saves = 0;

#ifdef _WIN32
// Held by a save from its hold() to its end, and by the Ctrl-C handler from
// the moment it runs until the program ends.
SRWLOCK saving = SRWLOCK_INIT;
#endif

}  // namespace

save_guard::save_guard() { waiting_saves = waiting_saves + 1; }

void save_guard::hold() {
  if (held_) return;
#ifdef _WIN32
  AcquireSRWLockExclusive(&saving);
#else
  sigset_t held = held_signals();
  sigprocmask(SIG_BLOCK, &held, &before_);
#endif
  held_ = true;
  waiting_saves = waiting_saves - 1;
}

save_guard::~save_guard() {
  // Told before a signal that waited is let in.
  last = static_cast<std::sig_atomic_t>(result_);
  saves_done = saves_done + 1;
  if (!held_) {
    waiting_saves = waiting_saves - 1;
    return;
  }
#ifdef _WIN32
  ReleaseSRWLockExclusive(&saving);
#else
  sigprocmask(SIG_SETMASK, &before_, nullptr);
#endif
}

#ifdef _WIN32
void save_guard::stop_saves() { AcquireSRWLockExclusive(&saving); }
#else
sigset_t save_guard::held_signals() {
  // Every signal that ends the program by default, but SIGKILL and SIGSTOP,
  // which cannot be held, and the faults the program itself causes, which
  // must not be. SIGPIPE and SIGXFSZ are ignored: a failed write tells.
  static constexpr int ending[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
  };
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : ending) sigaddset(&set, signal_number);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(&set, signal_number);
#endif
  return set;
}
#endif

int save_guard::saves_ended() { return saves_done; }

save_result save_guard::last_result() { return static_cast<save_result>(last); }

bool save_guard::waiting() { return waiting_saves > 0; }
