// self_update_driver RESULT_FILE PREFIX PARAMETERS_JSON [POWERSHELL]: runs the
// agent update with PREFIX as the allowed download prefix (the test portal's
// instead of the build's) and writes what came of it to RESULT_FILE as JSON:
// {"exit_code", "stdout", "stderr"}, or {"failure", "message"} when the update
// failed instead of giving a result. Built for both systems, so the same
// update runs natively and under Wine.
#include <fstream>
#include <string>

#include "agent/actions/self_update_detail.hpp"
#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"

int main() {
  const auto args = kavrel::platform::process_arguments();
  if (args.size() < 4 || args.size() > 5) return 125;
  nlohmann::ordered_json outcome;
  try {
    kavrel::agent::detail::UpdateSetup setup;
    setup.allowed_prefix = args[2];
    if (args.size() == 5) setup.powershell = args[4];
    const auto result = kavrel::agent::detail::run_agent_update(nlohmann::ordered_json::parse(args[3]), setup);
    outcome = {{"exit_code", result.exit_code}, {"stdout", result.stdout_text}, {"stderr", result.stderr_text}};
  } catch (const kavrel::Failure& f) {
    outcome = {{"failure", f.kind_text()}, {"message", f.what()}};
  } catch (const std::exception& e) {
    outcome = {{"failure", "exception"}, {"message", e.what()}};
  }
  std::ofstream(kavrel::platform::to_path(args[1]), std::ios::binary) << outcome.dump(-1, ' ', true);
  return 0;
}
