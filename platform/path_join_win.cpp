#include "platform/env.hpp"
#include "platform/path_join.hpp"

namespace kavrel::platform {

std::filesystem::path joined_path(const std::filesystem::path& base, const std::filesystem::path& relative) {
  return to_path(join_windows_path(from_path(base), from_path(relative)));
}

}  // namespace kavrel::platform
