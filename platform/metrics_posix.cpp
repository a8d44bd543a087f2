#include "platform/metrics.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/failure.hpp"
#include "platform/os_posix.hpp"

namespace kavrel::platform {

VolumeUsage volume_usage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    throw Failure(FailureKind::OSError, "Unable to measure the volume " + path + ": " + posix::os_error_text(errno));
  // f_blocks and f_bavail count in fragments; the block size stands in when the fragment size is
  // given as 0.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

namespace {

// A small /proc file read whole, with plain system calls.
std::string read_proc(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // Files in /proc report a size of 0, so the text is read until nothing more comes.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The number after "key" in /proc/meminfo, in bytes; false when absent.
bool meminfo_value(const std::string& text, const char* key, std::uint64_t& bytes) {
  const size_t at = text.find(key);
  // The key counts only at the start of a line. A line "MemTotal: 16384 kB" then gives 16384 *
  // 1024 = 16777216 bytes.
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return false;
  bytes = std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10) * 1024;
  return true;
}

}  // namespace

MemoryUsage memory_usage() {
  const std::string text = read_proc("/proc/meminfo");
  MemoryUsage usage;
  if (!meminfo_value(text, "MemTotal:", usage.total_bytes) ||
      !meminfo_value(text, "MemAvailable:", usage.available_bytes) || usage.total_bytes == 0)
    throw Failure(FailureKind::OSError, "Unable to measure physical memory from /proc/meminfo");
  return usage;
}

namespace {

struct CpuTimes {
  std::uint64_t busy = 0, total = 0;
};

CpuTimes read_cpu_times() {
  const std::string text = read_proc("/proc/stat");
  CpuTimes t;
  // The line "cpu " sums all processors, while "cpu0" and so on are single ones. Zeros are
  // returned when it is missing.
  if (!text.starts_with("cpu ")) return t;
  std::vector<std::uint64_t> fields;
  const char* p = text.c_str() + 4;
  while (*p != '\n' && *p != '\0') {
    char* end = nullptr;
    const std::uint64_t v = std::strtoull(p, &end, 10);
    // No digits were consumed, so going on would loop for ever.
    if (end == p) break;
    fields.push_back(v);
    p = end;
  }
  if (fields.size() < 4) return t;
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  for (size_t i = 0; i < fields.size() && i < 8; ++i) t.total += fields[i];
  // Waiting for I/O counts as idle. Fields 100 0 50 800 50 0 0 0 give a total of 1000, idle 850
  // and busy 150.
  const std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  t.busy = t.total - idle;
  return t;
}

}  // namespace

double cpu_percent(std::chrono::milliseconds sample) {
  const CpuTimes before = read_cpu_times();
  std::this_thread::sleep_for(sample);
  const CpuTimes after = read_cpu_times();
  // Covers a failed second reading and a sample too short for the counters to move, and prevents a
  // division by zero.
  if (after.total <= before.total) return 0.0;
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  const double pct = busy / total * 100.0;
  // The kernel's iowait counter can go down, which would push the share above 100.
  return pct < 0 ? 0.0 : (pct > 100 ? 100.0 : pct);
}

OsDescription os_description() {
  struct utsname u {};
  ::uname(&u);
  return {u.sysname, u.release, u.version};
}

std::string processor_description() {
  struct utsname u {};
  ::uname(&u);
  // This is the hardware name, such as x86_64, not the processor's model.
  return u.machine;
}

}  // namespace kavrel::platform
