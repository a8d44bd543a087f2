#include <windows.h>

#include <algorithm>

#include "platform/failure.hpp"
#include "platform/log_file.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

Failure log_file_error(const std::filesystem::path& path, const std::string& why) {
  return Failure(FailureKind::OSError, why + ": '" + win::narrow(path.wstring()) + "'");
}

Failure win_error(DWORD code, const std::filesystem::path& path) {
  return log_file_error(path, "[WinError " + std::to_string(code) + "] " + win::error_text(code));
}

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

}  // namespace

File open_log_file(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
  // also when another process appends meanwhile. FILE_SHARE_DELETE lets the
  // other process of ours rename the file while it is open here.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
  HANDLE h = ::CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw win_error(::GetLastError(), path);
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) throw win_error(::GetLastError(), path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw log_file_error(path, "Log file is a link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h) != FILE_TYPE_DISK)
    throw log_file_error(path, "Log file is not a regular file");
  if (info.nNumberOfLinks != 1) throw log_file_error(path, "Log file has more than one name");
  return file;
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
  if (!::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
    throw win_error(::GetLastError(), from);
}

}  // namespace kavrel::platform
