/*
 * Arguments come from the NUL-terminated entries of /proc/self/cmdline, and the raw line is
 * rebuilt by joining those same entries with spaces.
 */
#include "platform/command_line.hpp"

#include <fstream>
#include <iterator>

namespace kavrel::platform {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    // An empty argument is kept: the bytes "a\0\0" give "a" and "".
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
