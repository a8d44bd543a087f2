// Work that must outlive the agent's own scheduled task runs in a scheduled
// task of its own: Task Scheduler keeps every process of a task in one job,
// and ending the agent's task (as an installer, an uninstaller or a restart
// does) may end every process in that job, detached ones included. The agent
// defines such a task from a file and runs it at once, each step checked;
// the task's first action waits, so that the agent's report leaves before
// the work starts, and its last one deletes the task. Nothing of it waits in
// the agent's own task, where a restart of the agent would end it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/task_definition.hpp"

namespace kavrel::agent::detail {

// Named without a folder, as PowerShell is: the system's search for a
// program looks in the agent's own folder and in the system folder before
// the search path.
inline constexpr const char* SCHTASKS_PROGRAM = "schtasks.exe";
// The programs a task of its own runs, named by their place: a task's
// program is not looked for on the search path.
inline constexpr const char* SYSTEM_SCHTASKS = "%SystemRoot%\\System32\\schtasks.exe";
inline constexpr const char* SYSTEM_MSIEXEC = "%SystemRoot%\\System32\\msiexec.exe";
inline constexpr const char* SYSTEM_POWERSHELL = "%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The programs behind a one-shot task.
struct TaskPrograms {
  std::string launcher = SCHTASKS_PROGRAM;     // the agent defines and runs the task with it
  std::string schtasks = SYSTEM_SCHTASKS;      // the task deletes itself with it
  std::string powershell = SYSTEM_POWERSHELL;  // the task's pauses
};

// One program the task runs, waited for before the next one starts.
using TaskAction = platform::TaskExec;

// A pause of `seconds` in a task: PowerShell's Start-Sleep, hidden.
TaskAction pause_action(int seconds, const TaskPrograms& programs);

// The task's definition: as SYSTEM with the highest rights, no trigger, a
// second start ignored while one runs, ended after an hour; first a pause of
// `delay_seconds` (none when 0), then `actions` one after the other, then
// the task `name` deletes itself.
std::string one_shot_task_xml(const std::string& name, const std::string& description, int delay_seconds,
                              const std::vector<TaskAction>& actions, const TaskPrograms& programs);

// %PROGRAMDATA%\KavrelAgent\updates, or KavrelAgent\updates in the system's
// temporary folder when PROGRAMDATA is unset or empty: the agent's own
// folder for what it hands on to be run.
std::filesystem::path updates_directory();

// updates_directory(), made ours with the folder above it: what the task
// files there name is run with full rights.
std::filesystem::path prepare_updates_directory();

// Writes `xml` as the definition file `task_file` (UTF-16 with its byte
// order mark), whole under its name once written, through one handle from
// its exclusive creation on.
void write_task_definition(const std::filesystem::path& dir, const std::filesystem::path& task_file,
                           const std::string& xml);

// Writes the definition into `task_file`, then defines the task `name` from
// it (replacing one left behind) and runs it, each with the launcher, each
// step's exit status checked before the next. A step that fails removes
// what was made (the task, the file) and throws Failure(FailureKind::OSError)
// naming the step and its status.
void launch_one_shot_task(const std::filesystem::path& task_file, const std::string& name, const std::string& xml,
                          const TaskPrograms& programs);

}  // namespace kavrel::agent::detail
