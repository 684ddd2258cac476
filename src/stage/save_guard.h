#pragma once

#include <csignal>

#include "stage/save_result.h"

// A save is never cut short by Ctrl-C and the like (every signal that ends
// the program by default, but SIGKILL; on Windows Ctrl-C, Ctrl-Break and
// the console's closing, logging off and shutting down), and waiting for another
// program's save can always be cut short. The stage file makes one guard for
// each save, before it waits for the lock, and keeps it until the save has
// ended. While the save waits, such a signal ends the program at once, the
// stage unchanged. From hold(), once the lock is held, the signal waits, and
// is taken as soon as the guard ends. The guard counts the saves that ended,
// and how the last one ended, so that the handler can tell the user truly
// what became of the stage.
class save_guard {
 public:
  save_guard();
  ~save_guard();
  save_guard(const save_guard&) = delete;
  save_guard& operator=(const save_guard&) = delete;

  // The lock is held: signals wait from now on.
  void hold();
  // How the save ended, told before the guard ends.
  void ended(save_result how) { result_ = how; }

  // What the handler may read: every one of these is safe in a signal
  // handler (each reads one volatile sig_atomic_t).
  static int saves_ended();
  static save_result last_result();
  // True while a save waits for its lock.
  static bool waiting();

#ifdef _WIN32
  // Ctrl-C, Ctrl-Break and the console's closing, logging off and shutting
  // down run their handler on a thread of its own, which calls interrupt()
  // first. With no save running it gives true: no save starts from then on,
  // and the handler ends the program. In the middle of a save it gives
  // false, and the handler waits: the event is kept, and where the save ends,
  // on the thread that saved, the guard's end hands it to the function given
  // to take_interruptions_with() (before any event can come), which tells
  // the user and ends the program. A second event, while the first is being
  // dealt with, also gives false.
  using interruption_taker = void (*)(unsigned long event);
  static void take_interruptions_with(interruption_taker take);
  static bool interrupt(unsigned long event);
#else
  // The signals a guard holds back.
  static sigset_t held_signals();
  // The lock file of a save that runs or waits, so that a program ended by
  // a signal leaves none behind: `name` must outlive the registration.
  static void lock_file(int fd, const char* name);
  static void no_lock_file() { lock_file(-1, nullptr); }
  // Whether a signal the guard holds back has come and waits.
  static bool signal_waiting();
  // Called by the signal handler just before the program ends: removes the
  // lock file where no other program holds its lock. Safe in a handler.
  static void leave_no_lock_file();
#endif

 private:
  save_result result_ = save_result::unchanged;
  bool held_ = false;
#ifndef _WIN32
  sigset_t before_;  // the signal mask to go back to
#endif
};
