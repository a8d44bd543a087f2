// Joining and normalising paths without ever leaving their root. The
// runtime's lexically_normal() does not know every Windows root: it drops
// the share of "\\server\share\x" or the drive of "\\?\X:\x" when it meets
// "..", or joins them wrongly, so that a path relative to a share can end up
// on the current drive's root, where any user may create folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::platform {

// The root of a Windows path, as written (separators given as "\"): "X:\",
// "X:" (drive-relative), "\" (the current drive's root), "\\server\share\",
// "\\?\X:\", "\\?\UNC\server\share\", "\\?\NAME\" (a volume or another
// name of the system's namespace), "\\.\NAME\" (a device); "" for a
// relative path. "/" counts as "\" everywhere.
std::string windows_path_root(std::string_view path);

// `path` normalised: its root as windows_path_root gives it, then its parts
// joined by "\" without empty and "." parts; ".." takes away the part
// before it and never the root (above the root it is dropped). No final
// "\" unless the path is a root alone.
std::string normal_windows_path(std::string_view path);

// `relative` taken from the folder `base` and normalised: an absolute
// `relative` stands on its own (normalised, but one in the system's
// namespaces, "\\?\..." or "\\.\...", as written: the system reads those
// literally); one
// that begins with "\" goes to the root of `base`; "X:name" to `base` when
// `base` is on drive X, else to the root of X; anything else is appended to
// `base`.
std::string join_windows_path(std::string_view base, std::string_view relative);

// The root of an absolute path by the system's rule for paths of this
// computer (windows_path_root on Windows, root_path() elsewhere), and what
// follows it; an empty root for a relative path.
struct RootedPath {
  std::filesystem::path root;
  std::filesystem::path rest;
};
RootedPath split_root(const std::filesystem::path& path);

// The system's rule for paths of this computer: join_windows_path on
// Windows, std::filesystem's own joining and lexically_normal() elsewhere.
std::filesystem::path joined_path(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace kavrel::platform
