#pragma once

// POSIX systems only.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/launch_options.h"

// The built stage_creator started as a process of its own, by fork and exec:
// no shell between, so no quoting, and the exact wait status. By default its
// three standard streams are pipes the test holds: the answers go in when
// the test says, and what it prints is read as it comes, so that a test can
// act while the program waits at a given prompt, or run several programs at
// once; or all three are one new pseudo-terminal (launch_options). Every
// wait is bounded; a program still running when the object goes is killed.
class live_program {
 public:
  explicit live_program(const std::filesystem::path& dir);
  live_program(const std::filesystem::path& dir, const launch_options& how);
  ~live_program();
  live_program(const live_program&) = delete;
  live_program& operator=(const live_program&) = delete;

  bool started() const { return pid_ > 0; }
  // The process started: the wrapper when there is one.
  pid_t pid() const { return pid_; }

  // Writes `bytes` to standard input, or types them on the terminal; false
  // when they could not all go.
  bool send(const std::string& bytes);
  // Ends standard input. On a terminal, the test lets go of it: the
  // terminal hangs up, and nothing more is shown.
  void close_input();

  // Reads until `text` has appeared on standard output after what earlier
  // waits saw; false, and a test failure, when it has not within `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `text` is anywhere in standard error; as wait_for.
  bool wait_for_error(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Whether `text` is anywhere in standard error, reading what comes for
  // `within` at the most; no test failure where it is not.
  bool told(const std::string& text,
            std::chrono::milliseconds within = std::chrono::milliseconds(0));

  // Whether the process has ended, without waiting.
  bool ended();

  // Reads both outputs to their end and waits for the process to end. Past
  // `limit` it is killed, and the test fails. The wait status, or -1.
  int wait_end(std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::string out;  // standard output so far; on a terminal, the screen
  std::string err;  // standard error so far; on a terminal, nothing
  rusage usage{};   // what the process used, once it has ended

 private:
  void start_on_pipes(const std::filesystem::path& dir, const launch_options& how,
                      const std::vector<char*>& argv);
  void start_on_terminal(const std::filesystem::path& dir, const launch_options& how,
                         const std::vector<char*>& argv);
  // Reads what either output has, or sees it end, waiting at most
  // `milliseconds`; false when nothing came.
  bool read_some(int milliseconds);
  // Reads until `appeared`, at most `limit`; a test failure naming `text`
  // when it has not.
  bool wait_until(const std::function<bool()>& appeared, const std::string& text,
                  std::chrono::milliseconds limit);
  void kill_all();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::size_t output_limit_ = 0;
  bool ended_ = false;
  int status_ = -1;
  std::string::size_type seen_ = 0;  // where the next wait_for starts looking
};

// Whether the wait status `status` says the process died by the signal.
inline bool died_by(int status, int signal_number) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}
