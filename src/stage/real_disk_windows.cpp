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

bool real_disk::check_writable(const std::string& path, std::string* err) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  CloseHandle(h);
  return true;
}

bool real_disk::check_readable(const std::string& path, std::string* err) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  CloseHandle(h);
  return true;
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

bool real_disk::take_lock(const std::string& path, handle* lock, std::string* err) {
  // A lock file that no one else may open while it is held, and that the
  // system deletes when its holder closes it or dies.
  std::wstring name = wide(temporary_path(path, "lock"));
  for (;;) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *lock = as_disk_handle(h);
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return failed(err, error);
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

bool real_disk::open_for_rewrite(const std::string& path, handle* file, std::string* old,
                                 std::string* err) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool real_disk::give_identity(const std::string&, handle, std::string*) { return true; }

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
