// System metrics for the telemetry report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kavrel::platform {

struct VolumeUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};
// Total and free space of the volume that holds `path` ("/" or "C:\").
// Throws Failure(FailureKind::OSError) when the volume cannot be measured.
VolumeUsage volume_usage(const std::string& path);

struct MemoryUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// Throws Failure(FailureKind::OSError) when memory cannot be measured.
MemoryUsage memory_usage();

// System-wide processor utilisation in per cent (0 to 100, all processors
// together) over `sample`, blocking the calling thread for that time.
double cpu_percent(std::chrono::milliseconds sample);

struct OsDescription {
  std::string system;   // "Windows", "Linux", ...
  std::string release;  // Windows: major version; elsewhere the kernel release
  std::string version;  // Windows: major.minor.build; elsewhere the kernel's build text
};
OsDescription os_description();

// The processor description the system gives (may be empty).
std::string processor_description();

}  // namespace kavrel::platform
