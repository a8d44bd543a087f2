// One process at a time: an exclusive lock on a file of the agent's own
// folder, held for as long as the process keeps it and let go by the system
// however the process ends.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_status.hpp"

namespace kavrel::platform {

// Takes the lock of `path`, creating the file when missing (readable by its
// owner only where the system has modes). Returns the open file that holds
// it, or nothing when another process holds it. Throws Failure(OSError) when
// the file cannot be used: a link or reparse point, anything but a regular
// file, a folder that is missing. The handle is never inherited by a child.
std::optional<File> try_lock_file(const std::filesystem::path& path);

}  // namespace kavrel::platform
