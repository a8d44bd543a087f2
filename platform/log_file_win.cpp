#include <windows.h>
#include <winternl.h>

#include <algorithm>

#include "platform/failure.hpp"
#include "platform/log_file.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

Failure log_file_error(const std::filesystem::path& path, const std::string& why) {
  return Failure(FailureKind::OSError, why + ": '" + win::narrow(path.wstring()) + "'");
}

// Callers read GetLastError as the argument, before building the message can change it.
Failure win_error(DWORD code, const std::filesystem::path& path) {
  return log_file_error(path, "[WinError " + std::to_string(code) + "] " + win::error_text(code));
}

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

}  // namespace

namespace {

// The checks of every log that was opened (or made) as `file`.
File checked_log(File file) {
  const HANDLE h = handle_of(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) throw win_error(::GetLastError(), file.path());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw log_file_error(file.path(), "Log file is a link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h) != FILE_TYPE_DISK)
    throw log_file_error(file.path(), "Log file is not a regular file");
  if (info.nNumberOfLinks != 1) throw log_file_error(file.path(), "Log file has more than one name");
  return file;
}

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
// also when another process appends meanwhile. FILE_SHARE_DELETE lets the
// other process of ours rename the file while it is open here.
constexpr ACCESS_MASK LOG_ACCESS = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD LOG_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

File open_log_file(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
  HANDLE h = ::CreateFileW(path.wstring().c_str(), LOG_ACCESS, LOG_SHARING, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw win_error(::GetLastError(), path);
  return checked_log(File(reinterpret_cast<std::intptr_t>(h), path));
}

File open_log_file_at(const Directory& folder, const std::string& name) {
  std::wstring wide = win::widen(name);
  const std::filesystem::path path = folder.path() / wide;
  if (wide.empty() || wide == L"." || wide == L".." || wide.find_first_of(L"\\/:") != std::wstring::npos ||
      wide.find(L'\0') != std::wstring::npos || wide.size() * sizeof(wchar_t) > 0xFFFE)
    throw log_file_error(path, "Log file name is not one entry");
  // Named relative to the folder's handle: nothing above it is looked up
  // again, and a reparse point at the name is opened itself (then refused).
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, 0, handle_of(folder.handle()), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&h, LOG_ACCESS, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, LOG_SHARING, FILE_OPEN_IF,
                     FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) throw win_error(::RtlNtStatusToDosError(status), path);
  return checked_log(File(reinterpret_cast<std::intptr_t>(h), path));
}

std::uint64_t share_log_file(const File& file, std::uint32_t process_id) {
  const win::Handle process(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, process_id));
  if (!process.h) throw win_error(::GetLastError(), file.path());
  HANDLE theirs = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(file), process.h, &theirs, 0, FALSE, DUPLICATE_SAME_ACCESS))
    throw win_error(::GetLastError(), file.path());
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(theirs));
}

void append_to_log_file(File& file, std::string_view text) {
  while (!text.empty()) {
    // WriteFile counts in 32 bits, and a plain cast would turn a text of exactly 4 GiB into a
    // length of 0. With the cap, 2.5 GiB goes out as writes of 1, 1 and 0.5 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(handle_of(file), text.data(), want, &put, nullptr)) throw win_error(::GetLastError(), file.path());
    text.remove_prefix(put);
  }
}

std::size_t append_log_record(File& file, std::string_view text, const LogWriteLimit& limit) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t want = std::min<size_t>(text.size() - done, 1u << 30);
    if (limit) want = std::min(want, limit(want));
    DWORD put = 0;
    const bool ok =
        want > 0 && ::WriteFile(handle_of(file), text.data() + done, static_cast<DWORD>(want), &put, nullptr);
    if (!ok || put == 0) {
      if (done > 0) return done;
      throw win_error(ok || want == 0 ? ERROR_DISK_FULL : ::GetLastError(), file.path());
    }
    done += put;
  }
  return done;
}

void cut_log_file(File& file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &info, sizeof info))
    throw win_error(::GetLastError(), file.path());
}

bool log_file_deleted(const File& file) {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &info, sizeof info)) return true;
  return info.DeletePending != FALSE;
}

void move_log_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without the flag, an existing `to` would make the move fail.
  if (!::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
    throw win_error(::GetLastError(), from);
}

}  // namespace kavrel::platform
