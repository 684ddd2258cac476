// The real disk on Windows, through the Windows API.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>

#include "stage/real_disk.h"

namespace {

// How many names a temporary may try before giving up.
constexpr int name_tries = 100;

// How long to wait between two tries for another program's lock.
constexpr DWORD lock_retry_ms = 10;

// Held by a save from its lock to its unlock, and by the Ctrl-C handler
// from the moment it runs until the program ends.
SRWLOCK saving = SRWLOCK_INIT;
volatile LONG saves_done = 0;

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

real_disk::real_disk() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  unique_ = static_cast<unsigned long long>(now.QuadPart) ^ GetCurrentProcessId();
}

real_disk::~real_disk() { release_lock(); }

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

bool real_disk::check_writable(const std::string& path, std::string* err) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  CloseHandle(h);
  return true;
}

bool real_disk::check_can_create(const std::string& path, std::string* err) {
  // The probe goes away by itself when closed, or should the program die.
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    std::string name = temporary_path(path, "probe" + std::to_string(++unique_ % 1000000));
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return failed(err);
  }
  return failed(err, ERROR_FILE_EXISTS);
}

bool real_disk::lock(const std::string& path, std::string* err) {
  release_lock();
  AcquireSRWLockExclusive(&saving);
  // A lock file that no one else may open while it is held, and that the
  // system deletes when its holder closes it or dies.
  std::wstring name = wide(temporary_path(path, "lock"));
  for (;;) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      lock_ = as_disk_handle(h);
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
      ReleaseSRWLockExclusive(&saving);
      return failed(err, error);
    }
    Sleep(lock_retry_ms);
  }
}

void real_disk::unlock() { release_lock(); }

void real_disk::release_lock() {
  if (lock_ == -1) return;
  CloseHandle(as_handle(lock_));
  lock_ = -1;
  InterlockedIncrement(&saves_done);
  ReleaseSRWLockExclusive(&saving);
}

unsigned long real_disk::hold_saves() {
  AcquireSRWLockExclusive(&saving);
  return saves_ended();
}

unsigned long real_disk::saves_ended() {
  return static_cast<unsigned long>(InterlockedCompareExchange(&saves_done, 0, 0));
}

bool real_disk::create_temporary(const std::string& path, handle* file, std::string* temporary,
                                 std::string* err) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    std::string unique = next_unique_name(&unique_);
    std::string name = temporary_path(path, unique);
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *file = as_disk_handle(h);
      *temporary = name;
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return failed(err);
  }
  return failed(err, ERROR_FILE_EXISTS);
}

bool real_disk::open_for_append(const std::string& path, handle* file, std::uint64_t* size,
                                std::string* err) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool real_disk::write(handle file, std::string_view text, std::string* err) {
  // Text mode: each line end is CR LF.
  std::string translated;
  translated.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') translated += '\r';
    translated += c;
  }
  std::string_view rest = translated;
  while (!rest.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(rest.size() < (1u << 30) ? rest.size() : (1u << 30));
    if (!WriteFile(as_handle(file), rest.data(), chunk, &written, nullptr)) return failed(err);
    if (written == 0) return failed(err, ERROR_WRITE_FAULT);
    rest.remove_prefix(written);
  }
  return true;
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

// A read-only stage is refused before the dialogue starts; the file's other
// attributes are not the stage's.
bool real_disk::copy_permissions(const std::string&, handle, std::string*) { return true; }

bool real_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  // Write-through: the move is on disk when the call returns.
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failed(err);
  return true;
}

bool real_disk::remove(const std::string& path, std::string* err) {
  if (!DeleteFileW(wide(path).c_str())) return failed(err);
  return true;
}

// The rename was made with write-through; a directory cannot be flushed.
bool real_disk::sync_directory(const std::string&, std::string*) { return true; }
