#include "stage/windows_calls.h"
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstring>

namespace windows_calls {

// How the system words `error`, without its last full stop and line end.
bool failed(std::string* err, DWORD error) {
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

namespace {

// The path the system gives the open `h`, each link on the way followed,
// as "\\?\C:\..." (or "\\?\UNC\..."): false where it has none.
bool final_path(HANDLE h, std::wstring* path) {
  DWORD size = GetFinalPathNameByHandleW(h, nullptr, 0, VOLUME_NAME_DOS);
  if (size == 0) return false;
  path->assign(size, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(h, path->data(), size, VOLUME_NAME_DOS);
  if (length == 0 || length >= size) return false;
  path->resize(length);
  return true;
}

}  // namespace

// The file's own path is held against its folder's, with the name added:
// a folder reached through links of its own, as a working folder may be,
// is the same folder either way, and so is a file of other hard links,
// whose path is the name it was opened by.
bool reached_by_host_link(HANDLE h, const std::wstring& full) {
  const std::filesystem::path name(full);
  std::wstring file;
  std::wstring folder;
  if (!final_path(h, &file)) return false;
  HANDLE dir = CreateFileW(name.parent_path().c_str(), FILE_READ_ATTRIBUTES, all_sharing, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  const bool known = final_path(dir, &folder);
  CloseHandle(dir);
  if (!known) return false;
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  folder += name.filename().wstring();
  return CompareStringOrdinal(file.c_str(), -1, folder.c_str(), -1, TRUE) != CSTR_EQUAL;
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

bool owner_only::make() {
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

bool access_list_of(HANDLE file, std::string* bytes, std::string* err) {
  DWORD size = 0;
  GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  if (size == 0) return failed(err);
  std::vector<DWORD> descriptor((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor.data(), size, &size))
    return failed(err);
  bytes->assign(reinterpret_cast<const char*>(descriptor.data()), size);
  return true;
}

// Copied into words first: a security descriptor must be aligned.
bool give_access_list(HANDLE file, const std::string& bytes, std::string* err) {
  std::vector<DWORD> descriptor((bytes.size() + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  std::memcpy(descriptor.data(), bytes.data(), bytes.size());
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor.data()))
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

// Opens the record stream of the file open as `file`, whose full path is
// `path`, and checks that it is that file's.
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

}  // namespace windows_calls
