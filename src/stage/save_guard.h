#pragma once

#include <csignal>

#include "stage/save_result.h"

// A save is never cut short by a signal that can be caught (on Windows
// Ctrl-C, Ctrl-Break and the console's closing, logging off and shutting
// down), and waiting for another program's save can always be cut short.
// The stage file makes one guard for each save, before it waits for the
// lock, and keeps it until the save has ended. While the save waits, such a
// signal ends the program at once, the stage unchanged. From hold(), just
// before the save's first change of the disk, the signal waits, and is
// taken as soon as the guard ends. The guard counts the saves that ended,
// and how the last one ended, so that the handler can tell the user truly
// what became of the stage.
//
// On POSIX systems nothing is blocked, which would cost two system calls a
// save: the program's handler asks defer() whether a save holds signals
// now, and where one does, the signal is kept and handed back to the
// handler, by the function given to take_signals_with(), where the guard
// ends. A fault of the program's own (a bad access, its own abort()) is no
// signal to wait for: the handler lets it end the program at once.
class save_guard {
 public:
  save_guard();
  ~save_guard();
  save_guard(const save_guard&) = delete;
  save_guard& operator=(const save_guard&) = delete;

  // The save is about to change the disk: signals wait from now on.
  void hold();
  // The save must wait again, having changed nothing anyone can see (a new
  // stage it made found its name taken): a signal that waited is taken
  // now, and the next ones end the wait.
  void let_go();
  // How the save ended, told before the guard ends.
  void ended(save_result how) { result_ = how; }

  // What the handler may read: every one of these is safe in a signal
  // handler (each reads one volatile sig_atomic_t).
  static int saves_ended();
  static save_result last_result();
  // True while a save waits for its lock.
  static bool waiting();
  // What a save waits for, as far as its tries have found: set by each
  // try that finds the stage held (stage_lock.h), for the handler's note.
  enum class holder { none_seen, own_save, other_program };
  static void waits_for(holder who);
  static holder waited_for();
  // True while the old stage is being put back where a save was cut short,
  // which a signal may cut short too: the next run does it again.
  static bool restoring_now();
  static void restoring(bool now);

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
  // The signals a save holds back: every one that can be caught and whose
  // default ends or stops the program. SIGPIPE and SIGXFSZ, which the
  // program ignores (a failed write tells), are not among them.
  static sigset_t held_signals();
  // Called by the signal handler: true where a save holds signals now, and
  // the signal (the first one, where more come) is kept for its end.
  static bool defer(int signal_number);
  using signal_taker = void (*)(int signal_number);
  static void take_signals_with(signal_taker take);
  // Whether a save holds signals now.
  static bool holding();
#endif

 private:
  save_result result_ = save_result::unchanged;
  bool held_ = false;
};
