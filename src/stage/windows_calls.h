#pragma once

// The Windows calls the real disk on Windows is made of: the handles,
// paths, facts, locks' places, access lists and the record's stream that
// its operations share (real_disk_windows.cpp).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "stage/disk.h"

namespace windows_calls {

// The save's record: a stream of the stage. A file's streams have its
// access list, so only those who may write the stage may make or remove
// one, and those who may read it read it.
inline constexpr wchar_t record_stream[] = L":stage_creator.save";

// What every open of an existing file shares: readers and writers of the
// stage are not refused, and another copy of the program that replaces the
// stage (which takes its name away) is not refused either.
inline constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte saves lock, at 2^62: far beyond the end of any stage, since a
// locked range keeps every other handle from reading it, and no reader of
// the stage is to be kept from any of its bytes.
inline constexpr DWORD lock_offset_high = 0x40000000;

// The attributes a user gives a stage that a new file standing in for it
// gets. Read-only is not among them: a read-only stage is refused first.
inline constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Why an open file is not the one a call means: no error number says it.
inline constexpr const char* is_a_directory = "Is a directory";
inline constexpr const char* name_led_elsewhere = "the file's name now leads to another file";

inline std::wstring wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

inline HANDLE as_handle(disk::handle file) { return reinterpret_cast<HANDLE>(file); }

inline disk::handle as_disk_handle(HANDLE h) { return reinterpret_cast<disk::handle>(h); }

// Whether `error` says that nothing is at a path.
inline bool not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The largest piece one ReadFile or WriteFile call moves.
inline constexpr std::size_t largest_call = std::size_t{1} << 30;

inline DWORD piece(std::size_t size) { return static_cast<DWORD>(std::min(size, largest_call)); }

// `offset` as an OVERLAPPED gives it to ReadFile, WriteFile and
// LockFileEx, on a handle that was not opened for overlapped work: the
// call still waits.
inline OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

inline OVERLAPPED lock_place() {
  OVERLAPPED at{};
  at.OffsetHigh = lock_offset_high;
  return at;
}

// The byte after it, which every save that waits for the lock holds a
// read lock on while it waits: the one that holds the lock can see it.
inline OVERLAPPED waiting_place() {
  OVERLAPPED at = lock_place();
  at.Offset = 1;
  return at;
}

// The byte a save locks on a new file of its own (a new stage or a copy)
// while it runs, two past the lock's: apart from the bytes saves take turns
// on, so that a new file that has become the stage keeps no save waiting.
inline OVERLAPPED own_place() {
  OVERLAPPED at = lock_place();
  at.Offset = 2;
  return at;
}

// How the system words `error`, without its last full stop and line end:
// false, for the caller to return.
bool failed(std::string* err, DWORD error = GetLastError());

// The full path of `path`, which ReplaceFileW is documented with (Wine
// refuses it a bare name), and which a file's streams are opened by.
bool full_path(const std::string& path, std::wstring* full);

// Whether two open handles are one file, on one volume.
bool same_file(HANDLE a, HANDLE b, bool* same, std::string* err);

// A symbolic link, a junction, or any other reparse point that stands for
// another name: the one kind of reparse point that leads elsewhere.
bool leads_elsewhere(const FILE_ATTRIBUTE_TAG_INFO& tag);

// Whether the open `h`, opened by the full path `full`, is a file the name
// only leads to: a symbolic link of Wine's host, which Wine shows as the
// file it leads to, with no reparse point, tag or other sign, and follows
// even where a call asks it not to. Only the path the system gives the
// open file (GetFinalPathNameByHandleW) tells: it names that file, not
// `full`'s name in its folder. Nothing tells where either path cannot be
// had.
bool reached_by_host_link(HANDLE h, const std::wstring& full);

// What the open `h` is.
bool facts_of(HANDLE h, disk::facts* found, std::string* err);

// The program's own token, as AccessCheck takes it.
HANDLE identification_token();

// A security descriptor whose access list lets the program's own user
// alone at the file, and takes nothing from its folder: what a new file is
// made with until it has its final rights.
class owner_only {
 public:
  bool make();
  SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }

 private:
  // Aligned as new aligns them, as a TOKEN_USER and an ACL must be.
  std::vector<unsigned char> user_;
  std::vector<unsigned char> list_;
  SECURITY_DESCRIPTOR descriptor_{};
};

// The access list of `file`, as the bytes of a security descriptor that
// holds it alone; and the access list such bytes hold, given to `file` as
// it is, entry by entry.
bool access_list_of(HANDLE file, std::string* bytes, std::string* err);
bool give_access_list(HANDLE file, const std::string& bytes, std::string* err);

// Whether the volume `file` is on keeps named streams.
bool named_streams(HANDLE file, bool* kept, std::string* err);

// Opens the record stream of the file open as `file`, whose full path is
// `path`, and checks that it is that file's.
enum class stream { opened, missing, exists, failed };
stream open_record(HANDLE file, const std::wstring& path, DWORD rights, DWORD disposition,
                   HANDLE* record, std::string* err);

bool write_all(HANDLE h, std::string_view bytes, std::string* err);

// Puts `from` at `to`, which is not there, on the disk when the call
// returns.
bool move_through(const std::wstring& from, const std::wstring& to);

}  // namespace windows_calls
