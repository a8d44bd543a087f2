// Where the agent keeps its files on a computer: the one table of its
// folders below the computer's program data, used by the agent, the tray
// and the set-up alike.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::platform {

enum class AgentFolder {
  data,             // KavrelAgent itself
  public_identity,  // KavrelAgent\public: the identity files every user may read
  updates,          // KavrelAgent\updates: downloaded installers
  backup_jobs,      // KavrelAgent\backup-jobs: one folder per backup child
  logs,             // KavrelAgent\logs
};

// The computer's folder for program data: `programdata` (the PROGRAMDATA
// variable) when it is set and not empty, otherwise the system's own: on
// Windows its known folder (C:\ProgramData unless it was moved), elsewhere
// the temporary folder.
std::filesystem::path program_data_directory(const std::optional<std::string>& programdata);

// `which` below `program_data`, or below program_data_directory() of the
// process's own PROGRAMDATA.
std::filesystem::path agent_folder(AgentFolder which, const std::filesystem::path& program_data);
std::filesystem::path agent_folder(AgentFolder which);

}  // namespace kavrel::platform
