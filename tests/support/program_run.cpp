/*
 * Runs the program under test as a child process in a throwaway directory tree and gathers what it
 * printed and left, for tests to compare. A test may first put a stage in place; run() then writes
 * the scripted input to a file, launches the process and fills status, out and err. The stage and
 * the file listings are read from disk at the moment they are asked for. Text is converted on the
 * way in and out, so tests can write "\n" on each platform.
 */
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "tests/support/manual_diagnostics.h"

#ifdef _WIN32
#include "tests/support/windows_process.h"
#else
#include <sys/wait.h>

#include <chrono>

#include "tests/support/live_program.h"
#endif

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool setpriv_works() {
#ifdef _WIN32
  return false;
#else
  // The shell also exits nonzero when it finds no such command, so a missing setpriv and a failing
  // one both give false.
  static const bool works = std::system("setpriv --version > /dev/null 2>&1") == 0;
  return works;
#endif
}

namespace {

// The text a text-mode stream was given, from what it wrote; a line end that
// is not the platform's fails the test.
std::string from_text_mode(const std::string& written, const char* what) {
#ifdef _WIN32
  std::string text;
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Only a CR directly before an LF is dropped, and the LF is added on the next turn: "a\r\n"
    // becomes "a\n". A CR anywhere else stays in the text.
    if (written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n') continue;
    if (written[i] == '\n' && (i == 0 || written[i - 1] != '\r'))
      ADD_FAILURE() << what << " has a line end without CR at byte " << i;
    text += written[i];
  }
  EXPECT_EQ(in_text_mode(text), written) << what;
  return text;
#else
  static_cast<void>(what);
  return written;
#endif
}

}  // namespace

program_run::program_run() {
  std::random_device random;
  for (;;) {
    root_ = fs::temp_directory_path() / ("stage_creator_test_" + std::to_string(random()));
    // create_directory gives false for a directory that exists, so another run's directory is not
    // taken over and a new number is drawn. Other failures throw and end the loop.
    if (fs::create_directory(root_)) break;
  }
  work_ = root_ / "work";
  fs::create_directory(work_);
}

program_run::~program_run() {
  // With an error_code a failed removal is ignored; an exception leaving a destructor would end
  // the whole test process.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void program_run::write_stage(const std::string& content) const {
  write_file(work_ / "stage_1_1", in_text_mode(content));
}

std::optional<std::string> program_run::stage() const {
  // The link itself is looked at, not its target, so a dangling link counts as a stage that is
  // there and reads as empty text.
  if (!fs::exists(fs::symlink_status(work_ / "stage_1_1"))) return std::nullopt;
  return from_text_mode(stage_bytes(), "stage_1_1");
}

std::string program_run::stage_bytes() const { return read_file(work_ / "stage_1_1"); }

std::string program_run::files() const {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(work_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

std::vector<std::string> program_run::all_files() const {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work_))
    names.push_back(entry.path().lexically_relative(work_).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

void program_run::run(const std::string& input, int seconds) {
  fs::path in = root_ / "stdin";
  write_file(in, input);
#ifdef _WIN32
  EXPECT_TRUE(launch.wrapper.empty() && !launch.input && !launch.output && !launch.terminal &&
              !launch.nonblocking_input && launch.ignored_signals.empty())
      << "POSIX only";
  const fs::path streams[3] = {in, root_ / "stdout", root_ / "stderr"};
  status =
      windows_process(work_, launch.arguments, streams).wait_end(std::chrono::seconds(seconds));
  // A program that printed without end was stopped by the time limit.
  std::string written = read_file(streams[1]).substr(0, launch.output_limit),
              errors = read_file(streams[2]).substr(0, launch.output_limit);
#else
  launch_options how = launch;
  if (!how.input) how.input = redirection::file(in);
  live_program program(work_, how);
  int raw = program.wait_end(std::chrono::seconds(seconds));
  if (raw == -1) {
    // Here -1 stands for no wait status: a program that did start has run out of time, while one
    // that never started leaves -1.
    status = program.started() ? timed_out : -1;
  } else {
    // An exit with 3 gives 3, and an end by SIGKILL (signal 9) gives 128 + 9 = 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  std::string written = program.out, errors = program.err;
#endif
  out = from_text_mode(written, "standard output");
  err = from_text_mode(errors, "standard error");
#ifdef _WIN32
  // On POSIX systems the process checks its own, as it ends.
  expect_documented(err);
#endif
}

void expect_stages(char choice, std::initializer_list<stage_case> cases) {
  for (const stage_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    if (c.old_stage) program.write_stage(c.old_stage);
    // For choice 'e' and answers "1\n95" the program reads "e\n1\n95\nx\n".
    program.run(std::string(1, choice) + "\n" + c.answers + "\nx\n");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.stage(), c.stage);
  }
}
