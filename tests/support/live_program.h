#pragma once

// POSIX systems only.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The built stage_creator started in a directory with its three standard
// streams on pipes the test holds: the answers go in when the test says,
// and what it prints is read as it comes, so that a test can act while the
// program waits at a given prompt, or run several programs at once. Every
// wait is bounded; a program still running when the object goes is killed.
class live_program {
 public:
  struct options {
    // A command the program runs under, such as strace and its arguments.
    std::vector<std::string> wrapper;
    // Standard input has O_NONBLOCK set: a read finds nothing rather than waits.
    bool nonblocking_input = false;
    // Signals the program starts with ignored, as under nohup.
    std::vector<int> ignored_signals;
  };

  explicit live_program(const std::filesystem::path& dir);
  live_program(const std::filesystem::path& dir, const options& how);
  ~live_program();
  live_program(const live_program&) = delete;
  live_program& operator=(const live_program&) = delete;

  bool started() const { return pid_ > 0; }
  // The process started: the wrapper when there is one.
  pid_t pid() const { return pid_; }

  // Writes `bytes` to standard input; false when they could not all go.
  bool send(const std::string& bytes);
  // Ends standard input.
  void close_input();

  // Reads until `text` has appeared on standard output after what earlier
  // waits saw; false, and a test failure, when it has not within `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Whether the process has ended, without waiting.
  bool ended();

  // Reads both outputs to their end and waits for the process to end. Past
  // `limit` it is killed, and the test fails. The wait status, or -1.
  int wait_end(std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::string out;  // standard output so far
  std::string err;  // standard error so far
  rusage usage{};   // what the process used, once it has ended

 private:
  // Reads what either output has, or sees it end, waiting at most
  // `milliseconds`; false when nothing came.
  bool read_some(int milliseconds);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string::size_type seen_ = 0;  // where the next wait_for starts looking
};

// Whether "strace" can trace a program here; a container may forbid it.
bool strace_works();
