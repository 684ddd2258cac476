// The real disk on Windows, through the Windows API.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "stage/real_disk.h"
#include "stage/temporary_names.h"

namespace {

// How long to wait between two tries of an open that another handle refuses,
// or of the lock that another program's save holds.
constexpr DWORD retry_ms = 10;

// How long a save waits quietly for another program's before it says so.
constexpr ULONGLONG quiet_wait_ms = 1000;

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

// Whether `error` says that nothing is at a path.
bool not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Which file an open handle is: its volume's serial number and its index
// on that volume, as look() tells them.
std::uint64_t index_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// The largest piece one ReadFile or WriteFile call moves.
constexpr std::size_t largest_call = std::size_t{1} << 30;

DWORD piece(std::size_t size) { return static_cast<DWORD>(std::min(size, largest_call)); }

// `offset` as an OVERLAPPED gives it to ReadFile and WriteFile, on a handle
// that was not opened for overlapped work: the call still waits.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

// The one name `path`, opened only to read its attributes, sharing
// everything so that it refuses no one and no one refuses it; a link or
// junction is looked at itself, and a folder can be opened too.
bool real_disk::look(const std::string& path, facts* found, std::string* err) {
  *found = facts{};
  HANDLE h =
      CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (not_found(error)) return true;
    return failed(err, error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info) != 0;
  DWORD error = GetLastError();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  bool tagged = known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
  DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!known) return failed(err, error);
  // Only a symbolic link or a junction leads elsewhere; other reparse
  // points (a file kept in the cloud, a deduplicated one) are the file.
  found->link = tagged && (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
                           tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found->what = folder ? kind::directory : type == FILE_TYPE_DISK ? kind::regular : kind::other;
  found->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // Windows has no permission bits: its access lists decide. The bits
  // given are the owner's alone, so that nothing is taken to be open to
  // others that the lists may keep from them.
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  found->mode = (read_only ? 0400u : 0600u) | (folder ? 0100u : 0u);
  found->names = static_cast<unsigned>(info.nNumberOfLinks);
  found->device = info.dwVolumeSerialNumber;
  found->inode = index_of(info);
  return true;
}

// Without user ids, the access lists decide when the file is opened.
bool real_disk::may_write(long long, const facts&) { return true; }

long long real_disk::user() { return no_id; }

bool real_disk::names_beside(const std::string& path, const std::string& prefix,
                             std::vector<std::string>* names, std::string* err) {
  names->clear();
  const std::string dir = directory_of(path);
  const std::wstring start = wide(base_name_of(prefix));
  // Every name in the folder, matched here: a pattern would match short
  // (8.3) names too.
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileExW(wide(path_in(dir, "*")).c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;
    return failed(err, error);
  }
  DWORD error = ERROR_NO_MORE_FILES;
  for (;;) {
    std::wstring one = entry.cFileName;
    if (one.compare(0, start.size(), start) == 0)
      names->push_back(path_in(dir, std::filesystem::path(one).string()));
    if (!FindNextFileW(listing, &entry)) {
      error = GetLastError();
      break;
    }
  }
  FindClose(listing);
  if (error != ERROR_NO_MORE_FILES) return failed(err, error);
  std::sort(names->begin(), names->end());
  return true;
}

// Symbolic links are rare on Windows and need rights to make; the stage is
// saved under its own name.
bool real_disk::resolve(const std::string& name, std::string* path, std::vector<link_step>* links,
                        std::string*) {
  links->clear();
  *path = name;
  return true;
}

bool real_disk::stat(const std::string& path, kind* what, std::string* err) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (!not_found(error)) return failed(err, error);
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

namespace {

// The wait for the lock where nothing is told of it.
const disk::waiting_call quietly = [](const std::string&) {};

}  // namespace

// Looked at under the lock, so that the momentary opens of another copy of
// this program, saving into the same directory, never refuse this check, nor
// this check its save. Inside a save the lock is held already.
bool real_disk::check_writable(const std::string& path, std::string* err) {
  handle borrowed = no_lock;
  std::string name;
  std::string ignored;
  if (lock_ == no_lock) take_lock(path, quietly, &borrowed, &name, &ignored);
  bool writable = can_open_stage(path, widest_access, stage_sharing, err);
  if (borrowed != no_lock) drop_lock(borrowed, name);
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
// goes without the lock.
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

// Whether an open of a lock file that is not there failed for want of room
// for it: a folder that takes no new files, a full or write-protected
// disk, or a name too long.
bool no_room(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_DISK_FULL ||
         error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME;
}

}  // namespace

bool real_disk::take_lock(const std::string& path, const waiting_call& waiting, handle* lock,
                          std::string* name, std::string* why) {
  // A byte of a lock file, locked with LockFileEx: the system lets go of it
  // when its holder closes the file or dies. A handle that cannot have the
  // byte is kept open while it waits, so that the file it waits on is the
  // one the other save holds, and not removed under it. The wait is cut
  // short by Ctrl-C, as no save is held yet; with no `waiting` given there
  // is no wait. Where no lock file can be made, the save goes on without
  // the lock and nothing is told; where one is there but cannot be opened
  // (a folder of that name, a program holding it open without sharing it)
  // or locked, the reason is.
  *lock = no_lock;
  *name = lock_path(path);
  why->clear();
  const std::wstring file = wide(*name);
  int refused = 0;
  for (;;) {
    bool removable = false;
    HANDLE h = open_lock_file(file, &removable);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      DWORD attributes = GetFileAttributesW(file.c_str());
      DWORD look_error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
      // Not there: no room for it, unless the save that held it removed it
      // just now, which a second try tells.
      if (attributes == INVALID_FILE_ATTRIBUTES && not_found(look_error) && no_room(error)) {
        if (refused++ > 0) return false;
        continue;
      }
      // There, or being deleted by the save that held it.
      bool there = attributes != INVALID_FILE_ATTRIBUTES
                       ? (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                       : look_error == ERROR_ACCESS_DENIED;
      const bool held = (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && there;
      // Held by another: a look that does not wait leaves it at that.
      if (held && !waiting) return false;
      if (!held || ++refused >= refused_lock_tries) return failed(why, error);
      Sleep(retry_ms);
      continue;
    }
    const ULONGLONG started = now_ms();
    bool told = false;
    while (!lock_byte(h)) {
      DWORD error = GetLastError();
      if (error != ERROR_LOCK_VIOLATION || !waiting) {
        CloseHandle(h);
        if (error == ERROR_LOCK_VIOLATION) return false;
        return failed(why, error);
      }
      if (!told && now_ms() - started >= quiet_wait_ms) {
        if (waiting) waiting("");
        told = true;
      }
      Sleep(retry_ms);
    }
    *lock = reinterpret_cast<handle>(new held_lock{h, file, removable});
    return true;
  }
}

void real_disk::drop_lock(handle lock, const std::string&) {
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

namespace {

// Opens the existing stage at `path` as open_stage() does, and checks that
// it is a file on a disk and still the file `expected` describes (any
// file, where it describes none).
bool open_bound(const std::string& path, DWORD access, DWORD sharing, const disk::facts& expected,
                HANDLE* file, std::string* err) {
  HANDLE h = open_stage(path, access, sharing);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD error = GetLastError();
    CloseHandle(h);
    return failed(err, error);
  }
  if (expected.what != disk::kind::missing &&
      (info.dwVolumeSerialNumber != expected.device || index_of(info) != expected.inode)) {
    CloseHandle(h);
    *err = stage_replaced;
    return false;
  }
  if (GetFileType(h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    *err = not_a_regular_file;
    return false;
  }
  *file = h;
  return true;
}

}  // namespace

// Windows has no leases: an open waits only for a sharing violation to
// pass, for a moment, and tells nothing.
bool real_disk::open_for_append(const std::string& path, const facts& expected, const waiting_call&,
                                handle* file, std::uint64_t* size, std::string* err) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!open_bound(path, GENERIC_WRITE, stage_sharing, expected, &h, err)) return false;
  LARGE_INTEGER length;
  LARGE_INTEGER zero{};
  if (!GetFileSizeEx(h, &length) || !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    DWORD error = GetLastError();
    CloseHandle(h);
    return failed(err, error);
  }
  *file = as_disk_handle(h);
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

// A rewrite asks what every save asks of the stage, with the same sharing;
// a read shares everything, and keeps no one out.
bool real_disk::open_existing(const std::string& path, const facts& expected, access how,
                              const waiting_call&, handle* file, std::string* err) {
  const bool rewrite = how == access::rewrite;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!open_bound(path, rewrite ? widest_access : GENERIC_READ,
                  rewrite ? stage_sharing : all_sharing, expected, &h, err))
    return false;
  *file = as_disk_handle(h);
  return true;
}

bool real_disk::read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                        std::size_t* got, std::string* err) {
  OVERLAPPED at = at_offset(offset);
  DWORD read = 0;
  if (!ReadFile(as_handle(file), into, piece(size), &read, &at)) {
    // Past the end, a read at an offset says so rather than reading nothing.
    DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return failed(err, error);
    read = 0;
  }
  *got = read;
  return true;
}

bool real_disk::write_at(handle file, std::uint64_t offset, std::string_view bytes,
                         std::string* err) {
  while (!bytes.empty()) {
    OVERLAPPED at = at_offset(offset);
    DWORD written = 0;
    if (!WriteFile(as_handle(file), bytes.data(), piece(bytes.size()), &written, &at))
      return failed(err);
    if (written == 0) return failed(err, ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
    offset += written;
  }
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
    if (!WriteFile(h, rest.data(), piece(rest.size()), &written, nullptr)) return failed(err);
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

bool real_disk::give_identity(const std::string& path, const facts& stage, handle file,
                              std::string* err) {
  // No stage yet: the temporary has what any new file gets.
  if (stage.what == kind::missing) return true;
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, all_sharing, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(err);
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info) != 0;
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!known) return failed(err, error);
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

// A new file takes the access lists its folder hands down, as the stage
// beside it did: the copy needs nothing more.
bool real_disk::give_copy_rights(const facts&, handle, std::string*) { return true; }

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

namespace {

// Flushes the file at `path`, which commits its pending metadata, its name
// among them.
bool flush_named(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool flushed = FlushFileBuffers(h) != 0;
  DWORD error = GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return flushed;
}

}  // namespace

bool real_disk::replace(const std::string& from, const std::string& to, bool* moved,
                        std::string* err) {
  *moved = false;
  std::wstring source;
  std::wstring target;
  if (!full_path(wide(from), &source) || !full_path(wide(to), &target)) return failed(err);
  // A missing one takes its name by a move written through to the disk.
  if (!exists(target)) {
    if (!move_through(source, target)) return failed(err);
    *moved = true;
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
    // the new one's bytes were flushed before. Flushing the new stage
    // commits the file's pending metadata, its name among them, and only
    // then is the save told.
    *moved = true;
    if (!flush_named(target)) return failed(err);
    return true;
  }
  DWORD error = GetLastError();
  // Failing part-way, ReplaceFileW may have taken the old stage away and
  // left the new one under the temporary's name: it is finished here.
  if (!exists(target) && move_through(source, target)) {
    *moved = true;
    return true;
  }
  return failed(err, error);
}

bool real_disk::remove(const std::string& path, std::string* err) {
  if (!DeleteFileW(wide(path).c_str())) return failed(err);
  return true;
}

bool real_disk::retire(const std::string& path, bool* gone, std::string* err) {
  // A deletion may not reach the disk before a power cut, and a folder
  // cannot be flushed without an administrator's rights: the name is first
  // moved, written through, to a temporary's, which the next run only
  // removes, and then deleted.
  *gone = false;
  std::string away;
  for (int attempt = 0; attempt < 100 && away.empty(); ++attempt) {
    std::string name = temporary_path(path, next_unique_name(&unique_));
    if (GetFileAttributesW(wide(name).c_str()) == INVALID_FILE_ATTRIBUTES) away = name;
  }
  if (away.empty() || !move_through(wide(path), wide(away))) return failed(err);
  *gone = true;
  std::string ignored;
  remove(away, &ignored);
  return true;
}
