#include "app/interruption.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "stage/save_guard.h"
#include "stage/stage_file.h"

namespace {

// Texts put together when the program is built: a signal handler can only
// write what is ready.
template <std::size_t... sizes>
constexpr std::array<char, (sizes + ...) - sizeof...(sizes)> joined(
    const char (&... parts)[sizes]) {
  std::array<char, (sizes + ...) - sizeof...(sizes)> text{};
  std::size_t at = 0;
  for (std::string_view part : {std::string_view(parts, sizes - 1)...})
    for (char c : part) text[at++] = c;
  return text;
}

// The line end of standard error, which the handlers write to as it is.
#ifdef _WIN32
constexpr char line_end[] = "\r\n";
#else
constexpr char line_end[] = "\n";
#endif

// What the signal cut short, told on standard error.
constexpr char before_save[] = "Interrupted before the dialogue was finished; ";
constexpr auto before_save_note = joined(before_save, stage_file::name, left_unchanged, line_end);
constexpr auto before_first_save_note =
    joined(before_save, stage_file::name, not_created, line_end);
// A save cut short while it waited for its turn: what it waited for, as
// its tries found it (save_guard::waited_for()), in the waiting line's
// words.
constexpr char not_saved[] = " was not saved and is unchanged.";
constexpr auto waiting_for_own_save_note =
    joined("Interrupted while waiting for another save of this program to end; ", stage_file::name,
           not_saved, line_end);
constexpr auto waiting_for_other_program_note =
    joined("Interrupted while waiting for another program to let go of ", stage_file::name, "; ",
           stage_file::name, not_saved, line_end);
constexpr auto before_change_note =
    joined("Interrupted before the save changed anything; ", stage_file::name, not_saved, line_end);
constexpr auto saved_note = joined("Interrupted after ", stage_file::name, " was saved.", line_end);
constexpr auto damaged_note = joined("Interrupted after a save that failed; ", stage_file::name,
                                     " may hold part of it.", line_end);
constexpr auto restoring_note =
    joined("Interrupted while the old ", stage_file::name,
           " was put back after a save cut short; the next run puts it back.", line_end);

volatile std::sig_atomic_t dialogue_running = 0;
// How many saves had ended when the running dialogue began: one more, and
// the dialogue has saved what it was to save.
volatile std::sig_atomic_t saves_before_dialogue = 0;
// On a terminal the note starts on a line of its own, below the prompt and
// the echoed ^C.
volatile std::sig_atomic_t errors_on_terminal = 0;

template <std::size_t size>
std::string_view as_text(const std::array<char, size>& note) {
  return {note.data(), note.size()};
}

// The note for a signal that came while a save waited for its turn.
std::string_view waiting_note() {
  switch (save_guard::waited_for()) {
    case save_guard::holder::own_save: return as_text(waiting_for_own_save_note);
    case save_guard::holder::other_program: return as_text(waiting_for_other_program_note);
    case save_guard::holder::none_seen: break;
  }
  return as_text(before_change_note);
}

// The note for the moment the signal came; nothing at the menu.
std::string_view note_for_now() {
  if (save_guard::restoring_now()) return as_text(restoring_note);
  if (save_guard::waiting()) return waiting_note();
  if (!dialogue_running) return {};
  if (save_guard::saves_ended() != saves_before_dialogue) {
    save_result last = save_guard::last_result();
    if (changed_stage(last)) return as_text(saved_note);
    if (last == save_result::damaged) return as_text(damaged_note);
  }
  return stage_exists() ? as_text(before_save_note) : as_text(before_first_save_note);
}

#ifdef _WIN32

// Tells the user what the event cut short, and ends the program as Ctrl-C
// ends a Windows program. Called on the console handler's thread when no
// save runs, and on the thread that saved where a save ends.
void tell_and_end(unsigned long) {
  std::string_view note = note_for_now();
  if (!note.empty()) {
    DWORD written = 0;
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    if (errors_on_terminal) WriteFile(errors, line_end, sizeof line_end - 1, &written, nullptr);
    WriteFile(errors, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Runs on a thread of its own. With no save running it tells and ends the
// program at once. In the middle of a save it waits, and the save's own
// thread tells and ends the program when the save has ended: a console
// that is closing, or a session that ends, waits meanwhile for the handler
// (for a few seconds), and a save takes far less. The system's own handler
// would end the program too, but could cut a save short, and without the
// note.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  if (save_guard::interrupt(event)) tell_and_end(event);
  Sleep(INFINITE);
  return TRUE;
}

#else

// Whether one of the faults is the program's own: raised by the system for
// what the program did (si_code above zero, SI_KERNEL among it), or sent by
// the program to itself, as abort() does. Such a fault ends the program at
// once; sent by another program, it is a signal like the others.
bool own_fault(int signal_number, const siginfo_t* info) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT: break;
    default: return false;
  }
  if (info == nullptr) return true;
  if (info->si_code > 0) return true;
  return (info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == getpid();
}

// Whether the signal's default stops the program rather than ending it.
bool stops(int signal_number) {
  return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

void catch_signal(int signal_number);

// Takes the signal's default action now: the program stops (and goes on
// from here once continued), or dies by it, so that the shell shows it (130
// for Ctrl-C).
void as_by_default(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  catch_signal(signal_number);
}

// Tells the user what the signal cut short and takes its default action.
void tell_and_take(int signal_number) {
  if (!stops(signal_number)) {
    std::string_view note = note_for_now();
    if (!note.empty()) {
      if (errors_on_terminal)
        static_cast<void>(!write(STDERR_FILENO, line_end, sizeof line_end - 1));
      static_cast<void>(!write(STDERR_FILENO, note.data(), note.size()));
    }
  }
  as_by_default(signal_number);
}

void on_signal(int signal_number, siginfo_t* info, void*) {
  if (own_fault(signal_number, info)) {
    as_by_default(signal_number);
    return;
  }
  // In the middle of a save, it waits for the save's end (save_guard).
  if (save_guard::defer(signal_number)) return;
  tell_and_take(signal_number);
}

void catch_signal(int signal_number) {
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // A second signal waits while the first one's note is written.
  action.sa_mask = save_guard::held_signals();
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

#endif

}  // namespace

void install_interruption_handlers() {
#ifdef _WIN32
  DWORD console_mode = 0;
  errors_on_terminal = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &console_mode) ? 1 : 0;
  save_guard::take_interruptions_with(tell_and_end);
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  errors_on_terminal = isatty(STDERR_FILENO) ? 1 : 0;
  save_guard::take_signals_with(tell_and_take);
  sigset_t held = save_guard::held_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&held, signal_number) != 1) continue;
    struct sigaction action {};
    // A signal the program was started with ignored (nohup) stays ignored.
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    catch_signal(signal_number);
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
  if (running) saves_before_dialogue = save_guard::saves_ended();
  dialogue_running = running ? 1 : 0;
}

std::string_view interruption_note() { return note_for_now(); }

bool stage_exists() {
#ifdef _WIN32
  return GetFileAttributesA(stage_file::name) != INVALID_FILE_ATTRIBUTES;
#else
  // A stage reached through a link that leads nowhere is none.
  struct stat st;
  return stat(stage_file::name, &st) == 0;
#endif
}
