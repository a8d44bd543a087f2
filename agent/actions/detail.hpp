// The pieces behind the maintenance actions, for tests: the PowerShell text
// of every script an action sends, built from values that are already
// encoded, and each action with its program and limits as parameters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/actions/one_shot_task.hpp"
#include "agent/powershell.hpp"
#include "agent/task_result.hpp"
#include "common/names.hpp"

namespace kavrel::agent::detail {

// A task parameter as it may enter a script: Base64 of its UTF-8 bytes, to be
// placed inside a single-quoted PowerShell string and decoded there.
std::string script_value(const std::string& text);
// The statement "$variable=...;" that decodes such a Base64 value back into
// the text inside the script.
std::string decoded_script_value(const std::string& variable, const std::string& base64);

// 1 to 255 characters (code points, not bytes).
bool valid_software_name(const std::string& name);

// The scheduled task that runs the agent.
inline constexpr const char* AGENT_TASK_NAME = common::AGENT_TASK_NAME;

// ---- Silent uninstall ----
// First a query finds the entry and reports it (uninstall_entry_script);
// the agent decides from it what may run (uninstall_plan); a second script
// runs exactly that and reports the result line (uninstall_run_script).

// The entry whose display name is the Base64 text, as one ASCII JSON
// object: "key" (the entry's key name), "user" (found in a user's hive,
// past the two machine locations), "sid" (that hive's name, else ""),
// "quiet" (QuietUninstallString as stored, references unexpanded),
// "expanded" (the same expanded once), "plain" (UninstallString as stored),
// "location" (InstallLocation). Stops with "Program not found in current
// registry inventory" when there is none.
std::string uninstall_entry_script(const std::string& name_base64);

struct UninstallEntry {
  std::string key;
  bool from_user = false;
  std::string sid;
  std::string quiet;
  std::string expanded;
  std::string plain;
  std::string location;
};
// The query's output read back; nothing when it is not such an object.
std::optional<UninstallEntry> parse_uninstall_entry(const std::string& output);

// A user's own entry of a well-formed Windows Installer product: removed by
// that user, never by the agent.
inline constexpr const char* USER_PRODUCT_REFUSAL =
    "The software is installed for one user only: it is removed by that user or by Windows Installer in that "
    "user's session";
// The run script's statement that names Windows Installer's program.
inline constexpr const char* SYSTEM_MSIEXEC_SCRIPT =
    "$program=[System.IO.Path]::Combine([Environment]::GetFolderPath('System'),'msiexec.exe');";

// What an entry may run, or why nothing runs.
struct UninstallPlan {
  std::string refusal;        // the stop message; "" when something runs
  std::string program;        // "msiexec.exe" or the absolute path of an .exe
  std::string arguments;      // the rest of its command line
  bool check_exists = false;  // the .exe must be an existing file
  std::string installed_for;  // a registry path that must exist first, or ""
  // Registry paths of which none may exist: Windows Installer's records of
  // the product installed for the whole computer.
  std::vector<std::string> computer_wide;
  bool removes_agent = false;  // it uninstalls this agent
};
// A machine entry: its quiet command alone when it has one (tested for
// unsafe characters as stored, then split once expanded), else the product
// code of its uninstall command. A user's own entry is written by that
// user and runs nothing: one that is not Windows Installer's own removal of
// the product code its key names is refused as such, one that is is refused
// as installed for one user only. `agent_folder` is the folder of the running
// agent: a plan that runs a program from there, or an entry installed
// there, removes the agent itself.
UninstallPlan uninstall_plan(const UninstallEntry& entry, const std::string& agent_folder);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in hexadecimal digits, nothing else.
bool is_product_code(const std::string& text);
// The product code as Windows Installer's registry keys name it (the
// digits of each part reversed as its bytes are stored), upper case.
std::string packed_product_code(const std::string& code);

// Runs the plan's program with its argument text (checks first as the plan
// says) and writes the result line; every value arrives as Base64.
std::string uninstall_run_script(const std::string& name_base64, const UninstallPlan& plan);

// The agent's own removal runs in a task of its own: its uninstaller ends
// the agent's task first.
inline constexpr const char* UNINSTALL_TASK_NAME = common::UNINSTALL_TASK_NAME;
inline constexpr const char* UNINSTALL_TASK_FILE = "uninstall-task.xml";
inline constexpr int UNINSTALL_DELAY_SECONDS = 8;
// It waits `delay_seconds` first.
std::string agent_uninstall_task_xml(const UninstallPlan& plan, int delay_seconds, const TaskPrograms& programs);

struct UninstallSetup {
  std::string powershell = POWERSHELL_PROGRAM;
  int timeout_seconds = 300;
  std::string agent_folder;  // "" for the running agent's own
  TaskPrograms tasks;
  int delay_seconds = UNINSTALL_DELAY_SECONDS;  // before the agent's own removal starts
};
// The Windows Update scan, and the installation of what the scan finds.
std::string windows_update_scan_script();
std::string windows_update_install_script();
// ---- Restart ----
// A task of its own ends the agent's scheduled task and runs it again.
inline constexpr const char* RESTART_TASK_NAME = common::RESTART_TASK_NAME;
inline constexpr const char* RESTART_TASK_FILE = "restart-task.xml";
inline constexpr int RESTART_DELAY_SECONDS = 5;
inline constexpr int RESTART_PAUSE_SECONDS = 2;
struct RestartSetup {
  TaskPrograms tasks;
};
// Waits, ends the agent's task, pauses, runs it again, deletes itself.
std::string restart_task_xml(const RestartSetup& setup);

TaskResult uninstall_windows_software(const std::string& software_name, const UninstallSetup& setup);
TaskResult uninstall_windows_software(const std::string& software_name, const std::string& program,
                                      int timeout_seconds);
TaskResult run_windows_update_task(bool install, const std::string& program, int timeout_seconds);
TaskResult schedule_agent_restart(const RestartSetup& setup);

}  // namespace kavrel::agent::detail
