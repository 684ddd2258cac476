// The real disk on Windows, through the Windows API: one call for each
// operation where Windows has one. Windows has no unnamed files, no
// directory that can be flushed, no user ids and no permission bits; each
// operation says what stands in for them. The save's record is an
// alternate data stream of the stage, where the volume keeps named streams
// (NTFS does); elsewhere there is none.

#include "stage/windows_calls.h"
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>

#include "stage/real_disk.h"

using namespace windows_calls;

namespace {

// A file's attributes, by the names list_attributes() gives them.
constexpr const char attribute_bits[] = "windows.attributes";
constexpr const char access_list_attribute[] = "windows.dacl";

}  // namespace

// Nothing is learnt at the start: there are no user ids, groups or umask,
// and a new file loses no permission bits, having none.
real_disk::real_disk() { mask_ = 0; }

// Windows' ways: no link followed, locks and sharing modes per handle, a
// replace that leaves a gap and keeps the record, access lists and no
// permission bits.
disk::abilities real_disk::can() const {
  abilities a;
  a.follows_links = false;
  a.replaces_share_turns = false;
  a.locks_per_handle = true;
  a.sharing_modes = true;
  a.replace_leaves_gap = true;
  a.waiting_marks = true;
  a.replace_keeps_record = true;
  a.access_list = access_list_attribute;
  a.permission_bits = false;
  return a;
}

// The name `path` itself, opened only to read its attributes, which no
// sharing mode refuses; a link or junction is looked at itself, and a
// folder is opened too (backup semantics, with no right but that). A
// host's link under Wine is told by its path (reached_by_host_link()).
bool real_disk::look(const std::string& path, facts* found, std::string* err) {
  *found = facts{};
  std::wstring full;
  if (!full_path(path, &full)) return failed(err);
  HANDLE h = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, all_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (not_found(error)) return true;
    return failed(err, error);
  }
  const bool known = facts_of(h, found, err);
  if (known && found->what == kind::regular && reached_by_host_link(h, full))
    found->what = kind::link;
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

namespace {

// The rights an open asks for. An addition is cut back where it fails,
// which writing at the end alone (FILE_APPEND_DATA) would not allow.
DWORD rights_for(disk::access how) {
  switch (how) {
    case disk::access::read: return GENERIC_READ;
    case disk::access::write:
    case disk::access::append: return GENERIC_WRITE;
    case disk::access::read_and_write: return GENERIC_READ | GENERIC_WRITE;
  }
  return GENERIC_READ;
}

// The name `full` opened with `rights`, its final reparse point itself.
disk::opened open_name(const std::wstring& full, DWORD rights, HANDLE* h, std::string* err) {
  *h = CreateFileW(full.c_str(), rights, all_sharing, nullptr, OPEN_EXISTING,
                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (*h != INVALID_HANDLE_VALUE) return disk::opened::done;
  const DWORD error = GetLastError();
  if (not_found(error)) return disk::opened::missing;
  failed(err, error);
  // Another program holds it open without sharing what is asked here.
  if (error == ERROR_SHARING_VIOLATION) return disk::opened::busy;
  // A folder opens only with backup semantics, which are not asked.
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *err = is_a_directory;
    return disk::opened::failed;
  }
  // No right to it: its access list keeps this user out.
  return error == ERROR_ACCESS_DENIED ? disk::opened::denied : disk::opened::failed;
}

// The file itself, behind a filter of its own (kept in the cloud,
// deduplicated), opened again through the filter, so that its bytes are
// read as they are, where it is still the same file: *h is then that
// handle. False, with *h closed, where it cannot be.
bool through_filter(const std::wstring& full, DWORD rights, HANDLE* h, std::string* err) {
  HANDLE through = CreateFileW(full.c_str(), rights, all_sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (through == INVALID_HANDLE_VALUE) {
    failed(err);
    CloseHandle(*h);
    return false;
  }
  bool same = false;
  const bool looked = same_file(*h, through, &same, err);
  CloseHandle(*h);
  if (!looked || !same) {
    CloseHandle(through);
    if (looked) *err = name_led_elsewhere;
    return false;
  }
  *h = through;
  return true;
}

}  // namespace

// Shared with readers, writers and a replace, and never through a final
// reparse point that leads elsewhere, nor through a link of Wine's host.
disk::opened real_disk::open(const std::string& path, access how, handle* file, std::string* err) {
  const DWORD rights = rights_for(how);
  std::wstring full;
  if (!full_path(path, &full)) {
    failed(err);
    return opened::failed;
  }
  HANDLE h = nullptr;
  const opened o = open_name(full, rights, &h, err);
  if (o != opened::done) return o;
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
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !through_filter(full, rights, &h, err))
    return opened::failed;
  if (GetFileType(h) != FILE_TYPE_DISK) return refuse(0, not_a_regular_file);
  if (reached_by_host_link(h, full)) {
    CloseHandle(h);
    return opened::link;
  }
  // Windows refuses every write to a read-only file, even an
  // administrator's; Wine run by root lets it through, which is not
  // followed.
  if ((rights & GENERIC_WRITE) != 0 && (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    refuse(ERROR_ACCESS_DENIED, nullptr);
    return opened::denied;
  }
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
// the handle is closed or its program ends. Windows does not say which
// process holds it; only this program's saves lock that byte.
disk::locked real_disk::try_lock(handle file, holder* who, std::string* err) {
  OVERLAPPED at = lock_place();
  if (LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at))
    return locked::taken;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    *who = holder{};
    who->this_program = true;
    return locked::held;
  }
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
disk::locked real_disk::try_shared_lock(handle file, holder* who, std::string* err) {
  OVERLAPPED at = lock_place();
  if (LockFileEx(as_handle(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return locked::taken;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    *who = holder{};
    who->this_program = true;
    return locked::held;
  }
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

bool real_disk::hold_as_own(handle file, bool own, std::string* err) {
  OVERLAPPED at = own_place();
  const bool done =
      own ? LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                       0, &at) != 0
          : UnlockFileEx(as_handle(file), 0, 1, 0, &at) != 0;
  return done || failed(err);
}

// A read lock tried on the same byte, which a save's exclusive one refuses
// every other handle, and let go of at once.
disk::own_lock real_disk::probe_own_lock(const std::string& path, facts* opened_as,
                                         std::string* err) {
  std::wstring full;
  if (!full_path(path, &full)) {
    failed(err);
    return own_lock::failed;
  }
  HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, all_sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (not_found(error)) return own_lock::missing;
    failed(err, error);
    return own_lock::failed;
  }
  own_lock found = own_lock::failed;
  if (facts_of(h, opened_as, err)) {
    OVERLAPPED at = own_place();
    if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      UnlockFileEx(h, 0, 1, 0, &at);
      found = own_lock::free;
    } else {
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        found = own_lock::held;
      else
        failed(err, error);
    }
  }
  CloseHandle(h);
  return found;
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
// takes nothing from its folder, until its access list is written or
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

// A file's attributes, as the save copies them: its attribute bits that a
// copy keeps (hidden, system, read-only...), as four bytes, low first, and
// its access list. ReplaceFileW on Windows gives both again, with the
// stage's other streams, but Wine's keeps neither. There is no owner or
// group to give.
bool real_disk::set_owner(handle, long long, long long, std::string*) { return true; }

bool real_disk::list_attributes(handle, std::vector<std::string>* names, std::string*) {
  *names = {attribute_bits, access_list_attribute};
  return true;
}

disk::attribute real_disk::read_attribute(handle file, const std::string& name, std::string* value,
                                          std::string* err) {
  if (name == access_list_attribute)
    return access_list_of(as_handle(file), value, err) ? attribute::found : attribute::failed;
  if (name != attribute_bits) return attribute::none;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(as_handle(file), FileBasicInfo, &basic, sizeof basic)) {
    failed(err);
    return attribute::failed;
  }
  value->clear();
  for (DWORD bits = basic.FileAttributes & kept_attributes, i = 0; i < 4; ++i, bits >>= 8)
    value->push_back(static_cast<char>(bits & 0xff));
  return attribute::found;
}

disk::set real_disk::write_attribute(handle file, const std::string& name, std::string_view value,
                                     std::string* err) {
  if (name == access_list_attribute)
    return give_access_list(as_handle(file), std::string(value), err) ? set::done : set::failed;
  if (name != attribute_bits || value.size() != 4) {
    failed(err, ERROR_NOT_SUPPORTED);
    return set::unsupported;
  }
  DWORD bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(value[i]);
  // Times left at zero stay as they are.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = bits & kept_attributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(as_handle(file), FileBasicInfo, &basic, sizeof basic)) {
    failed(err);
    return set::failed;
  }
  return set::done;
}

// Every file keeps both.
bool real_disk::remove_attribute(handle, const std::string&, std::string* err) {
  return failed(err, ERROR_NOT_SUPPORTED);
}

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
// access list and streams. The old file is first opened to be removed,
// sharing everything: that is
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
  if (old == INVALID_HANDLE_VALUE) return failed(err);
  const bool replaced = ReplaceFileW(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(old);
  return replaced || failed(err, error);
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
