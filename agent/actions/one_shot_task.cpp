#include "agent/actions/one_shot_task.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "agent/config.hpp"
#include "agent/powershell.hpp"
#include "common/agent_folders.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/process.hpp"
#include "platform/task_definition.hpp"
#include "platform/text.hpp"

namespace kavrel::agent::detail {

namespace fs = std::filesystem;

TaskAction pause_action(int seconds, const TaskPrograms& programs) {
  const std::vector<std::string> pause =
      powershell_arguments("Start-Sleep -Seconds " + std::to_string(seconds), "Bypass", true, programs.powershell);
  return {pause.front(), platform::join_command_line({pause.begin() + 1, pause.end()}), ""};
}

std::string one_shot_task_xml(const std::string& name, const std::string& description, int delay_seconds,
                              const std::vector<TaskAction>& actions, const TaskPrograms& programs) {
  platform::TaskDefinition definition;
  definition.name = name;
  definition.description = description;
  definition.execution_time_limit = "PT1H";
  if (delay_seconds > 0) definition.actions.push_back(pause_action(delay_seconds, programs));
  definition.actions.insert(definition.actions.end(), actions.begin(), actions.end());
  definition.actions.push_back({programs.schtasks, "/Delete /TN " + name + " /F", ""});
  return platform::task_definition_xml(definition);
}

fs::path updates_directory() { return common::agent_folder(common::AgentFolder::updates); }

fs::path prepare_updates_directory() {
  const fs::path updates = updates_directory();
  protect_agent_subfolder(updates);
  return updates;
}

void write_task_definition(const fs::path& dir, const fs::path& task_file, const std::string& xml) {
  platform::write_file_replacing_at(platform::open_directory(dir), platform::from_path(task_file.filename()),
                                    text::utf16le_with_bom(xml));
}

namespace {

// A generous limit for one call of schtasks, which answers in moments.
constexpr std::chrono::seconds SCHTASKS_LIMIT{60};

// One step of the launch; a step that cannot start, runs past its limit or
// ends with a status other than 0 is a failure naming what it was doing.
void schtasks_step(const TaskPrograms& programs, std::vector<std::string> arguments, const std::string& doing,
                   const std::string& name) {
  arguments.insert(arguments.begin(), programs.launcher);
  const std::string what = "schtasks.exe could not " + doing + " the scheduled task " + name;
  std::uint32_t status = 0;
  try {
    status = platform::run_captured(arguments, SCHTASKS_LIMIT).exit_code;
  } catch (const Failure& failure) {
    throw Failure(FailureKind::OSError, what + ": " + failure.what());
  }
  if (status != 0) throw Failure(FailureKind::OSError, what + " (exit status " + std::to_string(status) + ")");
}

}  // namespace

void launch_one_shot_task(const fs::path& task_file, const std::string& name, const std::string& xml,
                          const TaskPrograms& programs) {
  write_task_definition(task_file.parent_path(), task_file, xml);
  try {
    // Run only what this definition made: with a failed definition an
    // older task of the same name could still stand there.
    schtasks_step(programs, {"/Create", "/TN", name, "/XML", platform::from_path(task_file), "/F"}, "create", name);
    try {
      schtasks_step(programs, {"/Run", "/TN", name}, "run", name);
    } catch (const Failure&) {
      // Defined but not started: nothing is left to start it later.
      try {
        platform::run_captured({programs.launcher, "/Delete", "/TN", name, "/F"}, SCHTASKS_LIMIT);
      } catch (const Failure&) {
      }
      throw;
    }
  } catch (const Failure&) {
    std::error_code ignored;
    fs::remove(task_file, ignored);
    throw;
  }
}

}  // namespace kavrel::agent::detail
