// The save on Windows, under the system's own rules for sharing, file
// attributes and streams: readers and holders of the stage and of the files
// beside it, a hidden, read-only, hard-linked or linked stage, another
// program's save holding the lock, two copies saving side by side, a
// reader watching the stage, Ctrl-C in the middle of a save, and what the
// start of a run says of what earlier saves left.
//
// Some outcomes depend on whether the stage's volume keeps named streams,
// where the save keeps its record: NTFS does, and a rewrite in place is
// then made; the volumes Wine shows do not, and it is refused. Each such
// test asks the volume, and checks the outcome that goes with it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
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

// What the program says on the way, and why it refuses.
const std::string waiting_for_holder = "stage_1_1: waiting for another program to let go of it\n";
const std::string waiting_for_save =
    "stage_1_1: waiting for another save of this program to end (the system does not say which "
    "process)\n";
const std::string no_records =
    "this file system keeps no records of saves (alternate data streams), which a rewrite in "
    "place needs";
// Why 'r' can neither replace nor rewrite in place a stage where no
// records are kept: its other hard links, or a folder that takes no new
// file.
const std::string linked_without_records =
    "the stage has other hard links, which a new file in its place would not have, and " +
    no_records;
const std::string replace_needs_new_file =
    "; 'r' puts a new file in the stage's place, since no record of a rewrite in place can be "
    "kept here, and can save it once this user may create files there";
const std::string kept_open = "another program kept it open without letting it be replaced";
const std::string rewritten_for_holder =
    "stage_1_1: " + kept_open +
    ", so it was rewritten in place, and that program may have read it half written\n";
const std::string changed_by_another =
    "stage_1_1 had been changed by another program since this dialogue began; that change was "
    "replaced\n";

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
  // Waits until standard error holds `text`, in text mode.
  bool wait_for_err(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (err().find(in_text_mode(text)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      Sleep(10);
    }
    return true;
  }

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
constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Whether the volume of `dir` keeps named streams, and so the save's
// records: NTFS does, Wine's volumes do not.
bool records_kept(const fs::path& dir) {
  // A folder opens only with backup semantics.
  HANDLE folder = CreateFileW(dir.wstring().c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(folder, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD flags = 0;
  EXPECT_TRUE(
      GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
      << GetLastError();
  CloseHandle(folder);
  return (flags & FILE_NAMED_STREAMS) != 0;
}

// The empty files Wine's ReplaceFileW leaves where it fails to move the
// stage away ("rfXXXX.tmp"), and every other name, apart.
std::string names_but_replace_leftovers(const fs::path& dir, int* leftovers) {
  std::set<std::string> names;
  *leftovers = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string one = entry.path().filename().string();
    if (one.size() == 10 && one.compare(0, 2, "rf") == 0 && one.compare(6, 4, ".tmp") == 0)
      ++*leftovers;
    else
      names.insert(one);
  }
  std::string joined;
  for (const std::string& one : names) joined += (joined.empty() ? "" : " ") + one;
  return joined;
}

// Another program holds the stage open while a dialogue saves, with each
// access and sharing Windows programs use (C's fopen shares reading and
// writing), and lets go at once, soon, once the save has said it waits,
// well after that, or not until the program ends. A save that cannot open
// the stage waits for it, as long as it takes, and says so after a second;
// so does a replace whose holder shares reading alone, which lets neither
// a replace nor a rewrite in place be made. A replace that the holder
// refuses, but which could rewrite the stage (it shares writing, not the
// stage's removal), waits a few seconds at the most, and then rewrites the
// stage in place where the volume keeps records, or is refused where it
// keeps none. Every save that works ends with status 0 and no failure
// line, and no save leaves any file beside the stage.
TEST(WindowsSave, StageHeldOpenByAnotherProgram) {
  // past_the_wait: four seconds after the save has said it waits, longer
  // than a replace waits before it rewrites in place.
  enum class let_go { soon, once_told, past_the_wait, never };
  enum class outcome { saved, saved_after_wait, held_past_the_wait };
  struct holder_case {
    const char* name;
    DWORD access;
    DWORD sharing;
    bool replace;  // 'r', or 'o'
    let_go when;
    outcome then;
  };
  constexpr DWORD reading = GENERIC_READ;
  constexpr DWORD writing = GENERIC_READ | GENERIC_WRITE;
  const bool records = [] {
    program_run program;
    return records_kept(program.work());
  }();
  for (const holder_case& c : std::initializer_list<holder_case>{
           {"a reader sharing everything, 'r'", reading, share_all, true, let_go::never,
            outcome::saved},
           {"a reader sharing everything, 'o'", reading, share_all, false, let_go::never,
            outcome::saved},
           {"a reader sharing reading and writing, 'o'", reading, share_read_write, false,
            let_go::never, outcome::saved},
           {"a reader sharing reading and writing for a moment, 'r'", reading, share_read_write,
            true, let_go::soon, outcome::saved},
           {"a reader sharing reading and writing for a while, 'r'", reading, share_read_write,
            true, let_go::once_told, outcome::saved_after_wait},
           {"a reader sharing reading and writing throughout, 'r'", reading, share_read_write, true,
            let_go::never, outcome::held_past_the_wait},
           {"a writer sharing reading and writing throughout, 'r'", writing, share_read_write, true,
            let_go::never, outcome::held_past_the_wait},
           {"a reader sharing reading, 'r'", reading, FILE_SHARE_READ, true, let_go::once_told,
            outcome::saved_after_wait},
           {"a reader sharing reading for long, 'r'", reading, FILE_SHARE_READ, true,
            let_go::past_the_wait, outcome::saved_after_wait},
           {"a writer sharing reading for long, 'r'", writing, FILE_SHARE_READ, true,
            let_go::past_the_wait, outcome::saved_after_wait},
           {"a reader sharing reading, 'o'", reading, FILE_SHARE_READ, false, let_go::once_told,
            outcome::saved_after_wait},
           {"a writer sharing reading, 'o'", writing, FILE_SHARE_READ, false, let_go::once_told,
            outcome::saved_after_wait},
           {"a reader sharing writing and deleting, 'r'", reading,
            FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, let_go::once_told,
            outcome::saved_after_wait},
           {"a holder sharing nothing for a moment, 'o'", reading, 0, false, let_go::soon,
            outcome::saved},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(old_stage);
    opened other(program.work() / "stage_1_1", c.access, c.sharing);
    ASSERT_TRUE(other.held()) << GetLastError();
    live running(program);
    running.send(c.replace ? required_session : bonus_session);
    running.close_input();
    if (c.when == let_go::soon) {
      Sleep(300);
      other.release();
    } else if (c.when == let_go::once_told || c.when == let_go::past_the_wait) {
      EXPECT_TRUE(running.wait_for_err(waiting_for_holder)) << running.err();
      if (c.when == let_go::past_the_wait) Sleep(4000);
      EXPECT_TRUE(running.running());
      other.release();
    }
    const int status = running.wait_end(std::chrono::seconds(30));
    other.release();
    const std::string saved_stage = c.replace ? six_lines : old_stage + bonuses;
    std::string err;
    int wanted_status = 0;
    std::string stage = saved_stage;
    std::string out = c.replace ? required_out : bonus_out;
    switch (c.then) {
      case outcome::saved: break;
      case outcome::saved_after_wait: err = waiting_for_holder; break;
      case outcome::held_past_the_wait:
        if (records) {
          err = waiting_for_holder + rewritten_for_holder;
        } else {
          err = waiting_for_holder + not_saved + kept_open + "; " + no_records + "\n";
          wanted_status = 1;
          stage = old_stage;
          out = required_until_last + generator_done + start;
        }
        break;
    }
    EXPECT_EQ(running.err(), in_text_mode(err));
    EXPECT_EQ(status, wanted_status);
    EXPECT_EQ(running.out(), in_text_mode(out));
    EXPECT_EQ(program.stage(), stage);
    int leftovers = 0;
    EXPECT_EQ(names_but_replace_leftovers(program.work(), &leftovers), "stage_1_1");
    EXPECT_EQ(leftovers, 0) << "Wine's ReplaceFileW was called while the stage was held";
  }
}

// A replaced stage keeps what its users gave it: its attributes. A stage
// with other names keeps them all: where the volume keeps records, a
// rewrite in place leaves every name holding the new stage, still the one
// file; where it keeps none, 'r' is refused before its first question, and
// 'o' adds through both names.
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
  const bool records = records_kept(program.work());
  // Refused, 'r' takes no answers.
  program.run((records ? six_line_answers : "r\n") + bonus_session);
  if (records) {
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines + bonuses);
  } else {
    EXPECT_EQ(program.out, start + create_failed + bonus_out);
    EXPECT_EQ(program.err, cannot_open + linked_without_records + "\n");
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.stage(), old_stage + bonuses);
  }
  EXPECT_EQ(read_file(other), program.stage_bytes());
  EXPECT_EQ(program.files(), "stage_1_1");
}

// A read-only stage is refused before any question, saying what makes it
// so and what would help, and stays as it was.
TEST(WindowsSave, ReadOnlyStageIsRefusedAtOnce) {
  program_run program;
  program.write_stage(old_stage);
  set_attributes(program.work() / "stage_1_1", FILE_ATTRIBUTE_READONLY);
  program.run("r\no\nx\n");
  const std::string refused =
      cannot_open + reason(ERROR_ACCESS_DENIED) +
      ": it is read-only (its read-only attribute is set); its owner can run attrib -r "
      "stage_1_1\n";
  EXPECT_EQ(program.out, start + create_failed + start + append_failed + start);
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

// The lock file and copy of the old stage that earlier development builds
// left: ordinary files to this one.
const fs::path lock_file = ".stage_1_1.lock";
const fs::path copy_file = ".stage_1_1.old";

// Locks the whole of `file`, which takes in whatever part of it a save
// locks; false when another handle holds a part of it.
bool lock_whole(HANDLE file) {
  OVERLAPPED at{};
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &at) != 0;
}

// The lock as another program's save holds it: the stage, open to all,
// locked.
class other_save {
 public:
  explicit other_save(const program_run& program)
      : file_(program.work() / "stage_1_1", GENERIC_READ | GENERIC_WRITE, share_all) {
    locked_ = file_.held() && lock_whole(file_.handle());
  }
  bool locked() const { return locked_; }
  void release() { file_.release(); }

 private:
  opened file_;
  bool locked_ = false;
};

// While another program's save holds the lock, a dialogue still starts at
// once, and its save waits for the lock: it saves once the lock is let go,
// and Ctrl-C ends the wait, the stage unchanged and the user told. A wait
// of a second or more is told on standard error, once. Nothing is left
// beside the stage.
TEST(WindowsSave, LockHeldByAnotherSave) {
  windows_process::use_own_console();
  struct wait_case {
    const char* name;
    bool before_the_dialogue;  // the lock taken before the first answer
    DWORD held_ms;
    bool interrupted;
    std::string err;
  };
  for (const wait_case& c : std::initializer_list<wait_case>{
           {"the lock let go at once", false, 300, false, ""},
           {"the lock let go after a while", false, 2500, false, waiting_for_save},
           {"the lock held from the dialogue's start", true, 2500, false, waiting_for_save},
           {"Ctrl-C while waiting", false, 300, true, interrupted_waiting_for_save},
           {"Ctrl-C after a while", false, 1500, true,
            waiting_for_save + interrupted_waiting_for_save},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(six_lines);
    // Not an optional, whose handle GCC takes, wrongly, to be read unset.
    std::unique_ptr<other_save> other;
    if (c.before_the_dialogue) {
      other = std::make_unique<other_save>(program);
      ASSERT_TRUE(other->locked()) << GetLastError();
    }
    live running(program);
    running.send("o\ny\ns\n20\n");
    // The dialogue's start looks at the stage, and takes no lock.
    ASSERT_TRUE(running.wait_for(bonus_appear_prompt, std::chrono::seconds(2)));
    if (!other) {
      other = std::make_unique<other_save>(program);
      ASSERT_TRUE(other->locked()) << GetLastError();
    }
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
      other->release();
    } else {
      other->release();
      EXPECT_EQ(running.wait_end(std::chrono::seconds(5)), 0);
      EXPECT_EQ(running.out(), in_text_mode(bonus_out));
      EXPECT_EQ(program.stage(), six_lines + bonuses);
    }
    EXPECT_EQ(program.files(), "stage_1_1");
    EXPECT_EQ(running.err(), in_text_mode(c.err));
  }
}

// An earlier build's lock file held open by another program, as an indexer,
// a virus scanner or a backup tool holds it, whatever it shares, holds up no
// save: saves take turns on the stage itself. It is an ordinary file: no run
// removes it or says anything of it.
TEST(WindowsSave, LockFileHeldOpenByAReader) {
  for (DWORD sharing : {share_all, DWORD{FILE_SHARE_READ}, DWORD{0}}) {
    SCOPED_TRACE(sharing);
    program_run program;
    program.write_stage(old_stage);
    opened reader(program.work() / lock_file, GENERIC_READ, sharing, OPEN_ALWAYS);
    ASSERT_TRUE(reader.held()) << GetLastError();
    program.run(six_line_answers + bonus_session, 10);
    EXPECT_EQ(program.out, start + required_dialogue + bonus_out);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines + bonuses);
    reader.release();
    program.run(bonus_session, 10);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines + bonuses + bonuses);
    EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
  }
}

// A lock file of earlier builds, read-only or not, is never removed nor
// changed: not its bytes, its attributes or its times.
TEST(WindowsSave, ALockFileNoSaveMadeIsKept) {
  struct kept_case {
    const char* name;
    std::string bytes;
    DWORD attributes;
    bool kept;
  };
  for (const kept_case& c : std::initializer_list<kept_case>{
           {"read-only and empty", "", FILE_ATTRIBUTE_READONLY, true},
           {"read-only, with bytes", "mine\r\n", FILE_ATTRIBUTE_READONLY, true},
           {"writable, with bytes", "mine\r\n", FILE_ATTRIBUTE_NORMAL, true},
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
    if (!c.kept) {
      EXPECT_EQ(program.files(), "stage_1_1");
      continue;
    }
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

// A folder under an earlier build's lock file's name keeps no save from
// taking turns, and is left alone.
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

// The stage's file index: a new file has a new one, a file rewritten in
// place keeps its own.
std::uint64_t file_index(const fs::path& path) {
  opened file(path, FILE_READ_ATTRIBUTES, share_all);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(file.held() && GetFileInformationByHandle(file.handle(), &info)) << GetLastError();
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// Gives the folder `dir` an access list of its own that lets everyone at
// it but to make files in it: where the folder's own rights are all there
// is, as under Wine, run by root (which shows that list as the folder's
// permission bits, 0555, which root is not held to).
void deny_new_files(const fs::path& dir) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESSW entries[2] = {};
  entries[0].grfAccessPermissions = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  entries[0].grfAccessMode = DENY_ACCESS;
  entries[1].grfAccessPermissions = GENERIC_ALL;
  entries[1].grfAccessMode = SET_ACCESS;
  entries[1].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  for (EXPLICIT_ACCESSW& e : entries) {
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  }
  PACL list = nullptr;
  ASSERT_EQ(SetEntriesInAclW(2, entries, nullptr, &list), DWORD{ERROR_SUCCESS});
  std::wstring name = dir.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, list, nullptr),
            DWORD{ERROR_SUCCESS});
  LocalFree(list);
  FreeSid(everyone);
}

// A folder that takes no new files, the stage the user's own and
// writable: where the volume keeps no records, 'r' could save the stage
// only by a new file in its place, and is refused before its first
// question, saying so and what would let it save; 'o' adds to the stage
// all the same. Where the volume keeps records, 'r' rewrites the stage in
// place, still the one file.
TEST(WindowsSave, AFolderThatTakesNoNewFiles) {
  program_run program;
  program.write_stage(old_stage);
  const std::uint64_t index = file_index(program.work() / "stage_1_1");
  deny_new_files(program.work());
  if (records_kept(program.work())) {
    program.run(required_session);
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(program.stage(), six_lines);
    EXPECT_EQ(file_index(program.work() / "stage_1_1"), index);
  } else {
    // Refused, 'r' takes no answers.
    program.run("r\n" + bonus_session);
    EXPECT_EQ(program.out, start + create_failed + bonus_out);
    EXPECT_EQ(program.err, cannot_open + "cannot create a file in '.': " +
                               reason(ERROR_ACCESS_DENIED) + replace_needs_new_file + "\n");
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(program.stage(), old_stage + bonuses);
  }
  EXPECT_EQ(program.files(), "stage_1_1");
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
// other way: its file index is new, and nothing is left beside it.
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

// The lines of `err` (in text mode) that are not `allowed`.
std::string other_lines_than(const std::string& err, const std::string& allowed) {
  std::string rest = err;
  const std::string line = in_text_mode(allowed);
  if (line.empty()) return rest;
  for (std::size_t at; (at = rest.find(line)) != std::string::npos;) rest.erase(at, line.size());
  return rest;
}

// Two copies of the program in one folder, each running many dialogues one
// after another: their saves take turns, and no dialogue of either is lost,
// also while another program holds an earlier build's lock file open
// sharing nothing, or a read-only one is there. Each 'r' that replaced the
// other copy's stage, made since its dialogue began, says so, and nothing
// else is told.
TEST(WindowsSave, TwoCopiesTakeTurns) {
  constexpr int dialogues = 200;
  enum class lock_file_is { missing, read_only, held_sharing_nothing };
  struct race_case {
    const char* name;
    std::string dialogue;  // its answers
    std::string out;       // what it shows, up to the menu again
    std::string stage;     // the stage after both copies
    lock_file_is lock;
  };
  const std::string bonus_dialogue = bonus_prompt + bonus_kind_prompt + bonus_start_prompt +
                                     bonus_start_done + bonus_appear_prompt + bonus_appear_done +
                                     start;
  for (const race_case& c : std::initializer_list<race_case>{
           {"'r' in both", six_line_answers, required_dialogue + start, six_lines,
            lock_file_is::missing},
           {"'o' in both", "o\ny\ns\n20\n30\n", bonus_dialogue,
            old_stage + repeated(bonuses, 2 * dialogues), lock_file_is::missing},
           {"'o' in both, on a read-only lock file", "o\ny\ns\n20\n30\n", bonus_dialogue,
            old_stage + repeated(bonuses, 2 * dialogues), lock_file_is::read_only},
           {"'r' in both, a lock file held sharing nothing", six_line_answers,
            required_dialogue + start, six_lines, lock_file_is::held_sharing_nothing},
       }) {
    SCOPED_TRACE(c.name);
    program_run program;
    program.write_stage(old_stage);
    const fs::path lock = program.work() / lock_file;
    if (c.lock == lock_file_is::read_only) {
      write_file(lock, "");
      set_attributes(lock, FILE_ATTRIBUTE_READONLY);
    }
    std::optional<opened> holder;
    if (c.lock == lock_file_is::held_sharing_nothing) {
      holder.emplace(lock, GENERIC_READ, 0, OPEN_ALWAYS);
      ASSERT_TRUE(holder->held()) << GetLastError();
    }
    const fs::path answers = program.scratch("answers");
    write_file(answers, repeated(c.dialogue, dialogues) + "x\n");
    live first(program, "1", answers);
    live second(program, "2", answers);
    EXPECT_EQ(first.wait_end(std::chrono::seconds(100)), 0);
    EXPECT_EQ(second.wait_end(std::chrono::seconds(100)), 0);
    if (holder) holder->release();
    const std::string out = in_text_mode(start + repeated(c.out, dialogues));
    EXPECT_EQ(first.out(), out);
    EXPECT_EQ(second.out(), out);
    const std::string allowed = c.dialogue == six_line_answers ? changed_by_another : "";
    EXPECT_EQ(other_lines_than(first.err(), allowed), "");
    EXPECT_EQ(other_lines_than(second.err(), allowed), "");
    EXPECT_EQ(program.stage(), c.stage);
    if (c.lock == lock_file_is::read_only) {
      EXPECT_EQ(program.files(), ".stage_1_1.lock stage_1_1");
      set_attributes(lock, FILE_ATTRIBUTE_NORMAL);
    } else {
      int leftovers = 0;
      const std::string names = names_but_replace_leftovers(program.work(), &leftovers);
      EXPECT_EQ(names, c.lock == lock_file_is::missing ? "stage_1_1" : ".stage_1_1.lock stage_1_1");
      EXPECT_EQ(leftovers, 0);
    }
  }
}

// A reader that opens and reads the stage over and over while it is
// replaced again and again, each time by the other of two stages, finds
// one or the other, whole, every time; never a mix of them. One that shares
// everything is never refused; one that shares reading and writing (C's
// fopen), but not the stage's removal, holds each replace up for a moment
// (one that waits a second for a gap says so), and no save fails. Wine's ReplaceFileW moves the old
// stage away before it puts the new one in its place: a reader may find no stage for that moment.
// Where such a call fails on a reader, it leaves an empty "rfXXXX.tmp" beside the stage; the save
// calls it only while it holds the stage open to be removed, which keeps every such reader out, and
// none is left.
TEST(WindowsSave, AReaderNeverSeesAMixedStage) {
  for (DWORD sharing : {share_all, share_read_write}) {
    SCOPED_TRACE(sharing);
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
    int refused = 0;
    std::vector<std::string> mixed;
    std::set<std::uint64_t> files_seen;
    std::set<DWORD> errors_seen;
    std::thread reader([&] {
      while (!done) {
        opened file(stage, GENERIC_READ, sharing);
        if (!file.held()) {
          const DWORD error = GetLastError();
          ++(error == ERROR_SHARING_VIOLATION ? refused : missing);
          errors_seen.insert(error);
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
    int status = saving.wait_end(std::chrono::seconds(200));
    done = true;
    reader.join();
    EXPECT_EQ(status, 0);
    // A replace that waited a second for a gap between two of the reader's
    // opens says so; nothing else is told.
    EXPECT_EQ(other_lines_than(saving.err(), sharing == share_all ? "" : waiting_for_holder), "");
    EXPECT_EQ(program.stage(), other_lines);
    EXPECT_GT(reads, saves);
    EXPECT_EQ(mixed, std::vector<std::string>{}) << "in " << reads << " reads";
    EXPECT_GT(files_seen.size(), std::size_t{1});
    int leftovers = 0;
    EXPECT_EQ(names_but_replace_leftovers(program.work(), &leftovers), "stage_1_1");
    EXPECT_EQ(leftovers, 0);
    std::cout << reads << " reads, " << missing << " opens that found no stage, " << refused
              << " refused, " << files_seen.size() << " files seen\n";
    // The save's own opens of the stage ask to remove it only for a moment
    // (a look before each replace, and the replace): a reader that does not
    // share that may be refused then, and only then.
    std::set<DWORD> may_refuse{ERROR_FILE_NOT_FOUND};
    if (sharing != share_all) may_refuse.insert(ERROR_SHARING_VIOLATION);
    for (DWORD error : errors_seen) EXPECT_EQ(may_refuse.count(error), 1u) << error;
  }
}

// Whether a save's new stage is beside the stage: the save has begun, and
// holds the stage until it ends.
bool new_stage_beside(const fs::path& dir) {
  const std::string prefix = ".stage_1_1.new-";
  std::error_code failed;
  for (fs::directory_iterator it(dir, failed), end; !failed && it != end; it.increment(failed)) {
    if (it->path().filename().string().compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Ctrl-C in the middle of a save lets it end, and is then told, where the
// save ended: "Interrupted after stage_1_1 was saved.", and the status of an
// interrupted program. The 'r' save is held up in its middle by a reader of
// the stage that does not share its removal, which a replace waits a few
// seconds for. A save that still waits to open the stage, before it holds
// it (an 'o' whose stage another program holds open sharing nothing, or an
// 'r' whose stage it holds sharing reading alone, which keeps both a
// replace and a rewrite in place from it), is cut short at once, told as
// a wait, and the stage is left as it was.
TEST(WindowsSave, CtrlCDuringASaveIsToldWhenItEnds) {
  windows_process::use_own_console();
  struct dialogue {
    const char* name;
    std::string answers;  // up to the last one
    std::string last_prompt;
    std::string last;
    std::string shown;  // what it has printed when Ctrl-C comes
    DWORD sharing;      // of the test's hold on the stage
    bool held;          // whether the save holds the stage when Ctrl-C comes
    std::string err;
    std::string stage;
  };
  for (const dialogue& d : std::initializer_list<dialogue>{
           // What the dialogue printed after its last answer is not yet out.
           {"'r'", "r\n100\ni\n1500\n1\n20\n30\n", generator_prompt, "4\n", required_until_last,
            share_read_write, true, interrupted_after_save, six_lines},
           {"'r' held sharing reading", "r\n100\ni\n1500\n1\n20\n30\n", generator_prompt, "4\n",
            required_until_last + generator_done, FILE_SHARE_READ, false,
            waiting_for_holder + interrupted_waiting, old_stage},
           // The waiting line, on standard error, flushes standard output first.
           {"'o'", "o\ny\ns\n20\n", bonus_appear_prompt, "30\n",
            bonuses_until_last + bonus_appear_done, 0, false,
            waiting_for_holder + interrupted_waiting, old_stage},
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
    if (d.held) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!new_stage_beside(program.work()) && std::chrono::steady_clock::now() < end) Sleep(1);
    } else {
      // Told once it has waited a second to open the stage.
      ASSERT_TRUE(running.wait_for_err(waiting_for_holder)) << running.err();
    }
    ASSERT_TRUE(windows_process::send_ctrl_c()) << GetLastError();
    const auto sent = std::chrono::steady_clock::now();
    if (d.held) {
      Sleep(150);
      ASSERT_TRUE(running.running()) << "the save did not wait for the stage";
      stage.release();
    }
    EXPECT_EQ(static_cast<DWORD>(running.wait_end(std::chrono::seconds(5))),
              static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    // A wait is ended at once, well before a replace would have stopped
    // waiting by itself.
    if (!d.held) {
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    }
    stage.release();
    EXPECT_EQ(running.err(), in_text_mode(d.err));
    EXPECT_EQ(running.out(), in_text_mode(d.shown));
    EXPECT_EQ(program.stage(), d.stage);
    EXPECT_EQ(program.files(), "stage_1_1");
    program.run("x\n");
    EXPECT_EQ(program.err, "");
    EXPECT_EQ(program.files(), "stage_1_1");
  }
}

// Another name of the stage in its folder keeps every save rewriting the
// stage in place, where the volume keeps records: each save over the last
// leaves both names holding the new stage, still the one file, and nothing
// else beside them. Where it keeps none, each 'r' is refused before its
// first question, and both names keep the stage as it was.
TEST(WindowsSave, RewriteInPlaceLeavesOnlyTheStageAndItsOtherName) {
  program_run program;
  program.write_stage(old_stage);
  const fs::path stage = program.work() / "stage_1_1";
  const fs::path other = program.work() / "other name";
  ASSERT_TRUE(CreateHardLinkW(other.wstring().c_str(), stage.wstring().c_str(), nullptr))
      << GetLastError();
  const std::uint64_t index = file_index(stage);
  const bool records = records_kept(program.work());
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
    // Refused, 'r' takes no answers.
    program.run(records ? c.session : "r\nx\n");
    const std::string now = records ? c.stage : old_stage;
    EXPECT_EQ(program.err, records ? "" : cannot_open + linked_without_records + "\n");
    EXPECT_EQ(program.status, records ? 0 : 1);
    EXPECT_EQ(program.stage(), now);
    EXPECT_EQ(read_file(other), in_text_mode(now));
    EXPECT_EQ(file_index(stage), index);
    EXPECT_EQ(program.files(), "other name stage_1_1");
  }
}

// What the start of a run says of what saves cut short left beside the
// stage is true. A new stage that a save of this version left goes without
// a word; one that another program holds open stays, and is named with
// the reason; an earlier build's copy of the old stage and its temporary
// are ordinary files, never opened nor named. The stage itself is never
// changed by any of them.
TEST(WindowsSave, TheStartOfARunTellsWhatIsBesideTheStage) {
  const std::string torn = "# orvane\n# sta";
  const std::string left = ".stage_1_1.new-a1b2c3";
  {
    SCOPED_TRACE("a new stage left, and one held open");
    for (bool held : {false, true}) {
      program_run program;
      program.write_stage(torn);
      write_file(program.work() / left, in_text_mode(six_lines));
      opened reader(program.work() / left, GENERIC_READ, held ? FILE_SHARE_READ : share_all);
      if (!held) reader.release();
      program.run("x\n");
      EXPECT_EQ(program.out, start);
      EXPECT_EQ(program.err, held ? "stage_1_1: left " + left +
                                        ", which a save cut short left and which could not be "
                                        "removed: " +
                                        reason(ERROR_SHARING_VIOLATION) +
                                        "; the next run tries again, or remove it by hand\n"
                                  : "");
      EXPECT_EQ(program.status, 0);
      EXPECT_EQ(program.stage(), torn);
      EXPECT_EQ(program.files(), held ? left + " stage_1_1" : "stage_1_1");
      reader.release();
      program.run("x\n");
      EXPECT_EQ(program.err, "");
      EXPECT_EQ(program.files(), "stage_1_1");
    }
  }
  SCOPED_TRACE("an earlier build's copy and temporary");
  program_run program;
  program.write_stage(torn);
  write_file(program.work() / copy_file, in_text_mode(old_stage));
  write_file(program.work() / ".stage_1_1.a1b2c3", "# orv");
  program.run("x\n");
  EXPECT_EQ(program.out, start);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.stage(), torn);
  EXPECT_EQ(read_file(program.work() / copy_file), in_text_mode(old_stage));
  EXPECT_EQ(program.files(), ".stage_1_1.a1b2c3 .stage_1_1.old stage_1_1");
}

// A stage_1_1 that is a symbolic link is refused before any question: links
// are not followed on Windows. Wine shows no link as one (it follows those
// of its host, and makes none), so there the test is skipped.
TEST(WindowsSave, ASymbolicLinkIsNotFollowed) {
  program_run program;
  write_file(program.work() / "target", in_text_mode(old_stage));
  const fs::path link = program.work() / "stage_1_1";
  constexpr DWORD without_elevation = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.wstring().c_str(), L"target", without_elevation) ||
      attributes(link) == INVALID_FILE_ATTRIBUTES ||
      (attributes(link) & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "no symbolic link can be made here";
  program.run("r\no\nx\n");
  const std::string refused = cannot_open + "a symbolic link, which is not followed on Windows\n";
  EXPECT_EQ(program.out, start + create_failed + start + append_failed + start);
  EXPECT_EQ(program.err, refused + refused);
  EXPECT_EQ(program.status, 1);
  EXPECT_EQ(read_file(program.work() / "target"), in_text_mode(old_stage));
  EXPECT_NE(attributes(link) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

// Under Wine, starts the host's program at `unix_path` with `arguments`, in
// the folder `dir`, as Wine starts a Windows program, but cannot wait for:
// false where that cannot be (on Windows itself).
bool start_on_host(const fs::path& dir, const std::wstring& unix_path,
                   const std::wstring& arguments) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  const std::wstring program = L"Z:" + unix_path;
  std::wstring command = program + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      dir.wstring().c_str(), &startup, &started))
    return false;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

// Whether `seen` comes true within ten seconds.
template <typename test>
bool comes_true(const test& seen) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (seen()) return true;
    Sleep(10);
  }
  return false;
}

// Under Wine, makes `link` in `dir` a symbolic link of the host to the
// existing `target`, with the host's ln; it shows as that file. False
// where it cannot be made.
bool host_link(const fs::path& dir, const std::string& target, const std::string& link) {
  return start_on_host(dir, L"/bin/ln",
                       L"-s " + fs::path(target).wstring() + L" " + fs::path(link).wstring()) &&
         comes_true([&] { return attributes(dir / link) != INVALID_FILE_ATTRIBUTES; });
}

// Removes the host's link `link` in `dir`, whose target is there, with the
// host's rm: Wine's DeleteFileW removes the file a link leads to instead,
// and a link whose target is gone shows as nothing, which no clearing of
// the folder can then remove.
void remove_host_link(const fs::path& dir, const std::string& link) {
  EXPECT_TRUE(start_on_host(dir, L"/bin/rm", fs::path(link).wstring()) &&
              comes_true([&] { return attributes(dir / link) == INVALID_FILE_ATTRIBUTES; }));
}

// Wine shows a symbolic link of its host (ln -s) as the file it leads to:
// no attribute, reparse tag or other sign says it is a link, and an open
// that asks not to follow it follows it all the same. The file's own path
// tells it: the program refuses such a stage_1_1 as a link before any
// question, whatever it leads to (a stage_1_1 of another folder too), and
// writes through it nowhere. A link that leads nowhere shows as no file
// at all: a save puts a new stage in its place, and makes nothing where
// it led.
TEST(WindowsSave, AHostsSymbolicLinkUnderWineIsNotFollowed) {
  for (const char* target : {"elsewhere/real.txt", "elsewhere/stage_1_1"}) {
    SCOPED_TRACE(target);
    program_run program;
    fs::create_directory(program.work() / "elsewhere");
    const fs::path real = program.work() / target;
    write_file(real, in_text_mode(old_stage));
    const fs::path stage = program.work() / "stage_1_1";
    if (!host_link(program.work(), target, "stage_1_1"))
      GTEST_SKIP() << "needs Wine, and its host's ln";
    ASSERT_EQ(file_index(stage), file_index(real));
    program.run("r\no\nx\n");
    const std::string refused = cannot_open + "a symbolic link, which is not followed on Windows\n";
    EXPECT_EQ(program.out, start + create_failed + start + append_failed + start);
    EXPECT_EQ(program.err, refused + refused);
    EXPECT_EQ(program.status, 1);
    EXPECT_EQ(read_file(real), in_text_mode(old_stage));
    EXPECT_EQ(file_index(stage), file_index(real)) << "the link is gone";
    EXPECT_EQ(program.files(), "elsewhere stage_1_1");
    remove_host_link(program.work(), "stage_1_1");
    EXPECT_EQ(read_file(real), in_text_mode(old_stage));
  }
  SCOPED_TRACE("a link that leads nowhere");
  program_run program;
  fs::create_directory(program.work() / "elsewhere");
  const fs::path real = program.work() / "elsewhere" / "real.txt";
  write_file(real, "");
  if (!host_link(program.work(), "elsewhere/real.txt", "stage_1_1"))
    GTEST_SKIP() << "needs Wine, and its host's ln";
  ASSERT_EQ(file_index(program.work() / "stage_1_1"), file_index(real));
  ASSERT_TRUE(DeleteFileW(real.wstring().c_str())) << GetLastError();
  ASSERT_EQ(attributes(program.work() / "stage_1_1"), INVALID_FILE_ATTRIBUTES);
  program.run(required_session);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.stage(), six_lines);
  EXPECT_EQ(attributes(real), INVALID_FILE_ATTRIBUTES) << "the save wrote where the link led";
  EXPECT_EQ(program.files(), "elsewhere stage_1_1");
  // A link still there shows again once its target is, and goes.
  if (attributes(program.work() / "stage_1_1") == INVALID_FILE_ATTRIBUTES) {
    write_file(real, "");
    remove_host_link(program.work(), "stage_1_1");
  }
}

}  // namespace
