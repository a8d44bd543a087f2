#include <windows.h>

#include <optional>

#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/win_text.hpp"

namespace kavrel::platform {
namespace {

// "[WinError 2] The system cannot find the file specified: 'C:\x'"
Failure os_error(DWORD code, const std::filesystem::path& path) {
  std::string text = "[WinError " + std::to_string(code) + "] " + win::error_text(code);
  if (!path.empty()) text += ": '" + win::narrow(path.wstring()) + "'";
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

// Paths that would pass the classic length limit get the extended-length
// form, so that deep source trees and long share paths stay reachable.
std::wstring system_form(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  if (text.size() < 240 || text.rfind(L"\\\\?\\", 0) == 0) return text;
  const DWORD n = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (n == 0) return text;
  std::wstring full(n, L'\0');
  const DWORD m = ::GetFullPathNameW(text.c_str(), n, full.data(), nullptr);
  full.resize(m);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

std::int64_t unix_nanoseconds(const FILETIME& ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

LinkStatus status_of_handle(HANDLE h, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) throw os_error(::GetLastError(), path);
  LinkStatus s;
  s.attributes = info.dwFileAttributes;
  s.link_count = info.nNumberOfLinks;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.mtime_ns = unix_nanoseconds(info.ftLastWriteTime);
  s.file_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.volume = info.dwVolumeSerialNumber;
  bool symlink = false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
      symlink = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  if (symlink) s.type = FileType::symlink;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) s.type = FileType::directory;
  else if (::GetFileType(h) == FILE_TYPE_DISK) s.type = FileType::regular;
  else s.type = FileType::other;
  return s;
}

LinkStatus status_by_path(const std::filesystem::path& path, DWORD extra_flags) {
  HANDLE h = ::CreateFileW(system_form(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error(::GetLastError(), path);
  try {
    LinkStatus s = status_of_handle(h, path);
    ::CloseHandle(h);
    return s;
  } catch (...) {
    ::CloseHandle(h);
    throw;
  }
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
  if (!::CloseHandle(h)) throw os_error(::GetLastError(), path_);
}

std::size_t File::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    throw os_error(code, path_);
  }
  return got;
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  std::size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const std::size_t left = size - done;
    const DWORD want = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, want, &got, &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      throw os_error(code, path_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  std::size_t done = 0;
  const auto* in = static_cast<const char*>(data);
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const std::size_t left = size - done;
    const DWORD want = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
    DWORD put = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), in + done, want, &put, &at))
      throw os_error(::GetLastError(), path_);
    done += put;
  }
}

void File::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) throw os_error(::GetLastError(), path_);
}

LinkStatus file_status(const File& file) { return status_of_handle(handle_of(file), file.path()); }

File open_for_reading(const std::filesystem::path& path) {
  // Other programs may keep the file open for writing; the caller's size and
  // time test catches a change made meanwhile.
  HANDLE h = ::CreateFileW(system_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw os_error(::GetLastError(), path);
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
  const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path existing = full;
  std::vector<std::filesystem::path> rest;
  for (;;) {
    DWORD code = 0;
    if (const auto found = final_path(system_form(existing), code)) {
      std::filesystem::path out(*found);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out.lexically_normal();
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
    if (name != L"." && name != L"..")
      entries.push_back({win::narrow(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    if (!::FindNextFileW(find, &data)) {
      const DWORD code = ::GetLastError();
      ::FindClose(find);
      if (code != ERROR_NO_MORE_FILES) throw os_error(code, path);
      break;
    }
  }
  return entries;
}

}  // namespace kavrel::platform
