#pragma once

// POSIX systems only.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// One line of a trace that strace wrote to a file: a system call, a signal
// a process was given, or the end of a process.
struct trace_line {
  enum class kind { call, signal, end };
  kind what = kind::call;
  // The call's name, the signal's ("SIGTERM"), or how the process ended
  // ("exited with 0", "killed by SIGKILL").
  std::string name;
  // A call's arguments as strace wrote them, split at the commas outside
  // strings, structures and arrays, and only those written before a call
  // that did not finish; a signal's fields ("si_code=SI_KERNEL").
  std::vector<std::string> arguments;
  // What a finished call returned, as strace wrote it: "3", "0",
  // "-1 ENOSPC (No space left on device) (INJECTED)". Empty for a call that
  // did not finish, and for other lines.
  std::string result;
  // Which call of this name in the trace, as strace's `when=` counts them:
  // 1 for the first. 0 for other lines.
  int ordinal = 0;
  std::string line;  // as strace wrote it

  // Whether strace failed the call, or sent a signal with it, as told.
  bool injected() const { return line.find("(INJECTED)") != std::string::npos; }

  // A call's arguments that were known before it ran: those before the
  // buffer it fills, which strace shows only once the call has run (as an
  // address when it failed, as a string or a structure when it succeeded);
  // all of them when it fills none. getcwd's are none, readlink's the path.
  std::vector<std::string> known_arguments() const;

  // The descriptor that a call's first argument is, or -1 when it is none.
  int descriptor() const;
};

// The lines of strace's output file, in order; the second halves of calls
// that were interrupted, and anything else, are left out.
std::vector<trace_line> read_trace(const std::filesystem::path& path);
// Its calls alone.
std::vector<trace_line> read_calls(const std::filesystem::path& path);

// The words that run the program under strace, following forks and writing
// the trace to `trace`, with strace's `options` (such as "-e", "trace=write").
// LeakSanitizer cannot work under a tracer, so a sanitizer build is told not
// to try.
std::vector<std::string> under_strace(const std::filesystem::path& trace,
                                      const std::vector<std::string>& options);

// Whether strace can trace a program here; a container may forbid it.
// Asked once.
bool strace_works();

// Every test that runs the program under strace begins with this: where
// strace cannot trace, the test is skipped, saying why.
#define SKIP_UNLESS_STRACE()                                                                \
  do {                                                                                      \
    if (!strace_works()) GTEST_SKIP() << "needs strace, which cannot trace a program here"; \
  } while (false)

// The program strace runs as its child, from strace's own process id, once
// that child has started another program than strace; -1 where none shows
// within a few seconds.
pid_t traced_child(pid_t strace_pid);

// Whether process `pid` is inside the system call `number` (SYS_fsync):
// blocked in it, or stopped at its entry by a tracer, as strace's
// delay_enter keeps it.
bool inside_call(pid_t pid, long number);

// Whether the traced `child` is held up inside the system call `number`:
// inside that same call, with the same arguments, at every look over a
// sixth of a second, as strace's delay keeps it, where strace stops it
// only for an instant at every other call. *seen: what the last look saw.
bool held_inside(pid_t child, long number, std::string* seen);
