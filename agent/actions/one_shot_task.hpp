// Work that must outlive the agent's own scheduled task runs in a scheduled
// task of its own: Task Scheduler keeps every process of a task in one job,
// and ending the agent's task (as an installer, an uninstaller or a restart
// does) may end every process in that job, detached ones included. Such a
// task is defined from a file, run once by a short detached launch script
// while the agent still runs, and deletes itself as its last action.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/task_definition.hpp"

namespace kavrel::agent::detail {

// One program the task runs, waited for before the next one starts.
using TaskAction = platform::TaskExec;

// The task's definition: as SYSTEM with the highest rights, no trigger, a
// second start ignored while one runs, ended after an hour; `actions` one
// after the other, then `schtasks` deletes the task `name`.
std::string one_shot_task_xml(const std::string& name, const std::string& description,
                              const std::vector<TaskAction>& actions, const std::string& schtasks);

// Waits `delay_seconds` (so that the task's report reaches the portal
// first), then defines the task `name` from `task_file_quoted` (the file's
// path as single_quoted_content()) and runs it. Defining it again (/F)
// replaces one left behind.
std::string one_shot_launch_script(const std::string& name, const std::string& task_file_quoted, int delay_seconds);

// %PROGRAMDATA%\KavrelAgent\updates, or KavrelAgent\updates in the system's
// temporary folder when PROGRAMDATA is unset or empty: the agent's own
// folder for what it hands on to be run.
std::filesystem::path updates_directory();

// updates_directory(), with the
// folder above it, both made ours: what the task files there name is run
// with full rights.
std::filesystem::path prepare_updates_directory();

// Writes `xml` as the definition file `task_file` (UTF-16 with its byte
// order mark), whole under its name once written, through one handle from
// its exclusive creation on.
void write_task_definition(const std::filesystem::path& dir, const std::filesystem::path& task_file,
                           const std::string& xml);

// Writes the definition into `task_file` and starts the launch script
// detached. A launch that fails removes the file again and throws
// Failure(FailureKind::OSError).
void launch_one_shot_task(const std::filesystem::path& task_file, const std::string& name, const std::string& xml,
                          int delay_seconds, const std::string& powershell);

}  // namespace kavrel::agent::detail
