#include "tests/support/windows_process.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/program_run.h"

namespace fs = std::filesystem;

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(20);

HANDLE open_inherited(const fs::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The test's own answer to Ctrl-C: it goes on.
BOOL WINAPI spare_the_test(DWORD) { return TRUE; }

}  // namespace

windows_process::windows_process(const std::string& command_line, const fs::path& dir,
                                 const fs::path& in, const fs::path& out, const fs::path& err)
    : out_(out) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (in.empty()) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&startup.hStdInput, &input_, &inherited, 0)) ADD_FAILURE() << "CreatePipe";
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  } else {
    startup.hStdInput = open_inherited(in, GENERIC_READ, OPEN_EXISTING);
  }
  startup.hStdOutput = open_inherited(out, GENERIC_WRITE, CREATE_ALWAYS);
  startup.hStdError = open_inherited(err, GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring line = fs::path(command_line).wstring();
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     dir.wstring().c_str(), &startup, &process)) {
    process_ = process.hProcess;
    CloseHandle(process.hThread);
  } else {
    ADD_FAILURE() << command_line << ": error " << GetLastError();
  }
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) CloseHandle(h);
}

windows_process::~windows_process() {
  close_input();
  if (process_ == nullptr) return;
  if (running() && TerminateProcess(process_, timed_out)) WaitForSingleObject(process_, INFINITE);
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
  for (;;) {
    if (read_file(out_).find(wanted) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "not shown within " << limit.count() << " ms: " << text;
      return false;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

bool windows_process::running() const {
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

int windows_process::wait_end(std::chrono::milliseconds limit, bool timeout_fails) {
  if (process_ == nullptr) return -1;
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    if (timeout_fails) ADD_FAILURE() << "still running after " << limit.count() << " ms";
    if (TerminateProcess(process_, timed_out)) WaitForSingleObject(process_, INFINITE);
  }
  DWORD code = timed_out;
  GetExitCodeProcess(process_, &code);
  return static_cast<int>(code);
}

void windows_process::use_own_console() {
  // The console's own handles are left alone: the test's output goes where
  // it went, through the handles it started with.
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

std::string windows_process::stage_creator() {
  return "\"" + fs::path(STAGE_CREATOR_PATH).make_preferred().string() + "\"";
}
