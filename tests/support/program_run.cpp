#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#ifdef _WIN32
#include "tests/support/windows_process.h"
#else
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string in_text_mode(const std::string& text) {
#ifdef _WIN32
  std::string translated;
  for (char c : text) translated += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return translated;
#else
  return text;
#endif
}

namespace {

// The text a text-mode stream was given, from what it wrote; a line end that
// is not the platform's fails the test.
std::string from_text_mode(const std::string& written, const char* what) {
#ifdef _WIN32
  std::string text;
  for (std::size_t i = 0; i < written.size(); ++i) {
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

// The arguments as words for the shell that runs the program: cmd.exe on
// Windows, sh elsewhere.
std::string shell_words(const std::vector<std::string>& arguments) {
  std::string words;
  for (const std::string& argument : arguments) {
#ifdef _WIN32
    EXPECT_EQ(argument.find_first_of("\"%^&|<>"), std::string::npos) << "cmd.exe quoting";
    words += " \"" + argument + "\"";
#else
    words += " '";
    for (char c : argument) words += c == '\'' ? std::string("'\\''") : std::string(1, c);
    words += "'";
#endif
  }
  return words;
}

}  // namespace

program_run::program_run() {
  std::random_device random;
  for (;;) {
    root_ = fs::temp_directory_path() / ("stage_creator_test_" + std::to_string(random()));
    if (fs::create_directory(root_)) break;
  }
  work_ = root_ / "work";
  fs::create_directory(work_);
}

program_run::~program_run() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void program_run::write_stage(const std::string& content) const {
  write_file(work_ / "stage_1_1", in_text_mode(content));
}

std::optional<std::string> program_run::stage() const {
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

void program_run::run(const std::string& input, const std::string& stdin_redirect,
                      const std::string& stdout_redirect, int seconds) {
  fs::path in = root_ / "stdin", out_path = root_ / "stdout", err_path = root_ / "stderr",
           status_path = root_ / "status";
  write_file(in, input);
  write_file(out_path, "");
  write_file(status_path, "");
#ifdef _WIN32
  EXPECT_TRUE(stdin_redirect.empty() && stdout_redirect.empty() && command_prefix.empty())
      << "POSIX shell only";
  windows_process running(windows_process::stage_creator() + shell_words(arguments), work_, in,
                          out_path, err_path);
  // A program that spins is ended by the time limit, which shows as status 124.
  status = running.wait_end(std::chrono::seconds(seconds), false);
#else
  auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  // A program that spins is stopped by the time limit, and its output is cut
  // at output_limit bytes; both show in the results.
  std::string program = "timeout -k 2 " + std::to_string(seconds) + " " +
                        (command_prefix.empty() ? "" : command_prefix + " ") +
                        quoted(STAGE_CREATOR_PATH) + shell_words(arguments) + " " +
                        (stdin_redirect.empty() ? "< " + quoted(in) : stdin_redirect) + " 2> " +
                        quoted(err_path);
  std::string command = "cd " + quoted(work_) + " && { " + program + " " + stdout_redirect +
                        "; echo $? > " + quoted(status_path) + "; }";
  if (stdout_redirect.empty())
    command += " | head -c " + std::to_string(output_limit) + " > " + quoted(out_path);
  int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;
  std::string status_text = read_file(status_path);
  status = status_text.empty() ? -1 : std::stoi(status_text);
#endif
  out = from_text_mode(read_file(out_path), "standard output");
  err = from_text_mode(read_file(err_path), "standard error");
}

void expect_stages(char choice, std::initializer_list<stage_case> cases) {
  for (const stage_case& c : cases) {
    SCOPED_TRACE(c.name);
    program_run program;
    if (c.old_stage) program.write_stage(c.old_stage);
    program.run(std::string(1, choice) + "\n" + c.answers + "\nx\n");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.stage(), c.stage);
  }
}
