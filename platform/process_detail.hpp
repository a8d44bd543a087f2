// The parts of starting programs that only the test doubles use: how a
// double tells how it was started, and how it leaves behind a process that
// holds its output open.
#pragma once

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kavrel::platform {

// True when the calling process runs below the normal priority.
bool runs_below_normal_priority();

// Starts argv with this process's own standard streams and does not wait for
// it. Throws Failure(FailureKind::OSError) when it cannot be created.
void start_with_own_streams(const std::vector<std::string>& argv);

}  // namespace kavrel::platform
