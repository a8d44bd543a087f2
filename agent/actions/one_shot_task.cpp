#include "agent/actions/one_shot_task.hpp"

#include <system_error>

#include "agent/config.hpp"
#include "agent/powershell.hpp"
#include "platform/crypto.hpp"
#include "platform/agent_folders.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/protected_folder.hpp"
#include "platform/text.hpp"

namespace kavrel::agent::detail {

namespace fs = std::filesystem;

std::string one_shot_task_xml(const std::string& name, const std::string& description,
                              const std::vector<TaskAction>& actions, const std::string& schtasks) {
  using text::xml_escaped;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <RegistrationInfo>\r\n"
      "    <Author>Kavrel</Author>\r\n"
      "    <Description>" +
      xml_escaped(description) +
      "</Description>\r\n"
      "    <URI>\\" +
      xml_escaped(name) +
      "</URI>\r\n"
      "  </RegistrationInfo>\r\n"
      "  <Principals>\r\n"
      "    <Principal id=\"Author\">\r\n"
      "      <UserId>S-1-5-18</UserId>\r\n"
      "      <RunLevel>HighestAvailable</RunLevel>\r\n"
      "    </Principal>\r\n"
      "  </Principals>\r\n"
      "  <Settings>\r\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
      "    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
      "    <IdleSettings>\r\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\r\n"
      "      <RestartOnIdle>false</RestartOnIdle>\r\n"
      "    </IdleSettings>\r\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
      "    <Enabled>true</Enabled>\r\n"
      "    <Hidden>false</Hidden>\r\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
      "    <WakeToRun>false</WakeToRun>\r\n"
      "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\r\n"
      "    <Priority>7</Priority>\r\n"
      "  </Settings>\r\n"
      "  <Actions Context=\"Author\">\r\n";
  std::vector<TaskAction> all = actions;
  all.push_back({schtasks, "/Delete /TN " + name + " /F", ""});
  for (const TaskAction& action : all) {
    xml += "    <Exec>\r\n      <Command>" + xml_escaped(action.command) + "</Command>\r\n";
    if (!action.arguments.empty()) xml += "      <Arguments>" + xml_escaped(action.arguments) + "</Arguments>\r\n";
    if (!action.working_folder.empty())
      xml += "      <WorkingDirectory>" + xml_escaped(action.working_folder) + "</WorkingDirectory>\r\n";
    xml += "    </Exec>\r\n";
  }
  xml +=
      "  </Actions>\r\n"
      "</Task>\r\n";
  return xml;
}

std::string one_shot_launch_script(const std::string& name, const std::string& task_file_quoted, int delay_seconds) {
  return "Start-Sleep -Seconds " + std::to_string(delay_seconds) + "; schtasks.exe /Create /TN " + name + " /XML '" +
         task_file_quoted + "' /F | Out-Null; schtasks.exe /Run /TN " + name + " | Out-Null";
}

fs::path updates_directory() { return platform::agent_folder(platform::AgentFolder::updates); }

// The updates folder and the one above it, each made ours: on Windows a
// folder made under %PROGRAMDATA% would otherwise let every user add and
// change files in it, while what lands there is run with full rights.
fs::path prepare_updates_directory() {
  const fs::path updates = updates_directory();
  const fs::path agent_folder = updates.parent_path();
  std::error_code ec;
  fs::create_directories(agent_folder.parent_path(), ec);
  if (ec)
    throw Failure(FailureKind::OSError,
                  "Unable to create " + platform::from_path(agent_folder.parent_path()) + ": " + ec.message());
  // The set-up keeps files there that the signed-in user's tray reads.
  platform::ensure_protected_folder(agent_folder, AGENT_FOLDER_READERS);
  platform::ensure_protected_folder(updates, platform::FolderReaders::owners_only);
  return updates;
}

void write_task_definition(const fs::path& dir, const fs::path& task_file, const std::string& xml) {
  const fs::path part = dir / ("task-" + platform::to_hex(platform::secure_random_bytes(16)) + ".partial");
  platform::File file = platform::create_exclusive(part);
  try {
    const std::string bytes = text::utf16le_with_bom(xml);
    file.write_at(0, bytes.data(), bytes.size());
    file.close();
    platform::rename_replacing(part, task_file);
  } catch (...) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw;
  }
}

void launch_one_shot_task(const fs::path& task_file, const std::string& name, const std::string& xml, int delay_seconds,
                          const std::string& powershell) {
  write_task_definition(task_file.parent_path(), task_file, xml);
  try {
    launch_powershell_detached(
        one_shot_launch_script(name, single_quoted_content(platform::from_path(task_file)), delay_seconds), powershell);
  } catch (const Failure&) {
    std::error_code ignored;
    fs::remove(task_file, ignored);
    throw;
  }
}

}  // namespace kavrel::agent::detail
