/*
 * Converts through char8_t strings, which std::filesystem takes and gives as UTF-8 whatever the
 * locale or code page.
 */
#include "platform/env.hpp"

namespace kavrel::platform {

std::filesystem::path to_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kavrel::platform
