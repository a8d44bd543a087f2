// with_env NAME=VALUE... -- PROGRAM ARGS...: runs PROGRAM with the variables
// set and passes its output and exit status through. The tests start the
// Windows agent this way, because Wine gives every program it starts from
// Linux its own values of PROGRAMDATA and LOCALAPPDATA. It stands in for the
// computer's set-up, so PROGRAM gets the whole environment, the device token
// included.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"

int main() {
  kavrel::platform::set_binary_stdio();
  const auto args = kavrel::platform::process_arguments();
  size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) return 125;
    const std::string name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    if (value.empty())
      kavrel::platform::unset_env(name);
    else
      kavrel::platform::set_env(name, value);
  }
  if (i + 1 >= args.size()) return 125;
  const std::vector<std::string> command(args.begin() + static_cast<long>(i) + 1, args.end());
  try {
    const auto run = kavrel::platform::run_captured(
        command, std::chrono::hours(1), {.decode = false, .environment = kavrel::platform::ChildEnvironment::whole});
    std::fwrite(run.stdout_text.data(), 1, run.stdout_text.size(), stdout);
    std::fwrite(run.stderr_text.data(), 1, run.stderr_text.size(), stderr);
    return static_cast<int>(run.exit_code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "with_env: %s\n", e.what());
    return 126;
  }
}
