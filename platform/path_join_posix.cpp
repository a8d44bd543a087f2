#include "platform/path_join.hpp"

namespace kavrel::platform {

std::filesystem::path joined_path(const std::filesystem::path& base, const std::filesystem::path& relative) {
  return (base / relative).lexically_normal();
}

RootedPath split_root(const std::filesystem::path& path) { return {path.root_path(), path.relative_path()}; }

}  // namespace kavrel::platform
