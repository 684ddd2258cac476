#pragma once

// Windows only.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The built stage_creator started in `dir` with `arguments`, its standard
// output and error going to files, and its standard input read from a file
// or, when none is given, from a pipe the test writes to: the answers then
// go in when the test says, so that it can act while the program waits at a
// prompt or for the lock. Every wait is bounded; a program still running
// when the object goes is ended.
class windows_process {
 public:
  // `streams`: standard input (empty for the pipe), output and error.
  windows_process(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                  const std::filesystem::path (&streams)[3]);
  // Another program, `program`, started so: a test program that runs a part
  // of its own test in a process of its own.
  windows_process(const std::filesystem::path& program, const std::filesystem::path& dir,
                  const std::vector<std::string>& arguments,
                  const std::filesystem::path (&streams)[3]);
  ~windows_process();
  windows_process(const windows_process&) = delete;
  windows_process& operator=(const windows_process&) = delete;

  // Writes `bytes` to standard input, when it is the test's pipe.
  bool send(const std::string& bytes);
  void close_input();

  // Waits until standard output holds `text`, in text mode; false, and a
  // test failure, when it has not within `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool running() const;

  // Waits for the end and gives the exit status, or -1 when the program
  // could not be started. Past `limit` the program is ended, the test
  // fails, and the status is program_run::timed_out.
  int wait_end(std::chrono::milliseconds limit);

  // From now on, programs started get a console of this process's own, so
  // that a Ctrl-C sent to it reaches no other test's programs; the test
  // itself goes on when it comes.
  static void use_own_console();
  // Sends Ctrl-C to every program on that console.
  static bool send_ctrl_c();

 private:
  std::filesystem::path out_;
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;  // the pipe to standard input, when there is one
};
