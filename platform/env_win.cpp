#include "platform/env.hpp"

#include <windows.h>
// After windows.h: the shell's known folders.
#include <shlobj.h>

#include "platform/win_support.hpp"

namespace kavrel::platform {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::narrow_kept(value, "Environment variable " + name);
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str());
}
// A null value deletes the variable.
void unset_env(const std::string& name) { ::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr); }

std::filesystem::path executable_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A failed query returns 0, which leaves an empty path.
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, n));
}

std::filesystem::path known_program_data_directory() {
  PWSTR folder = nullptr;
  std::filesystem::path path(L"C:\\ProgramData");
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder &&
      *folder != L'\0')
    path = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return path;
}

std::filesystem::path home_directory() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return to_path(*profile);
  return {};
}

}  // namespace kavrel::platform
