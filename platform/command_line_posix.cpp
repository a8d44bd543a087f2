#include "platform/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavrel::platform {

std::vector<std::string> process_arguments() {
  // The kernel's copy of the arguments, each ended by a NUL (no larger than
  // the system's limit on a command line).
  std::string all;
  if (const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0)
        all.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
    ::close(fd);
  }
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

std::string raw_command_line() {
  std::string line;
  for (const auto& arg : process_arguments()) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

void set_binary_stdio() {}

}  // namespace kavrel::platform
