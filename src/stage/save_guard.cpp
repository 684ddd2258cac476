#include "stage/save_guard.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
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

#ifndef _WIN32
volatile std::sig_atomic_t lock_fd = -1;
const char* volatile lock_name = nullptr;
#endif

#ifdef _WIN32
// What a save and the console's handler share, read and changed only while
// `state` is held.
SRWLOCK state = SRWLOCK_INIT;
bool saving = false;      // a guard is between hold() and its end
bool stopped = false;     // the handler is ending the program: no save starts
bool event_kept = false;  // an event came during the save, for it to take
unsigned long kept_event = 0;
save_guard::interruption_taker taker = nullptr;
#endif

}  // namespace

save_guard::save_guard() { waiting_saves = waiting_saves + 1; }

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
  AcquireSRWLockExclusive(&state);
  saving = false;
  bool take = event_kept;
  event_kept = false;
  unsigned long event = kept_event;
  interruption_taker take_it = taker;
  ReleaseSRWLockExclusive(&state);
  // Taken here, as a signal held back is taken where the guard ends: the
  // note then tells what became of this save.
  if (take && take_it != nullptr) take_it(event);
#else
  sigprocmask(SIG_SETMASK, &before_, nullptr);
#endif
}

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
void save_guard::lock_file(int fd, const char* name) {
  lock_fd = -1;
  lock_name = name;
  lock_fd = fd;
}

bool save_guard::signal_waiting() {
  sigset_t pending;
  sigset_t held = held_signals();
  if (sigpending(&pending) != 0) return false;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    if (sigismember(&held, signal_number) == 1 && sigismember(&pending, signal_number) == 1)
      return true;
  return false;
}

void save_guard::leave_no_lock_file() {
  int fd = lock_fd;
  const char* name = lock_name;
  if (fd < 0 || name == nullptr) return;
  // Only while this program holds its lock, or can take it now, is the
  // file no one else's: a save that holds it removes it itself.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) == 0) unlink(name);
}

sigset_t save_guard::held_signals() {
  // Every signal that ends the program by default, but SIGKILL and SIGSTOP,
  // which cannot be held, and the faults the program itself causes, which
  // must not be. SIGPIPE and SIGXFSZ are ignored: a failed write tells.
  static constexpr int ending[] = {
      SIGHUP,    SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,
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
