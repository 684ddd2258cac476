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
volatile std::sig_atomic_t holder_met =
    static_cast<std::sig_atomic_t>(save_guard::holder::none_seen);
volatile std::sig_atomic_t putting_back = 0;

#ifdef _WIN32
// What a save and the console's handler share, read and changed only while
// `state` is held.
SRWLOCK state = SRWLOCK_INIT;
bool saving = false;      // a guard is between hold() and its end
bool stopped = false;     // the handler is ending the program: no save starts
bool event_kept = false;  // an event came during the save, for it to take
unsigned long kept_event = 0;
save_guard::interruption_taker taker = nullptr;
#else
volatile std::sig_atomic_t holding_signals = 0;
volatile std::sig_atomic_t kept_signal = 0;
save_guard::signal_taker signal_taker_of_program = nullptr;
#endif

// Ends the hold, and gives a signal (or console event) that came during it
// to the program's taker: here, where the guard tells what became of the
// save. One that comes from here on is the handler's at once.
void take_what_waited() {
#ifdef _WIN32
  AcquireSRWLockExclusive(&state);
  saving = false;
  bool take = event_kept;
  event_kept = false;
  unsigned long event = kept_event;
  save_guard::interruption_taker take_it = taker;
  ReleaseSRWLockExclusive(&state);
  if (take && take_it != nullptr) take_it(event);
#else
  holding_signals = 0;
  const int kept = kept_signal;
  kept_signal = 0;
  if (kept != 0 && signal_taker_of_program != nullptr) signal_taker_of_program(kept);
#endif
}

}  // namespace

save_guard::save_guard() {
  waits_for(holder::none_seen);
  waiting_saves = waiting_saves + 1;
}

void save_guard::hold() {
  if (held_) return;
#ifdef _WIN32
  AcquireSRWLockExclusive(&state);
  bool may_start = !stopped;
  saving = may_start;
  ReleaseSRWLockExclusive(&state);
  // The handler is telling the user and ending the program.
  if (!may_start) Sleep(INFINITE);
#else
  holding_signals = 1;
#endif
  held_ = true;
  waiting_saves = waiting_saves - 1;
}

void save_guard::let_go() {
  if (!held_) return;
  held_ = false;
  waiting_saves = waiting_saves + 1;
  take_what_waited();
}

save_guard::~save_guard() {
  // Told before a signal that waited is let in.
  last = static_cast<std::sig_atomic_t>(result_);
  saves_done = saves_done + 1;
  if (!held_) {
    waiting_saves = waiting_saves - 1;
    return;
  }
  take_what_waited();
}

bool save_guard::restoring_now() { return putting_back != 0; }

void save_guard::restoring(bool now) { putting_back = now ? 1 : 0; }

#ifdef _WIN32
void save_guard::take_interruptions_with(interruption_taker take) {
  AcquireSRWLockExclusive(&state);
  taker = take;
  ReleaseSRWLockExclusive(&state);
}

bool save_guard::interrupt(unsigned long event) {
  AcquireSRWLockExclusive(&state);
  bool now = false;
  if (!stopped && !event_kept) {
    if (saving) {
      event_kept = true;
      kept_event = event;
    } else {
      stopped = true;
      now = true;
    }
  }
  ReleaseSRWLockExclusive(&state);
  return now;
}
#else
bool save_guard::defer(int signal_number) {
  if (!holding_signals) return false;
  if (kept_signal == 0) kept_signal = signal_number;
  return true;
}

void save_guard::take_signals_with(signal_taker take) { signal_taker_of_program = take; }

bool save_guard::holding() { return holding_signals != 0; }

sigset_t save_guard::held_signals() {
  // Every signal whose default ends or stops the program, but SIGKILL and
  // SIGSTOP, which cannot be caught. The faults are among them: sent by
  // another program they wait too, and the handler tells the program's own
  // from those.
  static constexpr int caught[] = {
      SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV,
      SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGSYS,  SIGTSTP, SIGTTIN, SIGTTOU, SIGVTALRM, SIGPROF,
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
  for (int signal_number : caught) sigaddset(&set, signal_number);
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

void save_guard::waits_for(holder who) { holder_met = static_cast<std::sig_atomic_t>(who); }

save_guard::holder save_guard::waited_for() { return static_cast<holder>(holder_met); }
