// What tests read of protected folders: the rules as the system reads them
// back, and the rules that stand on a folder now.
#pragma once

#include <filesystem>
#include <string>

#include "platform/protected_folder.hpp"

namespace kavrel::platform {

// The rules as the system reads them back from the security descriptor that
// ensure_protected_folder builds (the same notation), for tests on systems
// that keep no access lists on their files.
std::string built_folder_rules(FolderReaders readers);

// The access rules that stand on a folder now, in the same notation (Windows:
// owner and access list as SDDL; elsewhere the octal mode). For tests and
// diagnostics.
std::string folder_access_rules(const std::filesystem::path& path);

}  // namespace kavrel::platform
