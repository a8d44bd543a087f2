#include "platform/path_join.hpp"

#include <vector>

namespace kavrel::platform {
namespace {

bool separator(char c) { return c == '\\' || c == '/'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The next part of `path` from `at` (up to a separator or the end); `at`
// moves past the part and one separator.
std::string_view next_part(std::string_view path, size_t& at) {
  const size_t start = at;
  while (at < path.size() && !separator(path[at])) ++at;
  const std::string_view part = path.substr(start, at - start);
  if (at < path.size()) ++at;
  return part;
}

// How long the root of `path` is, and the root as written with "\".
size_t root_length(std::string_view path, std::string& root) {
  root.clear();
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // "\\?\" and "\\.\": the system's namespaces.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && separator(path[3])) {
      root = std::string("\\\\") + path[2] + "\\";
      size_t at = 4;
      const std::string_view first = next_part(path, at);
      if (path[2] == '?' && first.size() == 3 && (first[0] == 'U' || first[0] == 'u') &&
          (first[1] == 'N' || first[1] == 'n') && (first[2] == 'C' || first[2] == 'c')) {
        const std::string_view server = next_part(path, at);
        const std::string_view share = next_part(path, at);
        root += std::string(first) + "\\" + std::string(server) + "\\" + std::string(share) + "\\";
      } else {
        root += std::string(first) + "\\";
      }
      return at;
    }
    size_t at = 2;
    const std::string_view server = next_part(path, at);
    const std::string_view share = next_part(path, at);
    root = "\\\\" + std::string(server) + "\\";
    if (!share.empty()) root += std::string(share) + "\\";
    return at;
  }
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') {
    root = path.substr(0, 2);
    if (path.size() >= 3 && separator(path[2])) {
      root += "\\";
      return 3;
    }
    return 2;
  }
  if (!path.empty() && separator(path[0])) {
    root = "\\";
    return 1;
  }
  return 0;
}

std::string normalised(const std::string& root, std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < rest.size()) {
    const std::string_view part = next_part(rest, at);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string windows_path_root(std::string_view path) {
  std::string root;
  root_length(path, root);
  return root;
}

std::string normal_windows_path(std::string_view path) {
  std::string root;
  const size_t length = root_length(path, root);
  return normalised(root, path.substr(length));
}

std::string join_windows_path(std::string_view base, std::string_view relative) {
  std::string root;
  const size_t length = root_length(relative, root);
  const bool drive_relative = root.size() == 2 && root[1] == ':';
  if (!root.empty() && root != "\\" && !drive_relative) {
    // The system takes a path in its namespaces literally, "." and ".." too.
    if (root.size() >= 4 && (root[2] == '?' || root[2] == '.')) return std::string(relative);
    return normal_windows_path(relative);
  }
  const std::string folder = normal_windows_path(base);
  const std::string folder_root = windows_path_root(folder);
  if (root == "\\") return normalised(folder_root.empty() ? root : folder_root, relative.substr(length));
  if (drive_relative) {
    const bool same_drive =
        folder_root.size() >= 2 && folder_root[1] == ':' && (folder_root[0] | 0x20) == (root[0] | 0x20);
    if (!same_drive) return normalised(root + "\\", relative.substr(length));
    relative.remove_prefix(length);
  }
  if (folder.empty()) return normal_windows_path(relative);
  std::string joined = folder;
  if (!separator(joined.back())) joined += '\\';
  joined += relative;
  return normal_windows_path(joined);
}

}  // namespace kavrel::platform
