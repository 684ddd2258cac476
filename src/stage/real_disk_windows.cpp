// The real disk on Windows, through the Windows API.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>

#include "stage/real_disk.h"
#include "stage/temporary_names.h"

namespace {

// How long to wait between two tries for another program's lock.
constexpr DWORD lock_retry_ms = 10;

// How many tries a lock file that is there but refuses this program gets:
// its holder may be deleting it as it lets go. After that the save goes on
// without the lock.
constexpr int refused_lock_tries = 50;

// What every save asks of an existing stage when it opens it to write, and
// what it lets others do meanwhile: read it, and rename or delete it (which
// a replace by another program does), but not write to it. The check at a
// dialogue's start asks the same, so that a stage another program holds
// open in a way the save could not share is refused before any question.
constexpr DWORD stage_sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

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

// Opens the existing stage as a save would: `access`, shared as stage_sharing.
// A read-only stage refuses to be written, as Windows refuses it even to an
// administrator; a system that lets its administrator through anyway (Wine
// run by root) is not followed in that.
HANDLE open_stage(const std::string& path, DWORD access) {
  HANDLE h = CreateFileW(wide(path).c_str(), access, stage_sharing, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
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
bool can_open_stage(const std::string& path, DWORD access, std::string* err) {
  HANDLE h = open_stage(path, access);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  CloseHandle(h);
  return true;
}

}  // namespace

bool real_disk::check_writable(const std::string& path, std::string* err) {
  return can_open_stage(path, GENERIC_WRITE, err);
}

bool real_disk::check_readable(const std::string& path, std::string* err) {
  return can_open_stage(path, GENERIC_READ, err);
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

bool real_disk::take_lock(const std::string& path, handle* lock, std::string*) {
  // A lock file that no one else may open while it is held, and that the
  // system deletes when its holder closes it or dies. Only a sharing
  // violation means that another program holds it: the wait for that is
  // cut short by Ctrl-C, as no save is held yet. Where the file cannot be
  // made at all (a directory of that name, a folder that takes no new
  // files), the save goes on without the lock, as it does on a file system
  // that cannot lock.
  std::wstring name = wide(temporary_path(path, "lock"));
  int refused = 0;
  for (;;) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *lock = as_disk_handle(h);
      return true;
    }
    DWORD error = GetLastError();
    bool held = error == ERROR_SHARING_VIOLATION;
    // A lock file its last holder is deleting refuses access for a moment.
    if (!held && error == ERROR_ACCESS_DENIED && ++refused < refused_lock_tries) {
      DWORD attributes = GetFileAttributesW(name.c_str());
      held = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    if (!held) {
      *lock = no_lock;
      return true;
    }
    Sleep(lock_retry_ms);
  }
}

void real_disk::drop_lock(handle lock) { CloseHandle(as_handle(lock)); }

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
  HANDLE h = open_stage(path, GENERIC_READ | GENERIC_WRITE);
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

}  // namespace

bool real_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  std::wstring source = wide(from);
  std::wstring target = wide(to);
  replaced_.clear();
  if (!exists(target)) {
    if (!move_through(source, target)) return failed(err);
    return true;
  }
  // An existing stage is replaced so that it keeps its access lists,
  // attributes and streams. No merge error is ignored: a stage that cannot
  // keep them is rewritten in place instead.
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
