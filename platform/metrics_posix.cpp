#include "platform/metrics.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/failure.hpp"

namespace kavrel::platform {

VolumeUsage volume_usage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    throw Failure("OSError", "Unable to measure the volume " + path + ": " + std::strerror(errno));
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

MemoryUsage memory_usage() {
  std::ifstream in("/proc/meminfo");
  if (!in) throw Failure("OSError", "Unable to read /proc/meminfo");
  MemoryUsage usage;
  bool have_total = false, have_available = false;
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") usage.total_bytes = kib * 1024, have_total = true;
    if (key == "MemAvailable:") usage.available_bytes = kib * 1024, have_available = true;
  }
  if (!have_total || !have_available || usage.total_bytes == 0)
    throw Failure("OSError", "Unable to measure physical memory from /proc/meminfo");
  return usage;
}

namespace {

struct CpuTimes {
  std::uint64_t busy = 0, total = 0;
};

CpuTimes read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;
  std::vector<std::uint64_t> fields;
  std::uint64_t v;
  std::string line;
  std::getline(in, line);
  std::istringstream values(line);
  while (values >> v) fields.push_back(v);
  CpuTimes t;
  if (label != "cpu" || fields.size() < 4) return t;
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  for (size_t i = 0; i < fields.size() && i < 8; ++i) t.total += fields[i];
  const std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  t.busy = t.total - idle;
  return t;
}

}  // namespace

double cpu_percent(std::chrono::milliseconds sample) {
  const CpuTimes before = read_cpu_times();
  std::this_thread::sleep_for(sample);
  const CpuTimes after = read_cpu_times();
  if (after.total <= before.total) return 0.0;
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  const double pct = busy / total * 100.0;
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
  return u.machine;
}

}  // namespace kavrel::platform
