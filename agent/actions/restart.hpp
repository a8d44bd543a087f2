// Restart of the agent through its scheduled task: a one-shot task of its
// own ends the agent's task, and with it this process, and runs it again.
#pragma once

#include "agent/task_result.hpp"

namespace kavrel::agent {

// Returns once that task is defined and started; it waits a few seconds
// before it ends the agent, and is never waited for.
TaskResult schedule_agent_restart();

}  // namespace kavrel::agent
