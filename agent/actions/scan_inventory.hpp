// The inventory scan: the extended inventory gathered again now, its cache
// replaced, and the number of programs it found as the task's output.
#pragma once

#include "agent/task_result.hpp"

namespace kavrel::agent {

TaskResult scan_inventory();

}  // namespace kavrel::agent
