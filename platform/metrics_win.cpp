#include "platform/metrics.hpp"

#include <windows.h>

#include <thread>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {

VolumeUsage volume_usage(const std::string& path) {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(win::widen(path).c_str(), &available, &total, &free))
    throw Failure(FailureKind::OSError,
                  "Unable to measure the volume " + path + ": " + win::os_error_text(::GetLastError()));
  // `free` is the free space of the whole volume; `available`, which a disk quota can lower for
  // the caller, is not reported.
  return {total.QuadPart, free.QuadPart};
}

MemoryUsage memory_usage() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status))
    throw Failure(FailureKind::OSError, "Unable to measure physical memory: " + win::os_error_text(::GetLastError()));
  return {status.ullTotalPhys, status.ullAvailPhys};
}

double cpu_percent(std::chrono::milliseconds sample) {
  FILETIME idle0{}, kernel0{}, user0{}, idle1{}, kernel1{}, user1{};
  // The times are running totals, so only the difference between two readings tells the load
  // during `sample`.
  const bool ok0 = ::GetSystemTimes(&idle0, &kernel0, &user0);
  std::this_thread::sleep_for(sample);
  const bool ok1 = ::GetSystemTimes(&idle1, &kernel1, &user1);
  if (!ok0 || !ok1) return 0.0;
  // Kernel time includes the idle time.
  const double idle = static_cast<double>(win::filetime_ticks(idle1) - win::filetime_ticks(idle0));
  const double total = static_cast<double>((win::filetime_ticks(kernel1) - win::filetime_ticks(kernel0)) +
                                           (win::filetime_ticks(user1) - win::filetime_ticks(user0)));
  if (total <= 0) return 0.0;
  // With idle 600, kernel 700 and user 300, the total is 1000 and the result 40 per cent.
  const double pct = (total - idle) / total * 100.0;
  return pct < 0 ? 0.0 : (pct > 100 ? 100.0 : pct);
}

OsDescription os_description() {
  // RtlGetVersion tells the real version; GetVersionEx lies to programs
  // without a compatibility manifest.
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  // ntdll is loaded in every process, and GetModuleHandleW adds no reference, so there is nothing
  // to release.
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn) fn(&info);
  }
  const std::string major = std::to_string(info.dwMajorVersion);
  // Windows 11 also has major version 10; the build number tells the two apart. Without an answer
  // from RtlGetVersion the version reads "0.0.0".
  return {"Windows", major,
          major + "." + std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber)};
}

std::string processor_description() { return get_env("PROCESSOR_IDENTIFIER").value_or(""); }

}  // namespace kavrel::platform
