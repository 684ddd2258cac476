#include "tests/support/windows_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/program_run.h"

namespace fs = std::filesystem;

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(20);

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

// The test's own answer to Ctrl-C: it goes on.
BOOL WINAPI spare_the_test(DWORD) { return TRUE; }

}  // namespace

windows_process::windows_process(const fs::path& dir, const std::vector<std::string>& arguments,
                                 const fs::path (&streams)[3])
    : windows_process(fs::path(STAGE_CREATOR_PATH), dir, arguments, streams) {}

windows_process::windows_process(const fs::path& started_program, const fs::path& dir,
                                 const std::vector<std::string>& arguments,
                                 const fs::path (&streams)[3])
    : out_(streams[1]) {
  const std::string program = fs::path(started_program).make_preferred().string();
  std::wstring line = quoted(program);
  for (const std::string& argument : arguments) line += L" " + quoted(argument);
  HANDLE handles[3] = {nullptr, inheritable(streams[1], true), inheritable(streams[2], true)};
  if (!streams[0].empty()) {
    handles[0] = inheritable(streams[0], false);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&handles[0], &input_, &inherit, 0)) ADD_FAILURE() << "no pipe for the input";
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handles[0];
  startup.hStdOutput = handles[1];
  startup.hStdError = handles[2];
  PROCESS_INFORMATION started{};
  if (CreateProcessW(fs::path(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     dir.c_str(), &startup, &started)) {
    process_ = started.hProcess;
    CloseHandle(started.hThread);
  } else {
    ADD_FAILURE() << "the program could not be started: error " << GetLastError();
  }
  for (HANDLE handle : handles) CloseHandle(handle);
}

windows_process::~windows_process() {
  close_input();
  if (process_ == nullptr) return;
  if (running() && TerminateProcess(process_, program_run::timed_out))
    WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
}

bool windows_process::send(const std::string& bytes) {
  DWORD written = 0;
  return input_ != nullptr &&
         WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

void windows_process::close_input() {
  if (input_ != nullptr) CloseHandle(input_);
  input_ = nullptr;
}

bool windows_process::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  const std::string wanted = in_text_mode(text);
  auto end = std::chrono::steady_clock::now() + limit;
  while (read_file(out_).find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "not shown within " << limit.count() << " ms: " << text;
      return false;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

bool windows_process::running() const {
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

int windows_process::wait_end(std::chrono::milliseconds limit) {
  if (process_ == nullptr) return -1;
  DWORD code = program_run::timed_out;
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "the program did not end within " << limit.count() << " ms";
    TerminateProcess(process_, code);
    WaitForSingleObject(process_, INFINITE);
  } else {
    GetExitCodeProcess(process_, &code);
  }
  return static_cast<int>(code);
}

void windows_process::use_own_console() {
  // One for the whole test program: the tests that ask for it run one after
  // another, and their programs are ended by then. A second one made in its
  // place, under Wine, took the test program's own output with it: the
  // rest of the run was not shown.
  static bool made = false;
  if (made) return;
  made = true;
  // The test's own output goes on to where it went, through the handles it
  // started with.
  HANDLE handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                      GetStdHandle(STD_ERROR_HANDLE)};
  FreeConsole();
  EXPECT_TRUE(AllocConsole()) << GetLastError();
  SetStdHandle(STD_INPUT_HANDLE, handles[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, handles[1]);
  SetStdHandle(STD_ERROR_HANDLE, handles[2]);
  SetConsoleCtrlHandler(spare_the_test, TRUE);
}

bool windows_process::send_ctrl_c() { return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0; }
