// The real disk on Windows, through the Windows API: one call for each
// operation where Windows has one. Windows has no unnamed files, no
// directory that can be flushed, no user ids and no permission bits; each
// operation says what stands in for them. The save's record is an
// alternate data stream of the stage, where the volume keeps named streams
// (NTFS does); elsewhere there is none.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "stage/real_disk.h"

namespace {

// The save's record: a stream of the stage. A file's streams have its
// access list, so only those who may write the stage may make or remove
// one, and those who may read it read it.
constexpr wchar_t record_stream[] = L":stage_creator.save";

// What every open of an existing file shares: readers and writers of the
// stage are not refused, and another copy of the program that replaces the
// stage (which takes its name away) is not refused either.
constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte saves lock, at 2^62: far beyond the end of any stage, since a
// locked range keeps every other handle from reading it, and no reader of
// the stage is to be kept from any of its bytes.
constexpr DWORD lock_offset_high = 0x40000000;

// The attributes a user gives a stage that a new file standing in for it
// gets. Read-only is not among them: a read-only stage is refused first.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Why an open file is not the one a call means: no error number says it.
constexpr const char* is_a_directory = "Is a directory";
constexpr const char* name_led_elsewhere = "the file's name now leads to another file";

// How the system words `error`, without its last full stop and line end.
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

// Whether `error` says that nothing is at a path.
bool not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The full path of `path`, which ReplaceFileW is documented with (Wine
// refuses it a bare name), and which a file's streams are opened by.
bool full_path(const std::string& path, std::wstring* full) {
  const std::wstring name = wide(path);
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  full->assign(size, L'\0');
  DWORD length = GetFullPathNameW(name.c_str(), size, full->data(), nullptr);
  if (length == 0 || length >= size) return false;
  full->resize(length);
  return true;
}

// Which file an open handle is, and on which volume.
bool same_file(HANDLE a, HANDLE b, bool* same, std::string* err) {
  BY_HANDLE_FILE_INFORMATION one;
  BY_HANDLE_FILE_INFORMATION two;
  if (!GetFileInformationByHandle(a, &one) || !GetFileInformationByHandle(b, &two))
    return failed(err);
  *same = one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
          one.nFileIndexHigh == two.nFileIndexHigh && one.nFileIndexLow == two.nFileIndexLow;
  return true;
}

// A symbolic link, a junction, or any other reparse point that stands for
// another name: the one kind of reparse point that leads elsewhere. Others
// (a file kept in the cloud, a deduplicated one) are the file itself.
bool leads_elsewhere(const FILE_ATTRIBUTE_TAG_INFO& tag) {
  constexpr DWORD name_surrogate = 0x20000000;  // IsReparseTagNameSurrogate()
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag.ReparseTag & name_surrogate) != 0;
}

// What the open `h` is. Windows has no permission bits: its access lists
// decide, and may() asks them. The bits given are the owner's alone, so
// that nothing is taken to be open to others that the lists may keep from
// them; and there are no user or group ids.
bool facts_of(HANDLE h, disk::facts* found, std::string* err) {
  *found = disk::facts{};
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return failed(err);
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found->what = leads_elsewhere(tag)               ? disk::kind::link
                : folder                           ? disk::kind::directory
                : GetFileType(h) == FILE_TYPE_DISK ? disk::kind::regular
                                                   : disk::kind::other;
  found->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  found->mode = (read_only ? 0400u : 0600u) | (folder ? 0100u : 0u);
  found->names = static_cast<unsigned>(info.nNumberOfLinks);
  found->device = info.dwVolumeSerialNumber;
  found->inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  // In units of 100 ns since 1601, made ns since 1970, as the stage file
  // tells times.
  constexpr std::int64_t from_1601_to_1970 = 116444736000000000;
  found->changed = (static_cast<std::int64_t>(basic.ChangeTime.QuadPart) - from_1601_to_1970) * 100;
  return true;
}

// The largest piece one ReadFile or WriteFile call moves.
constexpr std::size_t largest_call = std::size_t{1} << 30;

DWORD piece(std::size_t size) { return static_cast<DWORD>(std::min(size, largest_call)); }

// `offset` as an OVERLAPPED gives it to ReadFile, WriteFile and
// LockFileEx, on a handle that was not opened for overlapped work: the
// call still waits.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

OVERLAPPED lock_place() {
  OVERLAPPED at{};
  at.OffsetHigh = lock_offset_high;
  return at;
}

// The byte after it, which every save that waits for the lock holds a
// read lock on while it waits: the one that holds the lock can see it.
OVERLAPPED waiting_place() {
  OVERLAPPED at = lock_place();
  at.Offset = 1;
  return at;
}

// The program's own token, as AccessCheck takes it: one for
// identification, duplicated from the process's.
HANDLE identification_token() {
  HANDLE process = nullptr;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process))
    return nullptr;
  if (!DuplicateToken(process, SecurityIdentification, &token)) token = nullptr;
  const DWORD error = GetLastError();
  CloseHandle(process);
  SetLastError(error);
  return token;
}

// A security descriptor whose access list lets the program's own user
// alone at the file, and takes nothing from its folder: what a new file is
// made with until it has its final rights.
class owner_only {
 public:
  bool make() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool known = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!known) {
      SetLastError(error);
      return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD list_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    list_.resize(list_size);
    PACL list = reinterpret_cast<PACL>(list_.data());
    return InitializeAcl(list, list_size, ACL_REVISION) &&
           AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
           InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) &&
           SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }

 private:
  // Aligned as new aligns them, as a TOKEN_USER and an ACL must be.
  std::vector<unsigned char> user_;
  std::vector<unsigned char> list_;
  SECURITY_DESCRIPTOR descriptor_{};
};

// Gives `to` the access list of `from`, as it is, entry by entry: no one
// may do more with `to` than with `from`.
bool copy_access_list(HANDLE from, HANDLE to, std::string* err) {
  DWORD size = 0;
  GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  if (size == 0) return failed(err);
  std::vector<DWORD> descriptor((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!GetKernelObjectSecurity(from, DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) ||
      !SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, descriptor.data()))
    return failed(err);
  return true;
}

// Whether the volume `file` is on keeps named streams. FAT and exFAT do
// not, nor every network share; nor Wine's volumes, whose file systems
// would keep a stream as a file of its own named "stage_1_1:...".
bool named_streams(HANDLE file, bool* kept, std::string* err) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return failed(err);
  *kept = (flags & FILE_NAMED_STREAMS) != 0;
  return true;
}

// Opens the record stream of the file open as `file`, whose full path is
// `path`, and checks that it is that file's.
enum class stream { opened, missing, exists, failed };
stream open_record(HANDLE file, const std::wstring& path, DWORD rights, DWORD disposition,
                   HANDLE* record, std::string* err) {
  const std::wstring name = path + record_stream;
  *record = CreateFileW(name.c_str(), rights, all_sharing, nullptr, disposition,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*record == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    failed(err, error);
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return stream::exists;
    return not_found(error) ? stream::missing : stream::failed;
  }
  bool same = false;
  const bool looked = same_file(file, *record, &same, err);
  if (!looked || !same) {
    if (looked) *err = name_led_elsewhere;
    if (disposition == CREATE_NEW) {
      // Made on another file: not left there.
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(*record, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(*record);
    return stream::failed;
  }
  return stream::opened;
}

bool write_all(HANDLE h, std::string_view bytes, std::string* err) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), piece(bytes.size()), &written, nullptr)) return failed(err);
    if (written == 0) return failed(err, ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return true;
}

// Puts `from` at `to`, which is not there, on the disk when the call
// returns.
bool move_through(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// ReplaceFileW gives the new file the old one's named streams, its record
// among them; the record was the old stage's, and does not come along, as
// a rename leaves it with the old file on POSIX systems.
void drop_carried_record(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, all_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  bool kept = false;
  std::string ignored;
  const bool streams = named_streams(h, &kept, &ignored) && kept;
  CloseHandle(h);
  if (streams) DeleteFileW((path + record_stream).c_str());
}

}  // namespace

// Nothing is learnt at the start: there are no user ids, groups or umask,
// and a new file loses no permission bits, having none.
real_disk::real_disk() { mask_ = 0; }

// The name `path` itself, opened only to read its attributes, which no
// sharing mode refuses; a link or junction is looked at itself, and a
// folder is opened too (backup semantics, with no right but that).
disk::abilities real_disk::can() const {
  abilities a;
  a.follows_links = false;
  a.replaces_share_turns = false;
  a.locks_per_handle = true;
  a.sharing_modes = true;
  a.replace_leaves_gap = true;
  a.waiting_marks = true;
  return a;
}

bool real_disk::look(const std::string& path, facts* found, std::string* err) {
  *found = facts{};
  HANDLE h =
      CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, all_sharing, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (not_found(error)) return true;
    return failed(err, error);
  }
  const bool known = facts_of(h, found, err);
  CloseHandle(h);
  return known;
}

bool real_disk::look_open(handle file, facts* found, std::string* err) {
  return facts_of(as_handle(file), found, err);
}

// The stage file follows no link on Windows, and never asks.
bool real_disk::read_link(const std::string&, std::string*, std::string* err) {
  return failed(err, ERROR_NOT_SUPPORTED);
}

// The system's own judgement, made without opening the file's bytes: the
// file's security descriptor, held against the program's token by
// AccessCheck. No sharing mode refuses it, nor does it change anything
// anyone can see.
bool real_disk::may(const std::string& path, use how, std::string* err) {
  const std::wstring name = wide(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed(err);
  DWORD wanted = 0;
  switch (how) {
    case use::read: wanted = FILE_GENERIC_READ; break;
    case use::write: wanted = FILE_GENERIC_WRITE; break;
    case use::read_and_write: wanted = FILE_GENERIC_READ | FILE_GENERIC_WRITE; break;
    case use::make_names: wanted = FILE_ADD_FILE; break;
  }
  // Windows refuses every write to a read-only file, its owner's and an
  // administrator's too. (Wine run by root lets it through: that is not
  // followed.)
  const bool writes = how == use::write || how == use::read_and_write;
  if (writes && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return failed(err, ERROR_ACCESS_DENIED);
  constexpr SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  GetFileSecurityW(name.c_str(), parts, nullptr, 0, &size);
  if (size == 0) return failed(err);
  std::vector<DWORD> descriptor((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!GetFileSecurityW(name.c_str(), parts, descriptor.data(), size, &size)) return failed(err);
  HANDLE token = identification_token();
  if (token == nullptr) return failed(err);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  // Room for the privileges AccessCheck may name.
  std::vector<DWORD> privileges(64);
  DWORD privileges_size = static_cast<DWORD>(privileges.size() * sizeof(DWORD));
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const bool checked = AccessCheck(descriptor.data(), token, wanted, &mapping,
                                   reinterpret_cast<PRIVILEGE_SET*>(privileges.data()),
                                   &privileges_size, &granted, &allowed) != 0;
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!checked) return failed(err, error);
  if (!allowed) return failed(err, ERROR_ACCESS_DENIED);
  return true;
}

// Without user ids there are no groups to be in: the access lists decide.
bool real_disk::in_group(long long) { return true; }

// No user id names anyone on Windows.
std::string real_host::name_of_user(long long) { return "someone"; }

std::int64_t real_host::now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool real_disk::list(const std::string& dir, const std::string& prefix, std::size_t most,
                     std::vector<std::string>* names, bool* complete, std::string* err) {
  names->clear();
  *complete = false;
  const std::wstring start = wide(prefix);
  // Every name in the folder, matched here: a pattern would match short
  // (8.3) names too.
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileExW(wide(path_in(dir, "*")).c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return failed(err);
  DWORD error = ERROR_NO_MORE_FILES;
  std::size_t read = 0;
  while (read < most) {
    ++read;
    const std::wstring one = entry.cFileName;
    if (one.compare(0, start.size(), start) == 0)
      names->push_back(std::filesystem::path(one).string());
    if (!FindNextFileW(listing, &entry)) {
      error = GetLastError();
      break;
    }
  }
  *complete = read < most;
  FindClose(listing);
  if (*complete && error != ERROR_NO_MORE_FILES) return failed(err, error);
  return true;
}

// Shared with readers, writers and a replace, and never through a final
// reparse point that leads elsewhere.
disk::opened real_disk::open(const std::string& path, access how, handle* file, std::string* err) {
  DWORD rights = 0;
  switch (how) {
    case access::read: rights = GENERIC_READ; break;
    // An addition is cut back where it fails, which writing at the end
    // alone (FILE_APPEND_DATA) would not allow.
    case access::write:
    case access::append: rights = GENERIC_WRITE; break;
    case access::read_and_write: rights = GENERIC_READ | GENERIC_WRITE; break;
  }
  std::wstring full;
  if (!full_path(path, &full)) {
    failed(err);
    return opened::failed;
  }
  HANDLE h = CreateFileW(full.c_str(), rights, all_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (not_found(error)) return opened::missing;
    failed(err, error);
    // Another program holds it open without sharing what is asked here.
    if (error == ERROR_SHARING_VIOLATION) return opened::busy;
    // A folder opens only with backup semantics, which are not asked.
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      *err = is_a_directory;
    return opened::failed;
  }
  auto refuse = [&h, err](DWORD error, const char* reason) {
    if (reason == nullptr)
      failed(err, error);
    else
      *err = reason;
    CloseHandle(h);
    return opened::failed;
  };
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return refuse(GetLastError(), nullptr);
  if (leads_elsewhere(tag)) {
    CloseHandle(h);
    return opened::link;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The file itself, behind a filter of its own (kept in the cloud,
    // deduplicated): opened again through the filter, so that its bytes
    // are read as they are, where it is still the same file.
    HANDLE through = CreateFileW(full.c_str(), rights, all_sharing, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (through == INVALID_HANDLE_VALUE) return refuse(GetLastError(), nullptr);
    bool same = false;
    const bool looked = same_file(h, through, &same, err);
    if (!looked || !same) {
      CloseHandle(through);
      CloseHandle(h);
      if (looked) *err = name_led_elsewhere;
      return opened::failed;
    }
    CloseHandle(h);
    h = through;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) return refuse(0, not_a_regular_file);
  // Windows refuses every write to a read-only file, even an
  // administrator's; Wine run by root lets it through, which is not
  // followed.
  if ((rights & GENERIC_WRITE) != 0 && (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    return refuse(ERROR_ACCESS_DENIED, nullptr);
  *file = as_disk_handle(h);
  paths_[*file] = full;
  return opened::done;
}

bool real_disk::read_at(handle file, std::uint64_t offset, char* into, std::size_t size,
                        std::size_t* got, std::string* err) {
  OVERLAPPED at = at_offset(offset);
  DWORD read = 0;
  if (!ReadFile(as_handle(file), into, piece(size), &read, &at)) {
    // Past the end, a read at an offset says so rather than reading nothing.
    const DWORD error = GetLastError();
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

bool real_disk::append(handle file, std::string_view bytes, std::string* err) {
  while (!bytes.empty()) {
    // Both halves of the offset all ones: at the end of the file, wherever
    // that is when the call writes.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFFu;
    at.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    if (!WriteFile(as_handle(file), bytes.data(), piece(bytes.size()), &written, &at))
      return failed(err);
    if (written == 0) return failed(err, ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return true;
}

bool real_disk::truncate(handle file, std::uint64_t size, std::string* err) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(as_handle(file), FileEndOfFileInfo, &end, sizeof end))
    return failed(err);
  return true;
}

// The file's bytes and its metadata, as FlushFileBuffers writes them. The
// record's bytes are flushed by write_record(), through its own handle; its
// making and removing change the file's own entry in the volume's table,
// which is the file's metadata, and is written here.
bool real_disk::sync(handle file, std::string* err) {
  if (!FlushFileBuffers(as_handle(file))) return failed(err);
  return true;
}

bool real_disk::close(handle file, std::string* err) {
  paths_.erase(file);
  if (!CloseHandle(as_handle(file))) return failed(err);
  return true;
}

// The lock is one byte far beyond the stage's end, taken with LockFileEx,
// exclusive: it goes with the handle, and the system lets go of it when
// the handle is closed or its program ends. Windows does not say who holds
// it.
disk::locked real_disk::try_lock(handle file, std::string* holder, std::string* err) {
  holder->clear();
  OVERLAPPED at = lock_place();
  if (LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at))
    return locked::taken;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return locked::held;
  failed(err, error);
  return locked::failed;
}

// A console event ends the wait as it ends the program: its handler runs
// on a thread of its own.
bool real_disk::wait_lock(handle file, std::string* err) {
  OVERLAPPED at = lock_place();
  if (!LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return failed(err);
  return true;
}

// A read lock on the same byte, which no exclusive lock lets another
// handle have: a replace shares it with other replaces.
disk::locked real_disk::try_shared_lock(handle file, std::string* holder, std::string* err) {
  holder->clear();
  OVERLAPPED at = lock_place();
  if (LockFileEx(as_handle(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return locked::taken;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return locked::held;
  failed(err, error);
  return locked::failed;
}

bool real_disk::wait_shared_lock(handle file, std::string* err) {
  OVERLAPPED at = lock_place();
  if (!LockFileEx(as_handle(file), 0, 0, 1, 0, &at)) return failed(err);
  return true;
}

// Not waited for: the mark is refused only for the moment in which the
// holder of the lock looks for marks.
bool real_disk::mark_waiting(handle file, bool waiting) {
  OVERLAPPED at = waiting_place();
  if (waiting) return LockFileEx(as_handle(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
  return UnlockFileEx(as_handle(file), 0, 1, 0, &at) != 0;
}

// Another program's mark keeps this one from locking the byte for itself.
bool real_disk::others_waiting(handle file) {
  OVERLAPPED at = waiting_place();
  if (LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    UnlockFileEx(as_handle(file), 0, 1, 0, &at);
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
}

bool real_disk::unlock(handle file, std::string* err) {
  OVERLAPPED at = lock_place();
  if (!UnlockFileEx(as_handle(file), 0, 1, 0, &at)) return failed(err);
  return true;
}

void real_host::pause(std::chrono::milliseconds how_long) {
  Sleep(static_cast<DWORD>(how_long.count()));
}

disk::record real_disk::read_record(handle file, std::string* bytes, std::string* err) {
  bool kept = false;
  if (!named_streams(as_handle(file), &kept, err)) return record::failed;
  if (!kept) return record::unsupported;
  auto path = paths_.find(file);
  if (path == paths_.end()) {
    failed(err, ERROR_INVALID_HANDLE);
    return record::failed;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (open_record(as_handle(file), path->second, GENERIC_READ, OPEN_EXISTING, &h, err)) {
    case stream::opened: break;
    case stream::missing: return record::none;
    case stream::exists:
    case stream::failed: return record::failed;
  }
  LARGE_INTEGER size{};
  bool read = GetFileSizeEx(h, &size) != 0;
  if (read) {
    bytes->assign(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t at = 0;
    while (read && at < bytes->size()) {
      DWORD got = 0;
      read = ReadFile(h, bytes->data() + at, piece(bytes->size() - at), &got, nullptr) != 0;
      if (read && got == 0) break;
      at += got;
    }
    bytes->resize(at);
  }
  if (!read) failed(err);
  CloseHandle(h);
  return read ? record::found : record::failed;
}

// Made only where the stage has none, written, and flushed through its own
// handle before it is told set.
disk::set real_disk::write_record(handle file, std::string_view bytes, std::string* err) {
  bool kept = false;
  if (!named_streams(as_handle(file), &kept, err)) return set::failed;
  if (!kept) return set::unsupported;
  auto path = paths_.find(file);
  if (path == paths_.end()) {
    failed(err, ERROR_INVALID_HANDLE);
    return set::failed;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (open_record(as_handle(file), path->second, GENERIC_WRITE | DELETE, CREATE_NEW, &h, err)) {
    case stream::opened: break;
    case stream::exists: return set::exists;
    case stream::missing:
    case stream::failed: return set::failed;
  }
  const bool written = write_all(h, bytes, err) && (FlushFileBuffers(h) || failed(err));
  if (!written) {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
  }
  CloseHandle(h);
  return written ? set::done : set::failed;
}

bool real_disk::remove_record(handle file, std::string* err) {
  bool kept = false;
  if (!named_streams(as_handle(file), &kept, err)) return false;
  if (!kept) return true;
  auto path = paths_.find(file);
  if (path == paths_.end()) return failed(err, ERROR_INVALID_HANDLE);
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (open_record(as_handle(file), path->second, DELETE, OPEN_EXISTING, &h, err)) {
    case stream::opened: break;
    case stream::missing: return true;
    case stream::exists:
    case stream::failed: return false;
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  const bool removed =
      SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) || failed(err);
  CloseHandle(h);
  return removed;
}

// No file is made without a name on Windows.
disk::made real_disk::make_unnamed(const std::string&, unsigned, handle*, std::string*) {
  return made::unsupported;
}

disk::named real_disk::give_name(handle, const std::string&, std::string* err) {
  failed(err, ERROR_NOT_SUPPORTED);
  return named::failed;
}

// Made with an access list of its own that lets its maker alone at it, and
// takes nothing from its folder, until copy_identity(), copy_rights() or
// set_mode() gives it its final rights. Shared as every open here is, so
// that the rename that puts it in the stage's place, which opens it again
// to move it, is not refused by this handle.
disk::named real_disk::make_named(const std::string& path, handle* file, std::string* err) {
  std::wstring full;
  if (!full_path(path, &full)) {
    failed(err);
    return named::failed;
  }
  owner_only rights;
  if (!rights.make()) {
    failed(err);
    return named::failed;
  }
  SECURITY_ATTRIBUTES made_with{sizeof made_with, rights.descriptor(), FALSE};
  HANDLE h = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                         all_sharing, &made_with, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return named::taken;
    failed(err, error);
    return named::failed;
  }
  *file = as_disk_handle(h);
  paths_[*file] = full;
  return named::done;
}

// The stage's attributes and access list, given before the new file takes
// its name: ReplaceFileW on Windows gives it both again, with the stage's
// other streams, but Wine's keeps neither. There is no owner or group to
// give.
bool real_disk::copy_identity(handle from, const facts&, handle to, const facts&,
                              std::string* err) {
  FILE_BASIC_INFO stage{};
  if (!GetFileInformationByHandleEx(as_handle(from), FileBasicInfo, &stage, sizeof stage))
    return failed(err);
  // Times left at zero stay as they are.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = stage.FileAttributes & kept_attributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(as_handle(to), FileBasicInfo, &basic, sizeof basic))
    return failed(err);
  return copy_access_list(as_handle(from), as_handle(to), err);
}

// The copy of the old stage gets the stage's access list, entry by entry.
bool real_disk::copy_rights(handle from, const facts&, handle to, std::string* err) {
  return copy_access_list(as_handle(from), as_handle(to), err);
}

// There are no groups.
bool real_disk::set_group(handle, long long, std::string*) { return true; }

// Windows has no permission bits. Bits that let others at the file give it
// what a new file in its folder gets, the access list the folder hands
// down; bits for its owner alone keep it its maker's alone.
bool real_disk::set_mode(handle file, unsigned mode, std::string* err) {
  if ((mode & 0077) == 0) {
    owner_only rights;
    if (!rights.make() ||
        !SetKernelObjectSecurity(as_handle(file), DACL_SECURITY_INFORMATION, rights.descriptor()))
      return failed(err);
    return true;
  }
  auto path = paths_.find(file);
  if (path == paths_.end()) return failed(err, ERROR_INVALID_HANDLE);
  // An empty list of its own, open to what the folder hands down.
  ACL none{};
  if (!InitializeAcl(&none, sizeof none, ACL_REVISION)) return failed(err);
  const DWORD error =
      SetNamedSecurityInfoW(path->second.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &none, nullptr);
  if (error != ERROR_SUCCESS) return failed(err, error);
  return true;
}

// Over an existing file, ReplaceFileW, which keeps the name's attributes,
// access list and streams; where there is none, a move written through.
// The old file is first opened to be removed, sharing everything: that is
// refused where another program holds it open without sharing its
// removal, as ReplaceFileW would be (Wine's then leaves an empty
// "rfXXXX.tmp" of its own behind), and while that handle is open no other
// program can open it so, until the replace is done.
bool real_disk::rename(const std::string& from, const std::string& to, std::string* err) {
  std::wstring source;
  std::wstring target;
  if (!full_path(from, &source) || !full_path(to, &target)) return failed(err);
  HANDLE old = CreateFileW(target.c_str(), DELETE, all_sharing, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (old == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (!not_found(error)) return failed(err, error);
    if (!move_through(source, target)) return failed(err);
    return true;
  }
  const bool replaced = ReplaceFileW(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(old);
  if (replaced) {
    drop_carried_record(target);
    return true;
  }
  // Failing part-way, ReplaceFileW may have taken the old file away and
  // left the new one under its own name: the move is finished here.
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES && not_found(GetLastError()) &&
      move_through(source, target))
    return true;
  return failed(err, error);
}

disk::named real_disk::rename_to_new(const std::string& from, const std::string& to,
                                     std::string* err) {
  std::wstring source;
  std::wstring target;
  if (!full_path(from, &source) || !full_path(to, &target)) {
    failed(err);
    return named::failed;
  }
  if (move_through(source, target)) return named::done;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return named::taken;
  failed(err, error);
  return named::failed;
}

bool real_disk::remove(const std::string& path, std::string* err) {
  std::wstring full;
  if (!full_path(path, &full) || !DeleteFileW(full.c_str())) return failed(err);
  return true;
}

// Nothing to do: no folder can be flushed without an administrator's
// rights. A new name made by a move is written through to the disk
// (MOVEFILE_WRITE_THROUGH). A replace cannot be (ReplaceFileW has no such
// flag), and the new file is closed before it; its bytes were flushed
// before it took the stage's name, so that a power cut finds the old stage
// or the new one, whole, and its name reaches the disk with the volume's
// next commit of its journal.
// Windows flushes no directory: a name reaches the disk with the volume's
// next commit of its journal.
disk::flushed real_disk::sync_directory(const std::string&, std::string* err) {
  *err = "a folder cannot be flushed";
  return flushed::unsupported;
}

bool real_disk::sync_file_system(handle, std::string* err) {
  *err = "a volume is not flushed";
  return false;
}

// An open that asks to remove the file, which is what a replace needs,
// and nothing else: refused by a sharing violation where another program
// holds the file open without sharing its removal.
bool real_disk::kept_open(const std::string& path) {
  std::wstring full;
  if (!full_path(path, &full)) return false;
  HANDLE h = CreateFileW(full.c_str(), DELETE, all_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}
