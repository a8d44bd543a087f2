// The guards between the names and paths of a backup request and the file
// system: a single folder-level name, an SMB share root, and a path that must
// be neither a link nor any other reparse point nor a hard-linked file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_status.hpp"

namespace kavrel::agent {

// The value unchanged when it can be exactly one folder level on Windows;
// otherwise fails with "Invalid path component" or "Reserved Windows name".
std::string checked_component(const std::string& value);

// The share root: the value trimmed and without trailing backslashes, when it
// names a share on a host; otherwise fails with "An authorized SMB share is
// required" or "Invalid SMB share path".
std::string checked_unc(const std::string& value);

// The refusal of a link or any other reparse point.
inline constexpr const char* LINK_MESSAGE = "Reparse points and symbolic links are not allowed";

// The refusal message for a link status, or nothing when it is acceptable.
std::optional<std::string> link_refusal(const platform::LinkStatus& status);

// The link status of the path itself, unless it is a link, a reparse point or
// a regular file with more than one hard link. The status query's own
// operating-system failure passes through unchanged.
platform::LinkStatus reject_links(const std::filesystem::path& path);
// The same test for one entry of an open folder, looked at relative to the
// folder's handle; the reparse mark of the folder's listing counts as well.
platform::LinkStatus reject_links_at(const platform::Directory& parent, const platform::DirectoryEntry& entry);

}  // namespace kavrel::agent
