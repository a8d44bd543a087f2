#include "platform/env.hpp"

#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdio.h>

#include "platform/win_support.hpp"

namespace kavrel::platform {

bool is_windows() { return true; }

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
  return win::narrow(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str());
}
void unset_env(const std::string& name) { ::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr); }

const char* line_ending() { return "\r\n"; }

std::filesystem::path executable_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, n));
}

std::filesystem::path home_directory() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return to_path(*profile);
  return {};
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
  const FILETIME utc = win::filetime_of(when);
  FILETIME local{};
  SYSTEMTIME st{};
  ::FileTimeToLocalFileTime(&utc, &local);
  ::FileTimeToSystemTime(&local, &st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so that
  // older systems simply keep unnamed threads.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (fn) fn(::GetCurrentThread(), win::widen(name).c_str());
  }
}

std::vector<std::string> process_arguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; list && i < count; ++i) args.push_back(win::narrow(list[i], wcslen(list[i])));
  if (list) ::LocalFree(list);
  return args;
}

std::string raw_command_line() {
  const wchar_t* line = ::GetCommandLineW();
  return win::narrow(line, wcslen(line));
}

std::string host_name() {
  wchar_t buffer[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
  return win::narrow(buffer, size);
}

unsigned usable_cpu_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    unsigned n = 0;
    for (; process_mask; process_mask &= process_mask - 1) ++n;
    return n;
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

void set_binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kavrel::platform
