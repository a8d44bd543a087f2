/*
 * Answers the same questions through the Windows API, taking time conversion and UTF-16 to UTF-8
 * conversion from the win helpers. A name that cannot be read or converted exactly comes back
 * empty, and the CPU count is at least 1.
 */
#include "platform/system.hpp"

#include <windows.h>

#include "platform/os_win.hpp"

namespace kavrel::platform {

unsigned long current_process_id() { return ::GetCurrentProcessId(); }

bool is_windows() { return true; }

const char* line_ending() { return "\r\n"; }

LocalTime local_time(std::chrono::system_clock::time_point when) {
  const FILETIME utc = win::filetime_of(when);
  FILETIME local{};
  SYSTEMTIME st{};
  ::FileTimeToLocalFileTime(&utc, &local);
  ::FileTimeToSystemTime(&local, &st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

std::string host_name() {
  wchar_t buffer[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
  // A name that does not convert exactly is not this host's name.
  return win::narrow_exact(buffer, size).value_or(std::string());
}

std::string computer_name() {
  wchar_t buffer[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameNetBIOS, buffer, &size)) return {};
  return win::narrow_exact(buffer, size).value_or(std::string());
}

unsigned usable_cpu_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  // A process with threads in several processor groups gets a zero mask, so zero leads to the
  // system's count.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    unsigned n = 0;
    // Each round clears the lowest set bit, so the rounds count the bits: 1011 becomes 1010, 1000,
    // 0, giving 3.
    for (; process_mask; process_mask &= process_mask - 1) ++n;
    return n;
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

}  // namespace kavrel::platform
