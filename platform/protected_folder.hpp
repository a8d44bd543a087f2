// Folders of the agent's own that nobody but the agent's account and the
// administrators may change. The agent runs with full rights, and ordinary
// users may create folders and files in the places where its folders live
// (%PROGRAMDATA% on Windows, the temporary folder elsewhere): a folder that
// another user created or can write into could let that user swap a file the
// agent reads, runs or appends to.
#pragma once

#include <filesystem>
#include <string>

namespace kavrel::platform {

enum class FolderReaders {
  owners_only,  // the agent's account and the administrators
  users_too,    // and every user may read and list (nobody else may change)
};

// Creates the folder `path` (its parent must exist) with a protected access
// list, or takes the folder that stands there and replaces its access list
// and owner, so that what was inherited or set by someone else is gone.
// Windows: SYSTEM and Administrators full control, nothing inherited, owner
// Administrators; with `users_too` also read and list for Users. A folder
// there whose owner is not the system (see trusted_folder_owner) is renamed
// to "<name>.untrusted-<8 hex digits>" and a new one is made. Elsewhere:
// mode 0700 (0755 with `users_too`), and a folder owned by another user is
// refused. A link or any other thing than a folder at `path` is refused.
// Throws Failure(OSError) with the path when the folder cannot be made ours.
void ensure_protected_folder(const std::filesystem::path& path, FolderReaders readers = FolderReaders::owners_only);

// The access rules of a file or folder that the agent makes on a file share
// for itself (a backup's working file, a device's own folders there): full
// control for SYSTEM, the Administrators and the entry's owner, the account
// that made it (on a share, this computer's own account), and nothing
// inherited from the folder it is made in, so that whoever made or owns that
// folder gets no access through it. Windows: SDDL, without an owner (the
// share gives the maker); elsewhere the octal mode.
std::string share_entry_rules(bool folder);

// The access rules that ensure_protected_folder sets, in the system's own
// notation (Windows: the SDDL text of the security descriptor; elsewhere the
// octal mode).
std::string protected_folder_rules(FolderReaders readers);

}  // namespace kavrel::platform
