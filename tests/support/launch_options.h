#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A standard stream of the program on something other than its default.
struct redirection {
  // The file at `path`, opened for reading as input, or made or emptied for
  // writing as output.
  static redirection file(const std::filesystem::path& path) { return {path.string()}; }
  // No stream at all: the descriptor is closed.
  static redirection closed() { return {std::nullopt}; }

  std::optional<std::string> path;
};

// How the built program is started, by program_run and live_program.
// Everything but the arguments is for POSIX systems only.
struct launch_options {
  // The program's command-line arguments.
  std::vector<std::string> arguments;
  // A command the program runs under, such as strace or prlimit and their
  // arguments; the program's path and arguments follow it.
  std::vector<std::string> wrapper;
  // Standard input and output elsewhere than their defaults.
  std::optional<redirection> input, output;
  // All three streams on a new pseudo-terminal, the program's controlling
  // terminal: what is sent is typed, and standard output is what the
  // terminal shows, the echo of the typing and standard error included.
  // `input` and `output` do not apply.
  bool terminal = false;
  // Standard error is standard output's descriptor, so that each line it
  // has falls among the output around it; nothing is read as standard error.
  bool error_into_output = false;
  // Standard input has O_NONBLOCK set: a read finds nothing rather than waits.
  bool nonblocking_input = false;
  // Signals the program starts with ignored, as under nohup.
  std::vector<int> ignored_signals;
  // What is kept of each output; past it the output is no longer read, so
  // that a program that prints without end meets a closed pipe.
  std::size_t output_limit = std::size_t{1} << 20;
};
