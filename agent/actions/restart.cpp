#include "agent/actions/restart.hpp"

#include "agent/actions/detail.hpp"
#include "agent/powershell.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent {

namespace detail {

// The waits let the task's report reach the portal before the agent is
// ended, and the scheduler settle before the task is run again. Output of
// the tool is dropped: nobody is left to read it.
std::string restart_script() {
  return "Start-Sleep -Seconds 5;"
         "schtasks.exe /End /TN KavrelAgent | Out-Null;"
         "Start-Sleep -Seconds 2;"
         "schtasks.exe /Run /TN KavrelAgent | Out-Null";
}

TaskResult schedule_agent_restart(const std::string& program) {
  if (!platform::is_windows()) return {1, "", "Service restart is only supported on Windows"};
  try {
    launch_powershell_detached(restart_script(), program);
  } catch (const Failure& failure) {
    if (failure.kind != FailureKind::OSError) throw;
    return {1, "", failure.what()};
  }
  return {0, "Kavrel Agent restart scheduled in 5 seconds", ""};
}

}  // namespace detail

TaskResult schedule_agent_restart() { return detail::schedule_agent_restart(POWERSHELL_PROGRAM); }

}  // namespace kavrel::agent
