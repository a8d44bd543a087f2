// What the system-specific halves of file_status share.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/file_status.hpp"

namespace kavrel::platform::detail {

// The fault that the tests set for this operation; none when none is set.
FileFault file_fault(FileOperation operation, const std::filesystem::path& path, std::uint64_t offset);

// "'C:\x' is in use by another program": a file that another program holds
// locked or opened without sharing.
Failure in_use(const std::filesystem::path& path);

// Removes one entry of an open folder as it is: a file, a link or reparse
// point itself (never what it leads to), or an empty folder.
void remove_entry_at(const Directory& parent, const DirectoryEntry& entry);

}  // namespace kavrel::platform::detail
