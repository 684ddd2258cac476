#pragma once

#include <csignal>

// A save is never cut short by Ctrl-C and the like (SIGINT, SIGTERM and
// SIGHUP; Ctrl-C and Ctrl-Break on Windows). The stage file makes one guard
// for each save, once the save holds its lock, and keeps it until the save
// has ended: meanwhile such a signal waits, and is taken as soon as the
// guard ends. The guard counts the saves that ended, and whether the last one
// changed the stage, so that the handler can tell the user truly what became
// of the stage.
class save_guard {
 public:
  save_guard();
  ~save_guard();
  save_guard(const save_guard&) = delete;
  save_guard& operator=(const save_guard&) = delete;

  // What the save did, told before the guard ends.
  void changed_stage(bool changed) { changed_ = changed; }

  // What the handler may read: every one of these is safe in a signal
  // handler (each reads one volatile sig_atomic_t).
  static int saves_ended();
  static bool last_save_changed_stage();
  // True while a guard holds the signals back.
  static bool holding();

#ifdef _WIN32
  // Ctrl-C runs its handler on a thread of its own, which calls this
  // first: it waits for a save that runs to end, and keeps any other from
  // starting until the program ends.
  static void stop_saves();
#else
  // The signals a guard holds back.
  static sigset_t held_signals();
#endif

 private:
  bool changed_ = false;
#ifndef _WIN32
  sigset_t before_;  // the signal mask to go back to
#endif
};
