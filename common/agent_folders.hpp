// Where the agent keeps its files on a computer: the one table of its
// folders below the computer's program data, used by the agent, the tray,
// the set-up helper and the package's custom actions alike.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/protected_folder.hpp"
#include "shared_values.h"

namespace kavrel::common {

// The agent's folder below the program data folder.
inline constexpr const char* DATA_FOLDER_NAME = KAVREL_DATA_FOLDER_NAME;

enum class AgentFolder {
  data,             // KavrelAgent itself
  public_identity,  // KavrelAgent\public: the identity files every user may read
  updates,          // KavrelAgent\updates: downloaded installers
  backup_jobs,      // KavrelAgent\backup-jobs: one folder per backup child
  logs,             // KavrelAgent\logs
};

// What a removal of the product takes from the agent's folder: the
// identity, the downloaded installers and the backup jobs (the logs and the
// task journal stay).
inline constexpr const char* REMOVED_DATA_FOLDERS[] = {KAVREL_REMOVED_DATA_FOLDERS};

// Who may read the agent's own folder, which the agent, its self-update,
// the set-up helper and the package each protect: every user may read and
// list it, to reach the public identity files below it; the folders below
// it are protected on their own.
inline constexpr platform::FolderReaders AGENT_FOLDER_READERS = platform::FolderReaders::users_too;

// The computer's folder for program data: `programdata` (the PROGRAMDATA
// variable) when it is set and not empty, otherwise the system's own: on
// Windows its known folder (C:\ProgramData unless it was moved), elsewhere
// the temporary folder.
std::filesystem::path program_data_directory(const std::optional<std::string>& programdata);

// `which` below `program_data`, or below program_data_directory() of the
// process's own PROGRAMDATA.
std::filesystem::path agent_folder(AgentFolder which, const std::filesystem::path& program_data);
std::filesystem::path agent_folder(AgentFolder which);

}  // namespace kavrel::common
