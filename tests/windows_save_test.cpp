// The save on Windows, under the system's own rules for sharing, file
// attributes and the lock file: a stage another program holds open, a
// hidden, read-only or hard-linked stage, a lock file that cannot be made.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include "tests/support/expected.h"
#include "tests/support/program_run.h"
#include "tests/support/windows_process.h"

namespace {

using namespace expected;
namespace fs = std::filesystem;

const std::string required_out = start + required_dialogue + start;
const std::string bonus_out = start + bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                              bonus_start_done + bonus_appear_prompt + bonus_appear_done + start;
const std::string old_stage = "# orvane\n# stage 1-1\n\nspeed: 60\ntrack: flat:500\n";
// Both dialogues refused at their start: nothing is asked.
const std::string both_refused_session = "r\no\nx\n";
const std::string both_refused_out = start + create_failed + start + append_failed + start;

// The program started in `program`'s directory, its answers sent by the test.
class live : public windows_process {
 public:
  explicit live(const program_run& program)
      : windows_process(program.work(), {},
                        {"", program.scratch("stdout"), program.scratch("stderr")}),
        program_(program) {}
  std::string out() const { return read_file(program_.scratch("stdout")); }
  std::string err() const { return read_file(program_.scratch("stderr")); }

 private:
  const program_run& program_;
};

// How the system words `error`, as the program tells it: its last full
// stop and line end left off.
std::string reason(DWORD error) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words(text, length);
  LocalFree(text);
  while (!words.empty() && std::string(".\r\n ").find(words.back()) != std::string::npos)
    words.pop_back();
  return words;
}

DWORD attributes(const fs::path& path) { return GetFileAttributesW(path.wstring().c_str()); }

void set_attributes(const fs::path& path, DWORD wanted) {
  ASSERT_TRUE(SetFileAttributesW(path.wstring().c_str(), wanted)) << GetLastError();
}

// The stage held open by this process, as another program would hold it.
class holder {
 public:
  holder(const fs::path& stage, DWORD access, DWORD sharing)
      : file_(CreateFileW(stage.wstring().c_str(), access, sharing, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~holder() { release(); }
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  bool held() const { return file_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (held()) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_;
};

// Another program holds the stage open while both dialogues run. Each is
// refused before its first question, or saves; never is every answer
// given and then lost.
TEST(WindowsSave, StageHeldOpenByAnotherProgram) {
  struct holder_case {
    const char* name;
    DWORD access;
    DWORD sharing;
    bool saves;  // false: both dialogues are refused at once
  };
  constexpr DWORD read = FILE_SHARE_READ;
  constexpr DWORD read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD writing = GENERIC_READ | GENERIC_WRITE;
  auto run_held = [](program_run& program, const holder_case& c, const std::string& session) {
    program.write_stage(old_stage);
    holder other(program.work() / "stage_1_1", c.access, c.sharing);
    ASSERT_TRUE(other.held());
    program.run(session);
  };
  for (const holder_case& c : std::initializer_list<holder_case>{
           {"a writer sharing reading", writing, read, false},
           {"a writer sharing reading and writing", writing, read_write, false},
           {"a writer sharing reading, writing and deleting", writing, all, false},
           {"a reader sharing reading", GENERIC_READ, read, false},
           {"a reader sharing reading and writing", GENERIC_READ, read_write, true},
           {"a reader sharing reading, writing and deleting", GENERIC_READ, all, true},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.saves) {
      program_run program;
      run_held(program, c, both_refused_session);
      const std::string refused = cannot_open + reason(ERROR_SHARING_VIOLATION) + "\n";
      EXPECT_EQ(program.out, both_refused_out);
      EXPECT_EQ(program.err, refused + refused);
      EXPECT_EQ(program.status, 1);
      EXPECT_EQ(program.stage(), old_stage);
      EXPECT_EQ(program.files(), "stage_1_1");
      continue;
    }
    for (bool replace : {true, false}) {
      SCOPED_TRACE(replace ? "'r'" : "'o'");
      program_run program;
      run_held(program, c, replace ? required_session : bonus_session);
      EXPECT_EQ(program.out, replace ? required_out : bonus_out);
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(program.status, 0);
      EXPECT_EQ(program.stage(), replace ? six_lines : old_stage + bonuses);
      EXPECT_EQ(program.files(), "stage_1_1");
    }
  }
}

// A replaced stage keeps what its users gave it: its attributes, and its
// other names, which a rewrite in place keeps pointing at it.
TEST(WindowsSave, ReplacedStageKeepsItsAttributesAndLinks) {
  for (DWORD kept :
       {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    SCOPED_TRACE(kept);
    program_run program;
    program.write_stage(old_stage);
    set_attributes(program.work() / "stage_1_1", kept);
    program.run(required_session);
    EXPECT_EQ(program.out, required_out);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines);
    EXPECT_EQ(attributes(program.work() / "stage_1_1") & (kept | FILE_ATTRIBUTE_READONLY), kept);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
  program_run program;
  program.write_stage(old_stage);
  fs::path other = program.scratch("other name");
  ASSERT_TRUE(CreateHardLinkW(other.wstring().c_str(),
                              (program.work() / "stage_1_1").wstring().c_str(), nullptr));
  program.run(required_session);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.stage(), six_lines);
  EXPECT_EQ(read_file(other), program.stage_bytes());
  EXPECT_EQ(program.files(), "stage_1_1");
}

// A read-only stage is refused before any question, and stays as it was.
TEST(WindowsSave, ReadOnlyStageIsRefusedAtOnce) {
  program_run program;
  program.write_stage(old_stage);
  set_attributes(program.work() / "stage_1_1", FILE_ATTRIBUTE_READONLY);
  program.run(both_refused_session);
  const std::string refused = cannot_open + reason(ERROR_ACCESS_DENIED) + "\n";
  EXPECT_EQ(program.out, both_refused_out);
  EXPECT_EQ(program.err, refused + refused);
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(program.stage(), old_stage);
  EXPECT_NE(attributes(program.work() / "stage_1_1") & FILE_ATTRIBUTE_READONLY, 0u);
  set_attributes(program.work() / "stage_1_1", FILE_ATTRIBUTE_NORMAL);
}

// Made read-only while its dialogue runs, the stage is refused when it is
// to be saved: the save looks again, and leaves it as it was.
TEST(WindowsSave, StageMadeReadOnlyDuringTheDialogue) {
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "'r'" : "'o'");
    program_run program;
    program.write_stage(old_stage);
    live running(program);
    ASSERT_TRUE(running.send(replace ? "r\n100\ni\n1500\n1\n20\n30\n" : "o\ny\ns\n20\n"));
    ASSERT_TRUE(running.wait_for(replace ? generator_prompt : bonus_appear_prompt));
    set_attributes(program.work() / "stage_1_1", FILE_ATTRIBUTE_READONLY);
    running.send(replace ? "4\nx\n" : "30\nx\n");
    running.close_input();
    EXPECT_EQ(running.wait_end(std::chrono::seconds(10)), 1);
    EXPECT_EQ(running.err(), in_text_mode(not_saved + reason(ERROR_ACCESS_DENIED) + "\n"));
    EXPECT_EQ(program.stage(), old_stage);
    EXPECT_EQ(program.files(), "stage_1_1");
    set_attributes(program.work() / "stage_1_1", FILE_ATTRIBUTE_NORMAL);
  }
}

// The lock file as another program's save holds it: no one else may open
// it, and it goes when its holder closes it.
HANDLE hold_lock(const program_run& program) {
  return CreateFileW((program.work() / ".stage_1_1.lock").wstring().c_str(), GENERIC_WRITE, 0,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                     nullptr);
}

// While another program's save holds the lock, the save waits for it: it
// saves once the lock is let go, and Ctrl-C ends the wait, the stage
// unchanged and the user told.
TEST(WindowsSave, LockHeldByAnotherSave) {
  windows_process::use_own_console();
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "Ctrl-C while waiting" : "the lock let go");
    program_run program;
    program.write_stage(six_lines);
    HANDLE lock = hold_lock(program);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();
    live running(program);
    running.send(bonus_session);
    running.close_input();
    // The last prompt shows before the save begins.
    running.wait_for(bonus_appear_prompt);
    Sleep(500);
    ASSERT_TRUE(running.running()) << "the save did not wait";
    EXPECT_EQ(program.stage(), six_lines);
    if (interrupted) {
      ASSERT_TRUE(windows_process::send_ctrl_c()) << GetLastError();
      EXPECT_EQ(static_cast<DWORD>(running.wait_end(std::chrono::seconds(5))),
                static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
      EXPECT_EQ(running.err(), in_text_mode(interrupted_waiting));
      EXPECT_EQ(program.stage(), six_lines);
    } else {
      CloseHandle(lock);
      EXPECT_EQ(running.wait_end(std::chrono::seconds(5)), 0);
      EXPECT_EQ(running.out(), in_text_mode(bonus_out));
      EXPECT_EQ(running.err(), "");
      EXPECT_EQ(program.stage(), six_lines + bonuses);
    }
    if (interrupted) CloseHandle(lock);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// Where the lock file cannot be made, each save goes on without it, and
// ends; none waits for a holder that is not there.
TEST(WindowsSave, LockFileThatCannotBeMade) {
  struct dialogue {
    const char* name;
    std::string session;
    std::string out;
    std::string stage;
  };
  for (const dialogue& d : std::initializer_list<dialogue>{
           {"'r'", required_session, required_out, six_lines},
           {"'o'", bonus_session, bonus_out, six_lines + bonuses},
           {"'e'", "e\n1\n95\nx\n", start + edit_prompt + speed_prompt + edit_done + start,
            six_lines + "# orvane\n# stage 1-1\n\nspeed: 95"},
       }) {
    SCOPED_TRACE(d.name);
    program_run program;
    program.write_stage(six_lines);
    fs::create_directory(program.work() / ".stage_1_1.lock");
    program.run(d.session, 10);
    EXPECT_EQ(program.out, d.out);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), d.stage);
    EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
  }
}

}  // namespace
