// The outcome of one agent task, as reported to the portal: 0 means success;
// any other value (a refusal, a time-out, a process's own exit status) is a
// failure. Wide enough for any 32-bit unsigned process exit status.
#pragma once

#include <cstdint>
#include <string>

namespace kavrel::agent {

struct TaskResult {
  std::uint32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

}  // namespace kavrel::agent
