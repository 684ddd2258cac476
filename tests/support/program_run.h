#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/launch_options.h"
#include "tests/support/text_mode.h"

// Tests that need symbolic links to devices, streams on other files than
// the run's own, or a terminal run on POSIX systems only.
#ifdef _WIN32
#define SKIP_UNLESS_POSIX() GTEST_SKIP() << "needs a POSIX system"
#else
#define SKIP_UNLESS_POSIX() static_cast<void>(0)
#endif

// Tests that run the program as another user, through setpriv (util-linux);
// POSIX systems only. Whether setpriv runs here, asked once.
bool setpriv_works();
#define SKIP_UNLESS_SETPRIV()                                                           \
  do {                                                                                  \
    if (!setpriv_works())                                                               \
      GTEST_SKIP() << "needs setpriv (util-linux), to run the program as another user"; \
  } while (false)

// Runs the built stage_creator as a whole process in a fresh directory of
// its own, with scripted standard input, and keeps what it left behind.
class program_run {
 public:
  program_run();
  ~program_run();

  // Where the program runs: the stage file appears here.
  const std::filesystem::path& work() const { return work_; }

  // Puts a stage file in place before the run, with the platform's line ends.
  void write_stage(const std::string& content) const;
  // The stage file's text, or nothing when there is none. On Windows its
  // line ends must all be CR LF, and are given back as "\n".
  std::optional<std::string> stage() const;
  // The stage file's bytes as they are on disk.
  std::string stage_bytes() const;
  // The names in the working directory, sorted, joined by blanks.
  std::string files() const;
  // Every name under the working directory, hidden ones and those inside
  // its subdirectories too, as paths relative to it, sorted, one per element.
  std::vector<std::string> all_files() const;
  // A path outside the working directory for a test's own files, such as a
  // trace or a script: they never show among the program's files. A run's
  // standard input is kept here as "stdin".
  std::filesystem::path scratch(const std::string& name) const { return root_ / name; }

  // Runs the program with `input` as its standard input, from a file, and
  // keeps both outputs, unless `launch` says otherwise; no shell is
  // involved. On Windows the output's line ends must all be CR LF, and are
  // given back as "\n". Waits at most `seconds`, then ends the program, and
  // keeps at most launch.output_limit bytes of each output.
  void run(const std::string& input, int seconds = 20);

  // The program's arguments, and on POSIX systems a command to run it
  // under, streams elsewhere than the defaults, ignored signals. The input
  // given to run() is used unless launch.input says otherwise.
  launch_options launch;

  std::string out;  // standard output of the last run
  std::string err;  // standard error of the last run
  // Exit status of the last run; 128 + N when signal N ended it, and
  // timed_out when it ran out of time and was killed.
  int status = -1;
  static constexpr int timed_out = 124;

 private:
  std::filesystem::path root_;  // private to this run: scratch files and `work_`
  std::filesystem::path work_;  // the program's working directory
};

// Standard output that cannot be written, and why, as the program says it;
// POSIX only.
struct lost_output {
  const char* name;
  redirection output;
  const char* reason;
};
inline const lost_output lost_outputs[] = {
    {"closed", redirection::closed(), "Bad file descriptor"},
    {"a full device", redirection::file("/dev/full"), "No space left on device"},
};

// One run of a menu choice over a given stage, and the stage it must leave.
struct stage_case {
  const char* name;
  const char* answers;               // after the menu choice, before the closing 'x'
  const char* old_stage;             // nullptr: no file before the run
  std::optional<std::string> stage;  // nothing: no file after the run
};

// Runs `choice`, the answers and 'x' for each case and checks the stage
// file, a clean standard error and exit status 0.
void expect_stages(char choice, std::initializer_list<stage_case> cases);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
