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
// The same for share_entry_rules.
std::string built_share_entry_rules(bool folder);

// The access rules that stand on a folder now, in the same notation (Windows:
// owner and access list as SDDL; elsewhere the octal mode). For tests and
// diagnostics.
std::string folder_access_rules(const std::filesystem::path& path);

// Whether a folder found in our place was made by the system rather than
// by another user: its owner (SID text) is the local system account, the
// Administrators group, the TrustedInstaller service, or `own_sid`, the
// account this process runs as. No ordinary user can make any of them the
// owner, while an owner may keep a handle that lets them change the access
// list again after it was taken over.
bool trusted_folder_owner(const std::string& owner_sid, const std::string& own_sid);

}  // namespace kavrel::platform
