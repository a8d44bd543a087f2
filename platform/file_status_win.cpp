#include <windows.h>
#include <winternl.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include <optional>

#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/file_status_detail.hpp"
#include "platform/path_join.hpp"
#include "platform/os_win.hpp"
#include "platform/protected_folder.hpp"

namespace kavrel::platform {
namespace {

// "[WinError 2] The system cannot find the file specified: 'C:\x'"
Failure os_error(DWORD code, const std::filesystem::path& path) {
  const std::string text = win::os_error_text(code, path);
  bool not_found = false;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:
    case ERROR_INVALID_NAME:
    case ERROR_CANT_RESOLVE_FILENAME:
      not_found = true;
      break;
    default:
      break;
  }
  return Failure(not_found ? FailureKind::NotFoundError : FailureKind::OSError, text);
}

DWORD fault_code(FileFault fault) {
  switch (fault) {
    case FileFault::none:
      return 0;
    case FileFault::io_error:
      return ERROR_READ_FAULT;
    case FileFault::no_space:
      return ERROR_DISK_FULL;
    case FileFault::in_use:
      return ERROR_SHARING_VIOLATION;
  }
  return ERROR_READ_FAULT;
}

// The failure of a transfer or an open of a file: no space and a file held
// by another program (opened without sharing, or a range of it locked)
// each have their own.
[[noreturn]] void fail_io(DWORD code, const std::filesystem::path& path) {
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
    throw OutOfSpace(FailureKind::OSError, win::os_error_text(code, path));
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) throw detail::in_use(path);
  throw os_error(code, path);
}

// The fault a test set for this operation, as the system would fail with it.
void injected(FileOperation operation, const std::filesystem::path& path, std::uint64_t offset = UINT64_MAX) {
  if (const DWORD code = fault_code(detail::file_fault(operation, path, offset))) fail_io(code, path);
}

// Every path goes to the system in the extended-length form (\\?\C:\... or
// \\?\UNC\host\share\...). Only that form keeps each name as it is
// stored: the classic rules would drop a trailing "." or " " (so that "dup."
// opened "dup"), map "nul" or "con" in any folder to a device and cap the
// length. The full path is therefore made here, component by component,
// never by the system's own full-path function, which applies those rules.
bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Splits a full path into its extended-length root ("\\?\C:" or
// "\\?\UNC\host\share") and the rest; false for a path that is not full.
bool split_root(const std::wstring& text, std::wstring& root, std::wstring& rest) {
  if (text.rfind(L"\\\\", 0) == 0) {
    const std::size_t host_end = text.find(L'\\', 2);
    const std::size_t share_end = host_end == std::wstring::npos ? host_end : text.find(L'\\', host_end + 1);
    root = L"\\\\?\\UNC\\" + text.substr(2, share_end == std::wstring::npos ? share_end : share_end - 2);
    rest = share_end == std::wstring::npos ? L"" : text.substr(share_end);
    return true;
  }
  if (text.size() >= 3 && is_drive_letter(text[0]) && text[1] == L':' && text[2] == L'\\') {
    root = L"\\\\?\\" + text.substr(0, 2);
    rest = text.substr(2);
    return true;
  }
  return false;
}

std::wstring current_directory() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring current(n, L'\0');
  current.resize(::GetCurrentDirectoryW(n, current.data()));
  return current;
}

std::wstring system_form(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) return text;

  std::wstring root, rest;
  if (!split_root(text, root, rest)) {
    std::wstring current_root, current_rest;
    const std::wstring current = current_directory();
    if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == L':') {
      // "C:name", relative to that drive's own current folder: rare enough
      // to be left to the system's rules.
      const DWORD m = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
      std::wstring full(m, L'\0');
      full.resize(::GetFullPathNameW(text.c_str(), m, full.data(), nullptr));
      if (!split_root(full, root, rest)) return text;
    } else if (!split_root(current, current_root, current_rest)) {
      return text;
    } else if (!text.empty() && text[0] == L'\\') {
      root = current_root;  // "\name": below the current drive's root
      rest = text;
    } else {
      root = current_root;
      rest = current_rest + L"\\" + text;
    }
  }
  // The components of the rest, with "." and ".." resolved and empty ones
  // dropped; every other name, "dup." and "sp " among them, stays as it is.
  std::vector<std::wstring> parts;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t next = rest.find(L'\\', at);
    if (next == std::wstring::npos) next = rest.size();
    std::wstring part = rest.substr(at, next - at);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(std::move(part));
    }
    at = next + 1;
  }
  std::wstring out = root;
  for (const auto& part : parts) out += L"\\" + part;
  if (parts.empty()) out += L"\\";
  return out;
}

// The position of one positioned transfer.
OVERLAPPED overlapped_at(std::uint64_t where) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(where >> 32);
  return at;
}

// The extended-length form of any path, whatever its length.
std::wstring extended_form(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  const DWORD n = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (n == 0) throw os_error(::GetLastError(), path);
  std::wstring full(n, L'\0');
  const DWORD m = ::GetFullPathNameW(text.c_str(), n, full.data(), nullptr);
  if (m == 0 || m >= n) throw os_error(::GetLastError(), path);
  full.resize(m);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// One transfer moves at most 1 GiB.
DWORD chunk_of(std::size_t left) { return static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left); }

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

LinkStatus status_of_handle(HANDLE h, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) throw os_error(::GetLastError(), path);
  LinkStatus s;
  s.attributes = info.dwFileAttributes;
  s.link_count = info.nNumberOfLinks;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.mtime_ns = win::unix_nanoseconds(info.ftLastWriteTime);
  s.file_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.volume = info.dwVolumeSerialNumber;
  bool symlink = false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
      symlink = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  if (symlink)
    s.type = FileType::symlink;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    s.type = FileType::directory;
  else if (::GetFileType(h) == FILE_TYPE_DISK)
    s.type = FileType::regular;
  else
    s.type = FileType::other;
  return s;
}

LinkStatus status_by_path(const std::filesystem::path& path, DWORD extra_flags) {
  const win::Handle h(::CreateFileW(system_form(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr));
  if (!h.h) throw os_error(::GetLastError(), path);
  return status_of_handle(h.h, path);
}

}  // namespace

LinkStatus link_status(const std::filesystem::path& path) {
  LinkStatus s = status_by_path(path, FILE_FLAG_OPEN_REPARSE_POINT);
  // The directory entry's own attributes as well: some file systems (Wine's
  // view of Unix links among them) mark a link there but hand out the
  // target's handle.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(system_form(path).c_str(), GetFileExInfoStandard, &data))
    s.attributes |= data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  return s;
}

LinkStatus followed_status(const std::filesystem::path& path) { return status_by_path(path, 0); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = INVALID; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = INVALID;
  }
  return *this;
}

File::~File() {
  if (handle_ != INVALID) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void File::close() {
  if (handle_ == INVALID) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = INVALID;
  if (!::CloseHandle(h)) fail_io(::GetLastError(), path_);
}

std::size_t File::read(void* buffer, std::size_t size) {
  injected(FileOperation::read, path_);
  DWORD got = 0;
  const DWORD want = chunk_of(size);
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    fail_io(code, path_);
  }
  return got;
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  injected(FileOperation::read, path_, offset);
  std::size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < size) {
    OVERLAPPED at = overlapped_at(offset + done);
    const DWORD want = chunk_of(size - done);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, want, &got, &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      fail_io(code, path_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  injected(FileOperation::write, path_, offset);
  std::size_t done = 0;
  const auto* in = static_cast<const char*>(data);
  while (done < size) {
    OVERLAPPED at = overlapped_at(offset + done);
    const DWORD want = chunk_of(size - done);
    DWORD put = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), in + done, want, &put, &at)) fail_io(::GetLastError(), path_);
    done += put;
  }
}

void File::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) fail_io(::GetLastError(), path_);
}

LinkStatus file_status(const File& file) { return status_of_handle(handle_of(file), file.path()); }

std::int64_t change_time_ns(const File& file) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &info, sizeof info))
    throw os_error(::GetLastError(), file.path());
  FILETIME change{};
  change.dwLowDateTime = info.ChangeTime.LowPart;
  change.dwHighDateTime = static_cast<DWORD>(info.ChangeTime.HighPart);
  return win::unix_nanoseconds(change);
}

File open_for_reading(const std::filesystem::path& path) {
  // Other programs may keep the file open for writing; the caller's size and
  // time test catches a change made meanwhile.
  injected(FileOperation::open_for_reading, path);
  HANDLE h = ::CreateFileW(system_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_io(::GetLastError(), path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File open_for_reading_followed(const std::filesystem::path& path) {
  // Shared as open_for_reading shares it, and with programs that replace
  // the file meanwhile (a CA set being renewed).
  injected(FileOperation::open_for_reading, path);
  HANDLE h =
      ::CreateFileW(system_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_io(::GetLastError(), path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File create_exclusive(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(system_form(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error(::GetLastError(), path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (!::MoveFileExW(system_form(from).c_str(), system_form(to).c_str(), 0)) throw os_error(::GetLastError(), to);
}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(extended_form(from).c_str(), extended_form(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    throw os_error(::GetLastError(), to);
}

bool make_directory(const std::filesystem::path& path) {
  if (::CreateDirectoryW(system_form(path).c_str(), nullptr)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  throw os_error(code, path);
}

void ensure_directory(const std::filesystem::path& path) {
  const std::wstring name = system_form(path);
  if (::CreateDirectoryW(name.c_str(), nullptr)) return;
  const DWORD code = ::GetLastError();
  // The attributes of a link or junction are its own; one that leads to a
  // folder carries the folder attribute as well.
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  throw os_error(code, path);
}

namespace {

// The final path of an existing file or folder, links resolved, in its
// ordinary form (C:\... or \\host\share\...).
std::optional<std::wstring> final_path(const std::wstring& name, DWORD& code) {
  HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    code = ::GetLastError();
    return std::nullopt;
  }
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  code = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= out.size()) return std::nullopt;
  out.resize(n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  const std::filesystem::path full = joined_path(std::filesystem::current_path(), path);
  std::filesystem::path existing = full;
  std::vector<std::filesystem::path> rest;
  for (;;) {
    DWORD code = 0;
    if (const auto found = final_path(system_form(existing), code)) {
      std::filesystem::path out(*found);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return joined_path(out, {});
    }
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    if (!missing || !existing.has_relative_path()) throw os_error(code, path);
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

std::vector<DirectoryEntry> list_directory(const std::filesystem::path& path) {
  std::wstring pattern = system_form(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirectoryEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return entries;  // nothing at all, not even "." (a drive root)
    throw os_error(code, path);
  }
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      const auto exact = exact_name(name);
      entries.push_back({exact ? *exact : win::narrow(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         data.dwFileAttributes, name, exact.has_value(), 0});
    }
    if (!::FindNextFileW(find, &data)) {
      const DWORD code = ::GetLastError();
      ::FindClose(find);
      if (code != ERROR_NO_MORE_FILES) throw os_error(code, path);
      break;
    }
  }
  return entries;
}

namespace {

HANDLE handle_of(const Directory& folder) { return handle_of(folder.handle()); }

// The wide form of a name that stands for exactly one entry of a folder.
std::wstring entry_name(const Directory& parent, const std::string& name) {
  std::wstring wide = win::widen(name);
  if (wide.empty() || wide == L"." || wide == L".." || wide.find_first_of(L"\\/") != std::wstring::npos ||
      wide.find(L'\0') != std::wstring::npos || wide.size() * sizeof(wchar_t) > 0xFFFE)
    throw os_error(ERROR_INVALID_NAME, parent.path() / wide);
  return wide;
}

// Opens or creates one entry of an open folder through the native call that
// names it relative to the folder's handle. The name is matched exactly as
// stored (case included, a trailing "." or " " included), and a reparse
// point at it is opened itself, never followed.
HANDLE open_entry(const Directory& parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG options,
                  ULONG disposition = FILE_OPEN, PSECURITY_DESCRIPTOR descriptor = nullptr) {
  std::wstring wide = name;
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, 0, handle_of(parent), descriptor);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) fail_io(::RtlNtStatusToDosError(status), parent.path() / wide);
  return h;
}

// The security descriptor of a new entry with its own protected rules;
// none (the folder's inherited ones) otherwise.
struct NewDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  NewDescriptor(NewEntryAccess access, bool folder) {
    if (access != NewEntryAccess::own_protected) return;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(share_entry_rules(folder)).c_str(),
                                                                SDDL_REVISION_1, &sd, nullptr))
      throw os_error(::GetLastError(), {});
  }
  ~NewDescriptor() { ::LocalFree(sd); }
  NewDescriptor(const NewDescriptor&) = delete;
  NewDescriptor& operator=(const NewDescriptor&) = delete;
};

HANDLE open_entry(const Directory& parent, const std::string& name, ACCESS_MASK access, ULONG share, ULONG options) {
  return open_entry(parent, entry_name(parent, name), access, share, options);
}

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Directory open_directory(const std::filesystem::path& path) {
  HANDLE h =
      ::CreateFileW(system_form(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error(::GetLastError(), path);
  Directory folder(File(reinterpret_cast<std::intptr_t>(h), path));
  if ((file_status(folder.handle()).attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw os_error(ERROR_DIRECTORY, path);
  return folder;
}

Directory open_directory_at(const Directory& parent, const std::string& name) {
  HANDLE h = open_entry(parent, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_DIRECTORY_FILE);
  return Directory(File(reinterpret_cast<std::intptr_t>(h), parent.path() / win::widen(name)));
}

LinkStatus link_status_at(const Directory& parent, const std::string& name) {
  HANDLE h = open_entry(parent, name, FILE_READ_ATTRIBUTES, SHARE_ALL, 0);
  File entry(reinterpret_cast<std::intptr_t>(h), parent.path() / win::widen(name));
  return file_status(entry);
}

File open_for_reading_at(const Directory& parent, const std::string& name) {
  // Shared as open_for_reading shares it.
  injected(FileOperation::open_for_reading, parent.path() / win::widen(name));
  HANDLE h = open_entry(parent, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
  return File(reinterpret_cast<std::intptr_t>(h), parent.path() / win::widen(name));
}

std::optional<std::string> exact_name(const std::wstring& native) { return win::narrow_exact(native); }

namespace {

// The listing's own name, as one entry of its folder.
std::wstring entry_name(const Directory& parent, const DirectoryEntry& entry) {
  const std::wstring& wide = entry.native;
  if (wide.empty() || wide == L"." || wide == L".." || wide.find_first_of(L"\\/") != std::wstring::npos ||
      wide.find(L'\0') != std::wstring::npos || wide.size() * sizeof(wchar_t) > 0xFFFE)
    throw os_error(ERROR_INVALID_NAME, parent.path() / wide);
  return wide;
}

}  // namespace

Directory open_directory_at(const Directory& parent, const DirectoryEntry& entry) {
  const std::wstring wide = entry_name(parent, entry);
  HANDLE h = open_entry(parent, wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_DIRECTORY_FILE);
  return Directory(File(reinterpret_cast<std::intptr_t>(h), parent.path() / wide));
}

LinkStatus link_status_at(const Directory& parent, const DirectoryEntry& entry) {
  const std::wstring wide = entry_name(parent, entry);
  HANDLE h = open_entry(parent, wide, FILE_READ_ATTRIBUTES, SHARE_ALL, 0);
  File opened(reinterpret_cast<std::intptr_t>(h), parent.path() / wide);
  return file_status(opened);
}

File open_for_reading_at(const Directory& parent, const DirectoryEntry& entry) {
  const std::wstring wide = entry_name(parent, entry);
  // Shared as open_for_reading shares it.
  injected(FileOperation::open_for_reading, parent.path() / wide);
  HANDLE h = open_entry(parent, wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
  return File(reinterpret_cast<std::intptr_t>(h), parent.path() / wide);
}

Directory open_directory_followed(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(system_form(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error(::GetLastError(), path);
  Directory folder(File(reinterpret_cast<std::intptr_t>(h), path));
  if ((file_status(folder.handle()).attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw os_error(ERROR_DIRECTORY, path);
  return folder;
}

void ensure_directory_at(const Directory& parent, const std::string& name, NewEntryAccess access) {
  const std::wstring wide = entry_name(parent, name);
  const NewDescriptor descriptor(access, true);
  try {
    HANDLE h = open_entry(parent, wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_DIRECTORY_FILE,
                          FILE_CREATE, descriptor.sd);
    ::CloseHandle(h);
  } catch (const Failure&) {
    // What stands there: a folder, or a link or junction that leads to one
    // (its own attributes carry the folder attribute too).
    try {
      if (link_status_at(parent, name).attributes & FILE_ATTRIBUTE_DIRECTORY) return;
    } catch (const Failure&) {
    }
    throw;
  }
}

File create_exclusive_at(const Directory& parent, const std::string& name, NewEntryAccess access) {
  // Others may read it, nothing more: no writing, and no deleting or
  // renaming, which would need delete sharing. DELETE is this handle's own
  // right to rename the file later.
  const std::wstring wide = entry_name(parent, name);
  const NewDescriptor descriptor(access, false);
  HANDLE h = open_entry(parent, wide, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE,
                        FILE_CREATE, descriptor.sd);
  return File(reinterpret_cast<std::intptr_t>(h), parent.path() / wide);
}

namespace {

void rename_at(const File& file, const Directory& parent, const std::string& to, bool replace) {
  const std::wstring wide = entry_name(parent, to);
  // The new name relative to the folder's handle, so that the rename stays
  // in the folder that was opened. The native call takes it as it is: the
  // Win32 one would turn a bare name into a path below the current folder
  // first (Wine's does, and then refuses the pair).
  std::vector<std::uint64_t> buffer((sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t)) / sizeof(std::uint64_t) +
                                    1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = handle_of(parent);
  info->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
  std::copy(wide.begin(), wide.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtSetInformationFile(handle_of(file), &io, info, static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                             static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation));
  if (status < 0) throw os_error(::RtlNtStatusToDosError(status), parent.path() / wide);
}

}  // namespace

void rename_no_replace_at(const File& file, const Directory& parent, const std::string&, const std::string& to) {
  rename_at(file, parent, to, false);
}

void rename_replacing_at(const File& file, const Directory& parent, const std::string&, const std::string& to) {
  rename_at(file, parent, to, true);
}

std::vector<DirectoryEntry> list_directory(const Directory& folder,
                                           const std::function<void(const DirectoryEntry&)>& each) {
  std::vector<DirectoryEntry> entries;
  // Aligned for the records the system writes into it.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(handle_of(folder), kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      throw os_error(code, folder.path());
    }
    kind = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t at = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        const auto exact = exact_name(name);
        entries.push_back({exact ? *exact : win::narrow(name), (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                           static_cast<std::uint32_t>(record->FileAttributes), name, exact.has_value(),
                           static_cast<std::uint64_t>(record->FileId.QuadPart)});
        if (each) each(entries.back());
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }
  return entries;
}

void remove_held_file(const File& file, const Directory&, const std::string&) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &remove, sizeof remove))
    throw os_error(::GetLastError(), file.path());
}

namespace detail {

void remove_entry_at(const Directory& parent, const DirectoryEntry& entry) {
  // Opened as it is (open_entry never follows a reparse point), so that a
  // link or junction goes itself and never what it leads to.
  const std::wstring wide = entry_name(parent, entry);
  HANDLE h = open_entry(parent, wide, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL, 0);
  File opened(reinterpret_cast<std::intptr_t>(h), parent.path() / wide);
  // A read-only file refuses to be deleted until it is read-only no more.
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove))
    throw os_error(::GetLastError(), opened.path());
  opened.close();
}

}  // namespace detail

}  // namespace kavrel::platform
