#include <windows.h>

#include "platform/failure.hpp"
#include "platform/instance_lock.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {

std::optional<File> try_lock_file(const std::filesystem::path& path) {
  const auto failure = [&](const std::string& why) {
    return Failure(FailureKind::OSError, why + ": '" + win::narrow(path.wstring()) + "'");
  };
  // No sharing at all: while this handle is open every other open of the
  // file fails, in any process (Wine keeps no byte-range locks, but it keeps
  // sharing modes). The handle is not inheritable.
  HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return std::nullopt;
    throw failure("[WinError " + std::to_string(code) + "] " + win::error_text(code));
  }
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) throw failure("[WinError " + std::to_string(::GetLastError()) + "]");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw failure("Lock file is a link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h) != FILE_TYPE_DISK)
    throw failure("Lock file is not a regular file");
  return file;
}

}  // namespace kavrel::platform
