// The real disk on Windows, through the Windows API.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>

#include "stage/lock_wait.h"
#include "stage/real_disk.h"
#include "stage/temporary_names.h"

namespace {

// How long to wait between two tries of an open that another handle refuses,
// or of the lock that another program's save holds.
constexpr DWORD retry_ms = 10;

// How long an open that another program's handle refuses (a sharing
// violation) is tried again before the refusal stands: an indexer, a virus
// scanner or a backup tool holds a file only for a moment.
constexpr ULONGLONG sharing_patience_ms = 500;

// What every save asks of an existing stage when it opens it to write, and
// what it lets others do meanwhile: read it, and rename or delete it (which
// a replace by another program does), but not write to it.
constexpr DWORD stage_sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The widest access any save asks of an existing stage: an in-place rewrite
// reads and writes it. The check at a dialogue's start asks the same, with
// the same sharing, so that a stage another program holds open in a way a
// save could not share is refused before any question.
constexpr DWORD widest_access = GENERIC_READ | GENERIC_WRITE;

// Sharing everything: such an open refuses no other. The lock file is
// opened so, and a program that reads it (an indexer, a scanner, a backup
// tool) then keeps no save out: only the byte that each save locks does.
constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes a user gives a stage that its replacement keeps. Read-only
// is not among them: a read-only stage is refused before it is replaced.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool failed(std::string* err, DWORD error = GetLastError()) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  *err = reason;
  return false;
}

std::wstring wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

// Milliseconds since some fixed moment, to measure waits by.
ULONGLONG now_ms() { return GetTickCount64(); }

HANDLE as_handle(disk::handle file) { return reinterpret_cast<HANDLE>(file); }

disk::handle as_disk_handle(HANDLE h) { return reinterpret_cast<disk::handle>(h); }

}  // namespace

// Symbolic links are rare on Windows and need rights to make; the stage is
// saved under its own name.
bool real_disk::resolve(const std::string& name, std::string* path, std::string*) {
  *path = name;
  return true;
}

bool real_disk::stat(const std::string& path, kind* what, std::string* err) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return failed(err, error);
    *what = kind::missing;
    return true;
  }
  *what = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kind::directory : kind::regular;
  return true;
}

namespace {

// Opens the existing stage as a save would: `access`, shared as `sharing`.
// A sharing violation is tried again for a moment before it stands. A
// read-only stage refuses to be written, as Windows refuses it even to an
// administrator; a system that lets its administrator through anyway (Wine
// run by root) is not followed in that.
HANDLE open_stage(const std::string& path, DWORD access, DWORD sharing = stage_sharing) {
  std::wstring name = wide(path);
  const ULONGLONG started = now_ms();
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    h = CreateFileW(name.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION ||
        now_ms() - started >= sharing_patience_ms)
      break;
    Sleep(retry_ms);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || (access & GENERIC_WRITE) == 0 ||
      !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
    return h;
  CloseHandle(h);
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

// Whether the stage can be opened as a save would open it. Nothing is
// written: its times and contents stay as they were. A read-only stage
// refuses write access.
bool can_open_stage(const std::string& path, DWORD access, DWORD sharing, std::string* err) {
  HANDLE h = open_stage(path, access, sharing);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  CloseHandle(h);
  return true;
}

}  // namespace

// Looked at under the lock, so that the momentary opens of another copy of
// this program, saving into the same directory, never refuse this check, nor
// this check its save. Inside a save the lock is held already.
bool real_disk::check_writable(const std::string& path, std::string* err) {
  handle borrowed = no_lock;
  if (lock_ == no_lock) take_lock(path, &borrowed, err);
  bool writable = can_open_stage(path, widest_access, stage_sharing, err);
  if (borrowed != no_lock) drop_lock(borrowed);
  return writable;
}

// Only the right to read is asked, sharing everything: no save's handle
// refuses it.
bool real_disk::check_readable(const std::string& path, std::string* err) {
  return can_open_stage(path, GENERIC_READ, all_sharing, err);
}

// Windows has no unnamed files: the probe is a file of its own.
bool real_disk::probe_directory(const std::string&, bool* checked, std::string*) {
  *checked = false;
  return true;
}

bool real_disk::discard_probe(handle probe, const std::string&, std::string* err) {
  // It was made to be deleted when closed.
  if (!CloseHandle(as_handle(probe))) return failed(err);
  return true;
}

namespace {

// How many tries a lock file that is there but cannot be opened gets: the
// save that held it may be removing it as it lets go. After that the save
// goes on without the lock, as it does where no lock file can be made.
constexpr int refused_lock_tries = 50;

// The lock a save holds: the lock file, and whether it may be removed when
// the save lets go of it.
struct held_lock {
  HANDLE file;
  std::wstring name;
  bool removable;  // an empty file that is not read-only: one a save made
};

// Opens the lock file, sharing everything, for reading only: a lock needs no
// more, and the lock file is never written. A read-only one (a user's) is
// opened only if it is there, and is never removed; nor is one with bytes in
// it. Which it is, is read from the open file.
HANDLE open_lock_file(const std::wstring& name, bool* removable) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  HANDLE h =
      CreateFileW(name.c_str(), GENERIC_READ, all_sharing, nullptr,
                  read_only ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  *removable = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 && info.nFileSizeHigh == 0 &&
               info.nFileSizeLow == 0;
  return h;
}

// Locks the one byte that saves lock, without waiting; false, with the
// reason in GetLastError(), when another handle has it.
bool lock_byte(HANDLE file) {
  OVERLAPPED at{};
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Says on standard error, once, that the save waits for another's to end.
void say_waiting(const std::string& path) {
  std::string line = path + waiting_for_other_save + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

}  // namespace

bool real_disk::take_lock(const std::string& path, handle* lock, std::string*) {
  // A byte of a lock file, locked with LockFileEx: the system lets go of it
  // when its holder closes the file or dies. A handle that cannot have the
  // byte is kept open while it waits, so that the file it waits on is the
  // one the other save holds, and not removed under it. The wait is cut
  // short by Ctrl-C, as no save is held yet. Where the file cannot be opened
  // (a directory of that name, a folder that takes no new files, a program
  // holding it open without sharing it), or the system cannot lock it, the
  // save goes on without the lock, as it does on a file system that cannot
  // lock.
  *lock = no_lock;
  std::wstring name = wide(temporary_path(path, "lock"));
  int refused = 0;
  for (;;) {
    bool removable = false;
    HANDLE h = open_lock_file(name, &removable);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      DWORD attributes = GetFileAttributesW(name.c_str());
      bool there =
          attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
      if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || !there ||
          ++refused >= refused_lock_tries)
        return true;
      Sleep(retry_ms);
      continue;
    }
    const ULONGLONG started = now_ms();
    bool told = false;
    while (!lock_byte(h)) {
      if (GetLastError() != ERROR_LOCK_VIOLATION) {
        CloseHandle(h);
        return true;
      }
      if (!told && now_ms() - started >= waiting_note_after_ms) {
        say_waiting(path);
        told = true;
      }
      Sleep(retry_ms);
    }
    *lock = reinterpret_cast<handle>(new held_lock{h, name, removable});
    return true;
  }
}

void real_disk::drop_lock(handle lock) {
  auto* held = reinterpret_cast<held_lock*>(lock);
  // Closing the file lets go of the byte.
  CloseHandle(held->file);
  // The lock file goes only when no one else has it open: no save waiting
  // for it, and no reader. Opened without sharing, and only then marked to
  // be deleted; one that someone holds stays, for a later save to remove.
  if (held->removable) {
    HANDLE last = CreateFileW(held->name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (last != INVALID_HANDLE_VALUE) {
      FILE_DISPOSITION_INFO gone{TRUE};
      if (GetFileInformationByHandle(last, &info) &&
          (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 && info.nFileSizeHigh == 0 &&
          info.nFileSizeLow == 0)
        SetFileInformationByHandle(last, FileDispositionInfo, &gone, sizeof gone);
      CloseHandle(last);
    }
  }
  delete held;
}

real_disk::made real_disk::make_new_file(const std::string& name, bool probe, handle* file,
                                         std::string* err) {
  DWORD flags =
      probe ? FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, flags, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    *file = as_disk_handle(h);
    return made::file;
  }
  if (GetLastError() == ERROR_FILE_EXISTS) return made::name_taken;
  failed(err);
  return made::failed;
}

bool real_disk::open_for_append(const std::string& path, handle* file, std::uint64_t* size,
                                std::string* err) {
  HANDLE h = open_stage(path, GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  LARGE_INTEGER length;
  LARGE_INTEGER zero{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *err = not_a_regular_file;
    return false;
  }
  if (!GetFileSizeEx(h, &length) || !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    DWORD error = GetLastError();
    CloseHandle(h);
    return failed(err, error);
  }
  *file = as_disk_handle(h);
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

bool real_disk::open_for_rewrite(const std::string& path, handle* file, std::string* old,
                                 std::string* err) {
  HANDLE h = open_stage(path, widest_access);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *err = not_a_regular_file;
    return false;
  }
  old->clear();
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(h);
      return failed(err, error);
    }
    if (got == 0) break;
    old->append(chunk, got);
  }
  *file = as_disk_handle(h);
  return true;
}

namespace {

// Text mode: each line end is CR LF.
std::string in_text_mode(std::string_view text) {
  std::string translated;
  translated.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') translated += '\r';
    translated += c;
  }
  return translated;
}

bool write_all(HANDLE h, std::string_view rest, std::string* err) {
  while (!rest.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(rest.size() < (1u << 30) ? rest.size() : (1u << 30));
    if (!WriteFile(h, rest.data(), chunk, &written, nullptr)) return failed(err);
    if (written == 0) return failed(err, ERROR_WRITE_FAULT);
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool real_disk::write(handle file, std::string_view text, std::string* err) {
  return write_all(as_handle(file), in_text_mode(text), err);
}

bool real_disk::overwrite(handle file, std::string_view bytes, translation how, std::string* err) {
  std::string translated = how == translation::text ? in_text_mode(bytes) : std::string(bytes);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(as_handle(file), start, nullptr, FILE_BEGIN)) return failed(err);
  return write_all(as_handle(file), translated, err) &&
         truncate(file, static_cast<std::uint64_t>(translated.size()), err);
}

bool real_disk::sync(handle file, std::string* err) {
  if (!FlushFileBuffers(as_handle(file))) return failed(err);
  return true;
}

bool real_disk::truncate(handle file, std::uint64_t size, std::string* err) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(as_handle(file), at, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(file)))
    return failed(err);
  return true;
}

bool real_disk::close(handle file, std::string* err) {
  if (!CloseHandle(as_handle(file))) return failed(err);
  return true;
}

bool real_disk::give_identity(const std::string& path, handle file, std::string* err) {
  HANDLE stage = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (stage == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // No stage yet: the temporary has what any new file gets.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    return failed(err, error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(stage, &info) != 0;
  DWORD error = GetLastError();
  CloseHandle(stage);
  if (!known) return failed(err, error);
  if (info.nNumberOfLinks > 1) {
    *err = other_names;
    return false;
  }
  // ReplaceFileW gives the new stage the old one's access lists, streams
  // and attributes; the attributes are given here as well, so that they
  // hold where a system's ReplaceFileW keeps less, and never depend on it.
  // Times left at zero stay as they are.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = info.dwFileAttributes & kept_attributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(as_handle(file), FileBasicInfo, &basic, sizeof basic))
    return failed(err);
  return true;
}

namespace {

// Whether anything is at `path`.
bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Puts `from` at `to`, on disk when the call returns.
bool move_through(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The full path of `path`, which is what ReplaceFileW is documented with; a
// bare relative name is refused by some systems (Wine fails it with
// ERROR_DIRECTORY).
bool full_path(const std::wstring& path, std::wstring* full) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  full->assign(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full->data(), nullptr);
  if (length == 0 || length >= size) return false;
  full->resize(length);
  return true;
}

// Whether the stage may be deleted, as a replace deletes it, by all that
// hold it open: one that does not share deleting would make ReplaceFileW
// fail, and some systems' ReplaceFileW then leaves a file of its own behind
// (Wine's "rfXXXX.tmp"). A sharing violation is tried again for a moment.
bool can_be_replaced(const std::wstring& stage) {
  const ULONGLONG started = now_ms();
  for (;;) {
    HANDLE h = CreateFileW(stage.c_str(), DELETE, all_sharing, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION || now_ms() - started >= sharing_patience_ms)
      return false;
    Sleep(retry_ms);
  }
}

}  // namespace

bool real_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  std::wstring source;
  std::wstring target;
  replaced_.clear();
  if (!full_path(wide(from), &source) || !full_path(wide(to), &target)) return failed(err);
  if (!exists(target)) {
    if (!move_through(source, target)) return failed(err);
    return true;
  }
  // An existing stage is replaced so that it keeps its access lists,
  // attributes and streams. No merge error is ignored: a stage that cannot
  // keep them, or that another program holds open without sharing its
  // deletion, is rewritten in place instead.
  if (!can_be_replaced(target)) return failed(err);
  if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr)) {
    // ReplaceFileW cannot be asked to write through (the flag for it is not
    // supported): the new name may still be only in the system's cache when
    // it returns, and a power cut then brings back the old stage, whole, as
    // the new one's bytes were flushed before. sync_directory() flushes the
    // new stage, which commits the file's pending metadata, its name among
    // them, and only then is the save told.
    replaced_ = to;
    return true;
  }
  DWORD error = GetLastError();
  // Failing part-way, ReplaceFileW may have taken the old stage away and
  // left the new one under the temporary's name: it is finished here.
  if (!exists(target) && move_through(source, target)) return true;
  return failed(err, error);
}

bool real_disk::remove(const std::string& path, std::string* err) {
  if (!DeleteFileW(wide(path).c_str())) return failed(err);
  return true;
}

// A new stage was moved with write-through; a replaced one is flushed here,
// its name with it.
bool real_disk::sync_directory(const std::string&, std::string* err) {
  if (replaced_.empty()) return true;
  std::string stage = replaced_;
  replaced_.clear();
  HANDLE h = open_stage(stage, GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  bool flushed = FlushFileBuffers(h) != 0;
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!flushed) return failed(err, error);
  return true;
}
