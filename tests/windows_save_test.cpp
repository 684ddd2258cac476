// The save on Windows, under the system's own rules for sharing, file
// attributes and the lock file: a stage another program holds open, a
// hidden, read-only or hard-linked stage, a lock file that is held, kept or
// cannot be made, two copies saving side by side, a reader watching the
// stage, Ctrl-C in the middle of a save, and the copy of the old stage that
// a rewrite in place keeps beside it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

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

// The program started in `program`'s directory, its answers sent by the
// test, or read from `input`; its outputs kept apart from those of other
// copies by `tag`.
class live : public windows_process {
 public:
  explicit live(const program_run& program, const std::string& tag = "", const fs::path& input = {})
      : windows_process(program.work(), {},
                        {input, program.scratch("stdout" + tag), program.scratch("stderr" + tag)}),
        program_(program),
        tag_(tag) {}
  std::string out() const { return read_file(program_.scratch("stdout" + tag_)); }
  std::string err() const { return read_file(program_.scratch("stderr" + tag_)); }

 private:
  const program_run& program_;
  std::string tag_;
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

// A file held open by this process, as another program would hold it,
// sharing as `sharing`; closed when the object goes.
class opened {
 public:
  opened(const fs::path& path, DWORD access, DWORD sharing, DWORD disposition = OPEN_EXISTING)
      : file_(CreateFileW(path.wstring().c_str(), access, sharing, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~opened() { release(); }
  opened(const opened&) = delete;
  opened& operator=(const opened&) = delete;
  bool held() const { return file_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return file_; }
  void release() {
    if (held()) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
  constexpr DWORD writing = GENERIC_READ | GENERIC_WRITE;
  auto run_held = [](program_run& program, const holder_case& c, const std::string& session) {
    program.write_stage(old_stage);
    opened other(program.work() / "stage_1_1", c.access, c.sharing);
    ASSERT_TRUE(other.held());
    program.run(session);
  };
  for (const holder_case& c : std::initializer_list<holder_case>{
           {"a writer sharing reading", writing, read, false},
           {"a writer sharing reading and writing", writing, read_write, false},
           {"a writer sharing reading, writing and deleting", writing, share_all, false},
           {"a reader sharing reading", GENERIC_READ, read, false},
           // An in-place rewrite reads the stage: the check asks it too.
           {"a reader sharing writing", GENERIC_READ, FILE_SHARE_WRITE, false},
           {"a reader sharing writing and deleting", GENERIC_READ,
            FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
           {"a reader sharing reading and writing", GENERIC_READ, read_write, true},
           {"a reader sharing reading, writing and deleting", GENERIC_READ, share_all, true},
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

const fs::path lock_file = ".stage_1_1.lock";
const fs::path copy_file = ".stage_1_1.old";

// What the program says where saves cannot take turns, after the reason.
const std::string no_turns = "stage_1_1: saves of several programs may not take turns here: ";

// What a save says once it has waited a second for another's.
const std::string waiting_note = "stage_1_1: waiting for another program's save to end\n";

// Locks the whole of `file`, which takes in whatever part of it a save
// locks; false when another handle holds a part of it.
bool lock_whole(HANDLE file) {
  OVERLAPPED at{};
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &at) != 0;
}

// The lock as another program's save holds it: the lock file, open to all,
// locked.
class other_save {
 public:
  explicit other_save(const program_run& program)
      : file_(program.work() / lock_file, GENERIC_READ, share_all, OPEN_ALWAYS) {
    locked_ = file_.held() && lock_whole(file_.handle());
  }
  bool locked() const { return locked_; }
  void release() { file_.release(); }

 private:
  opened file_;
  bool locked_ = false;
};

// While another program's save holds the lock, the save waits for it: it
// saves once the lock is let go, and Ctrl-C ends the wait, the stage
// unchanged and the user told. A wait of a second or more is told on
// standard error, once.
TEST(WindowsSave, LockHeldByAnotherSave) {
  windows_process::use_own_console();
  struct wait_case {
    const char* name;
    DWORD held_ms;
    bool interrupted;
    std::string err;
  };
  for (const wait_case& c : std::initializer_list<wait_case>{
           {"the lock let go at once", 300, false, ""},
           {"the lock let go after a while", 2500, false, waiting_note},
           {"Ctrl-C while waiting", 300, true, interrupted_waiting},
           {"Ctrl-C after a while", 1500, true, waiting_note + interrupted_waiting},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(six_lines);
    live running(program);
    running.send("o\ny\ns\n20\n");
    // Past the dialogue's start, which looks at the stage under the lock.
    ASSERT_TRUE(running.wait_for(bonus_appear_prompt));
    other_save other(program);
    ASSERT_TRUE(other.locked()) << GetLastError();
    running.send("30\nx\n");
    running.close_input();
    Sleep(c.held_ms);
    ASSERT_TRUE(running.running()) << "the save did not wait";
    EXPECT_EQ(program.stage(), six_lines);
    if (c.interrupted) {
      ASSERT_TRUE(windows_process::send_ctrl_c()) << GetLastError();
      EXPECT_EQ(static_cast<DWORD>(running.wait_end(std::chrono::seconds(5))),
                static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
      EXPECT_EQ(program.stage(), six_lines);
      other.release();
      // The other save's lock file, which it would remove.
      EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
    } else {
      other.release();
      EXPECT_EQ(running.wait_end(std::chrono::seconds(5)), 0);
      EXPECT_EQ(running.out(), in_text_mode(bonus_out));
      EXPECT_EQ(program.stage(), six_lines + bonuses);
      // Removed by the save that held it last.
      EXPECT_EQ(program.files(), "stage_1_1");
    }
    EXPECT_EQ(running.err(), in_text_mode(c.err));
  }
}

// A program that holds the lock file open, as an indexer, a virus scanner
// or a backup tool does, is no save: every save goes on at once, or, where
// it shares nothing, after a moment without the lock, and says so. The
// lock file stays while it is held, and the next save after it is let go
// removes it.
TEST(WindowsSave, LockFileHeldOpenByAReader) {
  struct reader_case {
    const char* name;
    DWORD sharing;
    std::string err;
  };
  const std::string session = six_line_answers + bonus_session;
  const std::string unshared = no_turns + reason(ERROR_SHARING_VIOLATION) + "\n";
  for (const reader_case& c : std::initializer_list<reader_case>{
           {"sharing everything", share_all, ""},
           {"sharing reading", FILE_SHARE_READ, ""},
           // Told by each of the two saves; the first run's look for a save
           // cut short does not wait, and tells nothing.
           {"sharing nothing", 0, unshared + unshared},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    opened reader(program.work() / lock_file, GENERIC_READ, c.sharing, OPEN_ALWAYS);
    ASSERT_TRUE(reader.held()) << GetLastError();
    program.run(session, 10);
    EXPECT_EQ(program.out, start + required_dialogue + bonus_out);
    EXPECT_EQ(program.err, c.err);
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines + bonuses);
    EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
    reader.release();
    program.run(bonus_session, 10);
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines + bonuses + bonuses);
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// A lock file that no save made (read-only, or holding bytes) is locked as
// it is, and never removed nor changed: not its bytes, its attributes or
// its times. Two copies saving at once still take turns on it.
TEST(WindowsSave, ALockFileNoSaveMadeIsKept) {
  struct kept_case {
    const char* name;
    std::string bytes;
    DWORD attributes;
  };
  for (const kept_case& c : std::initializer_list<kept_case>{
           {"read-only and empty", "", FILE_ATTRIBUTE_READONLY},
           {"read-only, with bytes", "mine\r\n", FILE_ATTRIBUTE_READONLY},
           {"writable, with bytes", "mine\r\n", FILE_ATTRIBUTE_NORMAL},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    const fs::path lock = program.work() / lock_file;
    write_file(lock, c.bytes);
    set_attributes(lock, c.attributes);
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_TRUE(GetFileAttributesExW(lock.wstring().c_str(), GetFileExInfoStandard, &before));
    Sleep(50);  // a change of its times would show
    program.run(six_line_answers + bonus_session, 10);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines + bonuses);
    EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
    EXPECT_EQ(read_file(lock), c.bytes);
    WIN32_FILE_ATTRIBUTE_DATA after{};
    ASSERT_TRUE(GetFileAttributesExW(lock.wstring().c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(after.dwFileAttributes, before.dwFileAttributes);
    EXPECT_EQ(CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime), 0);
    EXPECT_EQ(CompareFileTime(&after.ftCreationTime, &before.ftCreationTime), 0);
    set_attributes(lock, FILE_ATTRIBUTE_NORMAL);
  }
}

// Where a folder takes the lock file's name, each save goes on without the
// lock, and ends, saying so; none waits for a holder that is not there.
// The run's look for a save cut short, at its start, finds the folder and
// says it too.
TEST(WindowsSave, LockFileThatCannotBeMade) {
  const std::string refused = no_turns + reason(ERROR_ACCESS_DENIED) + "\n";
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
    EXPECT_EQ(program.err, refused + refused);
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), d.stage);
    EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
  }
}

}  // namespace

namespace {

// The stage's file index: a new file has a new one, a file rewritten in
// place keeps its own.
std::uint64_t file_index(const fs::path& path) {
  opened file(path, FILE_READ_ATTRIBUTES, share_all);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(file.held() && GetFileInformationByHandle(file.handle(), &info)) << GetLastError();
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// A second stage, and the answers that make it.
const std::string other_answers = "r\n60\no\n900\n2\n40\n50\n5\n";
const std::string other_lines =
    "# orvane\n# stage 1-1\n\nspeed: 60\ntrack: out:900\nobstacles: beams, 40-50, 5\n";

// `text` `times` times over.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Each 'r' over a plain stage puts a new file in its place, and takes no
// other way: its file index is new, the stage's attributes are kept, and
// nothing is left beside it.
TEST(WindowsSave, ReplaceMakesANewFile) {
  program_run program;
  program.write_stage(old_stage);
  std::uint64_t before = file_index(program.work() / "stage_1_1");
  for (int save = 0; save < 3; ++save) {
    SCOPED_TRACE(save);
    program.run(required_session);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines);
    std::uint64_t after = file_index(program.work() / "stage_1_1");
    EXPECT_NE(after, before);
    before = after;
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// Two copies of the program in one folder, each running many dialogues one
// after another: their saves take turns, and no dialogue of either is lost.
TEST(WindowsSave, TwoCopiesTakeTurns) {
  constexpr int dialogues = 200;
  struct race_case {
    const char* name;
    std::string dialogue;         // its answers
    std::string out;              // what it shows, up to the menu again
    std::string stage;            // the stage after both copies
    const char* lock_file_bytes;  // a read-only lock file already there, or none
  };
  for (const race_case& c : std::initializer_list<race_case>{
           {"'r' in both", six_line_answers, required_dialogue + start, six_lines, nullptr},
           {"'o' in both", "o\ny\ns\n20\n30\n",
            bonus_prompt + bonus_kind_prompt + bonus_start_prompt + bonus_start_done +
                bonus_appear_prompt + bonus_appear_done + start,
            old_stage + repeated(bonuses, 2 * dialogues), nullptr},
           {"'o' in both, on a read-only lock file", "o\ny\ns\n20\n30\n",
            bonus_prompt + bonus_kind_prompt + bonus_start_prompt + bonus_start_done +
                bonus_appear_prompt + bonus_appear_done + start,
            old_stage + repeated(bonuses, 2 * dialogues), ""},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(old_stage);
    if (c.lock_file_bytes != nullptr) {
      write_file(program.work() / lock_file, c.lock_file_bytes);
      set_attributes(program.work() / lock_file, FILE_ATTRIBUTE_READONLY);
    }
    const fs::path answers = program.scratch("answers");
    write_file(answers, repeated(c.dialogue, dialogues) + "x\n");
    live first(program, "1", answers);
    live second(program, "2", answers);
    EXPECT_EQ(first.wait_end(std::chrono::seconds(100)), 0);
    EXPECT_EQ(second.wait_end(std::chrono::seconds(100)), 0);
    const std::string out = in_text_mode(start + repeated(c.out, dialogues));
    EXPECT_EQ(first.out(), out);
    EXPECT_EQ(second.out(), out);
    EXPECT_EQ(first.err(), "");
    EXPECT_EQ(second.err(), "");
    EXPECT_EQ(program.stage(), c.stage);
    if (c.lock_file_bytes != nullptr) {
      EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
      set_attributes(program.work() / lock_file, FILE_ATTRIBUTE_NORMAL);
    } else {
      EXPECT_EQ(program.files(), "stage_1_1");
    }
  }
}

// A reader that opens and reads the stage over and over while it is
// replaced again and again, each time by the other of two stages, finds
// one or the other, whole, every time; never a mix of them, nor a refusal
// to share. It sees new
// files come (the file system may give a new file a number an old one had).
TEST(WindowsSave, AReaderNeverSeesAMixedStage) {
  constexpr int saves = 200;
  program_run program;
  program.write_stage(other_lines);
  const fs::path stage = program.work() / "stage_1_1";
  const std::string one = in_text_mode(six_lines);
  const std::string two = in_text_mode(other_lines);
  const fs::path answers = program.scratch("answers");
  write_file(answers, repeated(six_line_answers + other_answers, saves / 2) + "x\n");

  std::atomic<bool> done{false};
  int reads = 0;
  int missing = 0;
  std::vector<std::string> mixed;
  std::set<std::uint64_t> files_seen;
  std::set<DWORD> errors_seen;
  std::thread reader([&] {
    while (!done) {
      opened file(stage, GENERIC_READ, share_all);
      if (!file.held()) {
        ++missing;
        errors_seen.insert(GetLastError());
        continue;
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(file.handle(), &info))
        files_seen.insert((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
      std::string bytes;
      char chunk[4096];
      DWORD got = 0;
      while (ReadFile(file.handle(), chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.append(chunk, got);
      ++reads;
      if (bytes != one && bytes != two && mixed.size() < 5) mixed.push_back(bytes);
    }
  });
  live saving(program, "", answers);
  int status = saving.wait_end(std::chrono::seconds(100));
  done = true;
  reader.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(saving.err(), "");
  EXPECT_EQ(program.stage(), other_lines);
  EXPECT_GT(reads, saves);
  EXPECT_EQ(mixed, std::vector<std::string>{}) << "in " << reads << " reads";
  EXPECT_GT(files_seen.size(), std::size_t{1});
  std::cout << reads << " reads, " << missing << " opens that found no stage, " << files_seen.size()
            << " files seen\n";
  // Wine's ReplaceFileW moves the old stage away before it puts the new one
  // in its place: a reader may find no stage for that moment. No save ever
  // refuses it.
  EXPECT_TRUE(errors_seen.empty() || errors_seen == std::set<DWORD>{ERROR_FILE_NOT_FOUND});
}

// Whether a save's temporary is beside the stage: the save has begun, and
// holds the stage until it ends.
bool temporary_beside(const fs::path& dir) {
  const std::string prefix = ".stage_1_1.";
  std::error_code failed;
  for (fs::directory_iterator it(dir, failed), end; !failed && it != end; it.increment(failed)) {
    const std::string one = it->path().filename().string();
    if (one.size() == prefix.size() + 6 && one.compare(0, prefix.size(), prefix) == 0 &&
        one != copy_file.string())
      return true;
  }
  return false;
}

// Ctrl-C in the middle of a save lets it end, and is then told, where the
// save ended: "Interrupted after stage_1_1 was saved.", and the status of an
// interrupted program. The 'r' save is held up in its middle by a reader of
// the stage that does not share its deletion, which a replacement waits a
// moment for. A save that still waits to open the stage, before it holds it
// (an 'o' whose stage another program holds open sharing nothing), is cut
// short at once, and the stage is left as it was.
TEST(WindowsSave, CtrlCDuringASaveIsToldWhenItEnds) {
  windows_process::use_own_console();
  struct dialogue {
    const char* name;
    std::string answers;  // up to the last one
    std::string last_prompt;
    std::string last;
    std::string whole_out;  // of the dialogue run to its end
    DWORD sharing;          // of the test's hold on the stage
    bool held;              // whether the save holds the stage when Ctrl-C comes
    std::string err;
    std::string stage;
  };
  for (const dialogue& d : std::initializer_list<dialogue>{
           {"'r'", "r\n100\ni\n1500\n1\n20\n30\n", generator_prompt, "4\n", required_out,
            FILE_SHARE_READ | FILE_SHARE_WRITE, true, interrupted_after_save, six_lines},
           {"'o'", "o\ny\ns\n20\n", bonus_appear_prompt, "30\n", bonus_out, 0, false,
            interrupted_waiting, old_stage},
       }) {
    SCOPED_TRACE(d.name);
    program_run program;
    program.write_stage(old_stage);
    live running(program);
    ASSERT_TRUE(running.send(d.answers));
    ASSERT_TRUE(running.wait_for(d.last_prompt));
    opened stage(program.work() / "stage_1_1", GENERIC_READ, d.sharing);
    ASSERT_TRUE(stage.held()) << GetLastError();
    running.send(d.last + "x\n");
    running.close_input();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (d.held) {
      while (!temporary_beside(program.work()) && std::chrono::steady_clock::now() < end) Sleep(1);
    } else {
      // The save waits once it holds the lock.
      opened lock(program.work() / lock_file, GENERIC_READ, share_all, OPEN_ALWAYS);
      while (lock_whole(lock.handle()) && std::chrono::steady_clock::now() < end) {
        OVERLAPPED at{};
        UnlockFileEx(lock.handle(), 0, MAXDWORD, MAXDWORD, &at);
        Sleep(1);
      }
    }
    ASSERT_TRUE(windows_process::send_ctrl_c()) << GetLastError();
    if (d.held) {
      Sleep(150);
      ASSERT_TRUE(running.running()) << "the save did not wait for the stage";
      stage.release();
    }
    EXPECT_EQ(static_cast<DWORD>(running.wait_end(std::chrono::seconds(5))),
              static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    stage.release();
    EXPECT_EQ(running.err(), in_text_mode(d.err));
    // What the dialogue printed after its last answer was not yet out.
    const std::string shown =
        d.whole_out.substr(0, d.whole_out.find(d.last_prompt) + d.last_prompt.size());
    EXPECT_EQ(running.out(), in_text_mode(shown));
    EXPECT_EQ(program.stage(), d.stage);
    // A wait cut short leaves the lock file behind, and the next run
    // removes it.
    EXPECT_EQ(program.files(), d.held ? "stage_1_1" : ".stage_1_1.lock stage_1_1");
    program.run("x\n");
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// Another name of the stage in its folder keeps every save rewriting the
// stage in place: each save over the last leaves both names holding the
// new stage, still the one file, and nothing else beside them; the copy of
// the old stage kept during the rewrite is gone.
TEST(WindowsSave, RewriteInPlaceLeavesOnlyTheStageAndItsOtherName) {
  program_run program;
  program.write_stage(old_stage);
  const fs::path stage = program.work() / "stage_1_1";
  const fs::path other = program.work() / "other name";
  ASSERT_TRUE(CreateHardLinkW(other.wstring().c_str(), stage.wstring().c_str(), nullptr))
      << GetLastError();
  const std::uint64_t index = file_index(stage);
  struct save_case {
    const char* name;
    std::string session;
    std::string stage;
  };
  for (const save_case& c : std::initializer_list<save_case>{
           {"a longer stage", required_session, six_lines},
           {"a shorter one", other_answers + "x\n", other_lines},
           {"a longer one again", required_session, six_lines},
       }) {
    SCOPED_TRACE(c.name);
    program.run(c.session);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), c.stage);
    EXPECT_EQ(read_file(other), in_text_mode(c.stage));
    EXPECT_EQ(file_index(stage), index);
    EXPECT_EQ(program.files(), "other name stage_1_1");
  }
}

// What a rewrite in place cut short leaves beside the stage: the copy of
// the old stage, complete, and a temporary no save owns. The next run puts
// the old stage back from the copy before its menu, says so, and removes
// both; the stage keeps its other name.
TEST(WindowsSave, TheNextRunPutsBackACopyLeftBesideTheStage) {
  program_run program;
  program.write_stage("# orvane\n# sta");
  const fs::path stage = program.work() / "stage_1_1";
  const fs::path other = program.work() / "other name";
  ASSERT_TRUE(CreateHardLinkW(other.wstring().c_str(), stage.wstring().c_str(), nullptr))
      << GetLastError();
  write_file(program.work() / copy_file, in_text_mode(old_stage));
  write_file(program.work() / ".stage_1_1.a1b2c3", "# orv");
  program.run("x\n");
  EXPECT_EQ(program.out, start);
  EXPECT_EQ(program.err,
            "stage_1_1: a save was cut short; the old stage was put back from .stage_1_1.old\n");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.stage(), old_stage);
  EXPECT_EQ(read_file(other), in_text_mode(old_stage));
  EXPECT_EQ(program.files(), "other name stage_1_1");
}

}  // namespace
