#include "common/agent_folders.hpp"

#include "platform/env.hpp"

namespace kavrel::common {

std::filesystem::path program_data_directory(const std::optional<std::string>& programdata) {
  if (programdata && !programdata->empty()) return platform::to_path(*programdata);
  return platform::known_program_data_directory();
}

std::filesystem::path agent_folder(AgentFolder which, const std::filesystem::path& program_data) {
  const std::filesystem::path data = program_data / DATA_FOLDER_NAME;
  switch (which) {
    case AgentFolder::data:
      return data;
    case AgentFolder::public_identity:
      return data / KAVREL_PUBLIC_FOLDER_NAME;
    case AgentFolder::updates:
      return data / KAVREL_UPDATES_FOLDER_NAME;
    case AgentFolder::backup_jobs:
      return data / KAVREL_BACKUP_JOBS_FOLDER_NAME;
    case AgentFolder::logs:
      return data / KAVREL_LOGS_FOLDER_NAME;
  }
  return data;
}

std::filesystem::path agent_folder(AgentFolder which) {
  return agent_folder(which, program_data_directory(platform::get_env("PROGRAMDATA")));
}

}  // namespace kavrel::common
