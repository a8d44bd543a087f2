#include "platform/os_posix.hpp"

#include <cstring>

namespace kavrel::platform::posix {

std::string os_error_text(int code, const std::filesystem::path& path) {
  std::string text = "[Errno " + std::to_string(code) + "] " + std::strerror(code);
  if (!path.empty()) text += ": '" + path.string() + "'";
  return text;
}

}  // namespace kavrel::platform::posix
