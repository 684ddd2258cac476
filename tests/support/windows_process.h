#pragma once

// Windows only.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

// A program started in `dir` with its standard output and error going to
// files, and its standard input read from a file or, when none is given,
// from a pipe the test writes to: the answers then go in when the test says,
// so that it can act while the program waits at a prompt. Every wait is
// bounded; a program still running when the object goes is ended.
class windows_process {
 public:
  windows_process(const std::string& command_line, const std::filesystem::path& dir,
                  const std::filesystem::path& in, const std::filesystem::path& out,
                  const std::filesystem::path& err);
  ~windows_process();
  windows_process(const windows_process&) = delete;
  windows_process& operator=(const windows_process&) = delete;

  bool started() const { return process_ != nullptr; }

  // Writes `bytes` to standard input, when it is the test's pipe.
  bool send(const std::string& bytes);
  void close_input();

  // Waits until the standard output file holds `text`; false, and a test
  // failure, when it has not within `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool running() const;

  // Waits for the end and gives the exit status. Past `limit` the program
  // is ended: the status is then 124, as for a POSIX time limit, and the
  // test fails when `timeout_fails`.
  int wait_end(std::chrono::milliseconds limit, bool timeout_fails = true);

  // Sends Ctrl-C to every program started on this process's console, the
  // test itself spared. Programs started from now on get a console of this
  // process's own, so that no other test's programs get the Ctrl-C.
  static void use_own_console();
  static bool send_ctrl_c();

  static constexpr int timed_out = 124;

  // The command line that starts the built stage_creator.
  static std::string stage_creator();

 private:
  std::filesystem::path out_;
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;  // the pipe to standard input, when there is one
};
