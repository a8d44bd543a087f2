#include "agent/actions/restart.hpp"

#include "agent/actions/detail.hpp"
#include "agent/actions/one_shot_task.hpp"
#include "agent/powershell.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kavrel::agent {

namespace detail {

// The restart runs in a task of its own: ending the agent's task from a
// process inside it would end that process too, before it could run the
// task again. The first wait lets the task's report reach the portal before
// the agent is ended; the pause between end and run lets the scheduler see
// the instance ended, or it would ignore the new start (one instance at a
// time).
std::string restart_task_xml(const RestartSetup& setup) {
  return one_shot_task_xml(RESTART_TASK_NAME,
                           "Kavrel Agent restart: ends the agent's task and runs it again, then removes itself.",
                           RESTART_DELAY_SECONDS,
                           {
                               {setup.tasks.schtasks, std::string("/End /TN ") + AGENT_TASK_NAME, ""},
                               pause_action(RESTART_PAUSE_SECONDS, setup.tasks),
                               {setup.tasks.schtasks, std::string("/Run /TN ") + AGENT_TASK_NAME, ""},
                           },
                           setup.tasks);
}

TaskResult schedule_agent_restart(const RestartSetup& setup) {
  if (!platform::is_windows()) return {1, "", "Service restart is only supported on Windows"};
  try {
    const std::filesystem::path dir = prepare_updates_directory();
    launch_one_shot_task(dir / RESTART_TASK_FILE, RESTART_TASK_NAME, restart_task_xml(setup), setup.tasks);
  } catch (const Failure& failure) {
    if (failure.kind != FailureKind::OSError) throw;
    return {1, "", failure.what()};
  }
  return {0, "Kavrel Agent restart scheduled in 5 seconds", ""};
}

}  // namespace detail

TaskResult schedule_agent_restart() { return detail::schedule_agent_restart(detail::RestartSetup{}); }

}  // namespace kavrel::agent
