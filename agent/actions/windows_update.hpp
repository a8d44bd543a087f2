// The Windows Update tasks: a scan for pending software updates, and the
// download and installation of those that need no user interaction.
#pragma once

#include "agent/task_result.hpp"

namespace kavrel::agent {

inline constexpr int WINDOWS_UPDATE_SCAN_TIMEOUT_SECONDS = 300;
inline constexpr int WINDOWS_UPDATE_INSTALL_TIMEOUT_SECONDS = 3600;

// The script's JSON line in stdout, passed through unparsed; 20 when an
// installation's overall result is neither succeeded nor succeeded with
// errors; 124 on a time-out.
TaskResult run_windows_update_task(bool install);

}  // namespace kavrel::agent
