// Silent removal of one installed program, named by its display name among
// Windows' uninstall entries, with the quiet command its entry offers or
// through Windows Installer.
#pragma once

#include <cstddef>
#include <string>

#include "agent/task_result.hpp"

namespace kavrel::agent {

inline constexpr int UNINSTALL_TIMEOUT_SECONDS = 300;
inline constexpr std::size_t SOFTWARE_NAME_MAX_CHARACTERS = 255;

// `software_name` arrives trimmed. 1 for a refusal or a script stop, 124 on
// a time-out, otherwise the uninstaller's exit status (0 also for 1641 and
// 3010) with its result line in stdout.
TaskResult uninstall_windows_software(const std::string& software_name);

}  // namespace kavrel::agent
