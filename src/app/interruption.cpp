#include "app/interruption.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "stage/real_disk.h"

namespace {

constexpr char interrupted_note[] =
    "Interrupted before the dialogue was finished; stage_1_1 was left unchanged.\n";

volatile std::sig_atomic_t dialogue_running = 0;
// How many saves had ended when the running dialogue began: one more, and
// the dialogue has saved what it was to save.
volatile unsigned long saves_before_dialogue = 0;

bool stage_left_unchanged(unsigned long saves) {
  return dialogue_running && saves == saves_before_dialogue;
}

#ifdef _WIN32

// Runs on a thread of its own: it first lets a save that runs finish, and
// keeps others from starting. The program then ends as Ctrl-C ends a
// Windows program; the system's own handler would do the same, but could
// cut a save short, and without the note.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (stage_left_unchanged(real_disk::hold_saves())) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupted_note, sizeof interrupted_note - 1,
              &written, nullptr);
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

#else

// Never runs in the middle of a save: the real disk holds the signals back
// from a save's lock to its unlock.
void on_signal(int signal_number) {
  if (stage_left_unchanged(real_disk::saves_ended()))
    static_cast<void>(!write(STDERR_FILENO, interrupted_note, sizeof interrupted_note - 1));
  // Dies by the same signal, so that the shell shows it (130 for Ctrl-C).
  std::signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

#endif

}  // namespace

void install_interruption_handlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  sigset_t held = real_disk::held_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&held, signal_number) != 1) continue;
    struct sigaction action {};
    // A signal the program was started with ignored (nohup) stays ignored.
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    action.sa_handler = on_signal;
    // A second signal waits while the first one's note is written.
    action.sa_mask = held;
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
  }
  // A reader that went away is a failed write, told at exit, not a reason
  // to die before the stage is saved. So is a file size limit: the write
  // fails with EFBIG, and the addition is cut back off, where the signal
  // would have killed the program between two writes of a stage.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void set_dialogue_running(bool running) {
  if (running) saves_before_dialogue = real_disk::saves_ended();
  dialogue_running = running ? 1 : 0;
}
