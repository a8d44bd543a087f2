// The parts of starting programs that only the tests and the test doubles
// use: how a double tells how it was started, how it leaves behind a process
// that holds its output open, and starts that fail on purpose.
#pragma once

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kavrel::platform {

// Throws Failure(ValueError) unless every name is one a variable can have
// and (`without_token`) none is WITHHELD_VARIABLE, in any letter case.
void check_extra_environment(const NameValues& variables, ChildEnvironment which);

// Windows: the next `count` program starts of this process fail in
// CreateProcessW with the system error `code`, as a test of how a failed
// start is handled. (The POSIX start has no such handling and no such hook.)
void fail_next_starts(int count, unsigned long code);

// True when the calling process runs below the normal priority.
bool runs_below_normal_priority();

// Starts argv with this process's own standard streams and does not wait for
// it. Throws Failure(FailureKind::OSError) when it cannot be created.
void start_with_own_streams(const std::vector<std::string>& argv);

}  // namespace kavrel::platform
