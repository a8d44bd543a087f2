/*
 * Answers questions about the process and its host through POSIX and Linux calls, keeping no state
 * between calls. Where the system gives no answer, the host name is empty and the CPU count falls
 * back to at least 1.
 */
#include "platform/system.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace kavrel::platform {

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

bool is_windows() { return false; }

const char* line_ending() { return "\n"; }

LocalTime local_time(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Floor keeps the milliseconds within 0 to 999 before 1970 too: -1.25 s becomes -2 s and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const time_t t = static_cast<time_t>(seconds.count());
  struct tm parts {};
  ::localtime_r(&t, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,           parts.tm_hour,
          parts.tm_min,         parts.tm_sec,     static_cast<int>(millis)};
}

std::string host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

std::string computer_name() {
  const std::string host = host_name();
  // Without a dot, find gives npos and the whole name stays.
  return host.substr(0, host.find('.'));
}

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace kavrel::platform
