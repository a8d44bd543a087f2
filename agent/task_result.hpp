// The outcome of one agent task.
#pragma once

#include <cstdint>
#include <string>

namespace kavrel::agent {

struct TaskResult {
  std::uint32_t exit_code = 0;  // 0 is success; holds any 32-bit process exit status
  std::string stdout_text;
  std::string stderr_text;
};

}  // namespace kavrel::agent
