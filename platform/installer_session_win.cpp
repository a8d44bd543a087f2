#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <thread>

#include "platform/failure.hpp"
#include "platform/installer_session.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

void send(InstallerSession session, INSTALLMESSAGE kind, const std::string& text) {
  const MSIHANDLE record = MsiCreateRecord(0);
  if (record == 0) return;
  // Field 0 is a template: brackets and braces in the text stay literal.
  std::wstring escaped;
  for (wchar_t c : win::widen(text)) {
    if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
      escaped += L"[\\";
      escaped += c;
      escaped += L"]";
    } else {
      escaped += c;
    }
  }
  MsiRecordSetStringW(record, 0, escaped.c_str());
  MsiProcessMessage(session, kind, record);
  MsiCloseHandle(record);
}

}  // namespace

std::string installer_property(InstallerSession session, const std::string& name, std::size_t max_chars) {
  const std::wstring wide_name = win::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(value.size());
    const UINT status = MsiGetPropertyW(session, wide_name.c_str(), value.data(), &size);
    // A value is kept and used (a path, an enrolment value): never a lossy form.
    if (status == ERROR_SUCCESS) return win::narrow_kept(value.substr(0, size), "The property " + name);
    if (status != ERROR_MORE_DATA)
      throw Failure(FailureKind::OSError, "Cannot read the property " + name + ": " + win::os_error_text(status));
    if (size > max_chars) throw Failure(FailureKind::ValueError, "The property " + name + " is too long");
    value.assign(static_cast<size_t>(size) + 1, L'\0');
  }
}

void set_installer_property(InstallerSession session, const std::string& name, const std::string& value) {
  const UINT status = MsiSetPropertyW(session, win::widen(name).c_str(), win::widen(value).c_str());
  if (status != ERROR_SUCCESS)
    throw Failure(FailureKind::OSError, "Cannot set the property " + name + ": " + win::os_error_text(status));
}

void installer_log(InstallerSession session, const std::string& line) { send(session, INSTALLMESSAGE_INFO, line); }

void installer_error(InstallerSession session, const std::string& message) {
  send(session, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), message);
}

SetupLock::SetupLock(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      handle_ = handle;
      return;
    }
    const DWORD error = ::GetLastError();
    // Sharing violation: another set-up holds it; access denied: its file
    // is being deleted.
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
      throw Failure(FailureKind::OSError, "Cannot take the set-up's lock: " + win::os_error_text(error, path));
    if (std::chrono::steady_clock::now() >= until)
      throw Failure(FailureKind::OSError,
                    "Another Kavrel Agent setup is still running after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(patience).count()) +
                        " minutes");
    waited_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

SetupLock::~SetupLock() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace kavrel::platform
