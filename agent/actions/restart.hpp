// Restart of the agent through its scheduled task: a detached script ends the
// task, and with it this process, and runs it again.
#pragma once

#include "agent/task_result.hpp"

namespace kavrel::agent {

// Returns as soon as the restart script exists; it is never waited for.
TaskResult schedule_agent_restart();

}  // namespace kavrel::agent
