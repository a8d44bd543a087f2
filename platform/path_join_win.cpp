#include "platform/env.hpp"
#include "platform/path_join.hpp"

namespace kavrel::platform {

std::filesystem::path joined_path(const std::filesystem::path& base, const std::filesystem::path& relative) {
  return to_path(join_windows_path(from_path(base), from_path(relative)));
}

RootedPath split_root(const std::filesystem::path& path) {
  const std::string text = from_path(path);
  const std::string root = windows_path_root(text);
  return {to_path(root), to_path(text.substr(root.size()))};
}

}  // namespace kavrel::platform
