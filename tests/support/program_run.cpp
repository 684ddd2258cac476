#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#ifdef _WIN32
#include <windows.h>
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

#ifdef _WIN32
// A word of a command line, quoted so that the C runtime's parsing of it
// gives back exactly `word`: backslashes are literal unless they come
// before a quote, where each one and the quote are escaped.
std::wstring quoted(const std::string& word) {
  std::wstring line = L"\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  line.append(2 * backslashes, L'\\');
  return line + L"\"";
}

// `path` opened for the child to inherit: for reading, or made or emptied
// for writing.
HANDLE inheritable(const fs::path& path, bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs the program in `dir` with its standard streams on the three files,
// and waits at most `seconds` before it is ended. Its exit status, or -1
// when it could not be started.
int run_program(const fs::path& dir, const std::vector<std::string>& arguments,
                const fs::path (&streams)[3], int seconds) {
  const std::string program = fs::path(STAGE_CREATOR_PATH).make_preferred().string();
  std::wstring line = quoted(program);
  for (const std::string& argument : arguments) line += L" " + quoted(argument);
  HANDLE handles[3] = {inheritable(streams[0], false), inheritable(streams[1], true),
                       inheritable(streams[2], true)};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handles[0];
  startup.hStdOutput = handles[1];
  startup.hStdError = handles[2];
  PROCESS_INFORMATION started{};
  bool ok = CreateProcessW(fs::path(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                           nullptr, dir.c_str(), &startup, &started) != 0;
  for (HANDLE handle : handles) CloseHandle(handle);
  if (!ok) {
    ADD_FAILURE() << "the program could not be started: error " << GetLastError();
    return -1;
  }
  CloseHandle(started.hThread);
  DWORD code = program_run::timed_out;
  if (WaitForSingleObject(started.hProcess, static_cast<DWORD>(seconds) * 1000) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "the program did not end within " << seconds << " s";
    TerminateProcess(started.hProcess, code);
    WaitForSingleObject(started.hProcess, INFINITE);
  } else {
    GetExitCodeProcess(started.hProcess, &code);
  }
  CloseHandle(started.hProcess);
  return static_cast<int>(code);
}
#endif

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

void program_run::run(const std::string& input, int seconds) {
  fs::path in = root_ / "stdin";
  write_file(in, input);
#ifdef _WIN32
  EXPECT_TRUE(launch.wrapper.empty() && !launch.input && !launch.output && !launch.terminal &&
              !launch.nonblocking_input && launch.ignored_signals.empty())
      << "POSIX only";
  const fs::path streams[3] = {in, root_ / "stdout", root_ / "stderr"};
  status = run_program(work_, launch.arguments, streams, seconds);
  // A program that printed without end was stopped by the time limit.
  std::string written = read_file(streams[1]).substr(0, launch.output_limit),
              errors = read_file(streams[2]).substr(0, launch.output_limit);
#else
  launch_options how = launch;
  if (!how.input) how.input = redirection::file(in);
  live_program program(work_, how);
  int raw = program.wait_end(std::chrono::seconds(seconds));
  if (raw == -1) {
    status = program.started() ? timed_out : -1;
  } else {
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  std::string written = program.out, errors = program.err;
#endif
  out = from_text_mode(written, "standard output");
  err = from_text_mode(errors, "standard error");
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
