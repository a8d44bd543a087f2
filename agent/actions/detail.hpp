// The pieces behind the maintenance actions, for tests: the PowerShell text
// of every script an action sends, built from values that are already
// encoded, and each action with its program and limits as parameters.
#pragma once

#include <string>

#include "agent/powershell.hpp"
#include "agent/task_result.hpp"

namespace kavrel::agent::detail {

// A task parameter as it may enter a script: Base64 of its UTF-8 bytes, to be
// placed inside a single-quoted PowerShell string and decoded there.
std::string script_value(const std::string& text);

// 1 to 255 characters (code points, not bytes).
bool valid_software_name(const std::string& name);

// Silent uninstall of the program whose display name is the Base64 text.
std::string uninstall_script(const std::string& name_base64);
// The Windows Update scan, and the installation of what the scan finds.
std::string windows_update_scan_script();
std::string windows_update_install_script();
// Ends the agent's scheduled task and runs it again.
std::string restart_script();

TaskResult uninstall_windows_software(const std::string& software_name, const std::string& program,
                                      int timeout_seconds);
TaskResult run_windows_update_task(bool install, const std::string& program, int timeout_seconds);
TaskResult schedule_agent_restart(const std::string& program);

}  // namespace kavrel::agent::detail
