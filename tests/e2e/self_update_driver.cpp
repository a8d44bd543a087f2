// self_update_driver RESULT_FILE PREFIX PARAMETERS_JSON [POWERSHELL [LIMITS]]:
// runs the agent update with PREFIX as the allowed download prefix (the test
// portal's instead of the build's), POWERSHELL as the PowerShell program (""
// or absent: the usual one; given, the schtasks program beside it defines
// and runs the one-shot task) and LIMITS, a JSON object, as the download's
// limits in place of the build's ("max_bytes", "min_bytes_per_second",
// "low_speed_window", "time_limit", "read_timeout"; seconds) and, as
// "pinned_signers", the update signers a build would pin, and writes
// what came of it to RESULT_FILE as JSON:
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
  if (args.size() < 4 || args.size() > 6) return 125;
  nlohmann::ordered_json outcome;
  try {
    kavrel::agent::detail::UpdateSetup setup;
    setup.allowed_prefix = args[2];
    if (args.size() >= 5 && !args[4].empty()) {
      setup.powershell = args[4];
      setup.tasks.launcher = kavrel::platform::from_path(kavrel::platform::to_path(args[4]).parent_path() / "schtasks");
    }
    if (args.size() == 6) {
      const auto limits = nlohmann::ordered_json::parse(args[5]);
      auto& d = setup.download;
      d.max_bytes = limits.value("max_bytes", d.max_bytes);
      d.min_bytes_per_second = limits.value("min_bytes_per_second", d.min_bytes_per_second);
      d.low_speed_window = std::chrono::seconds(limits.value("low_speed_window", d.low_speed_window.count()));
      d.time_limit = std::chrono::seconds(limits.value("time_limit", d.time_limit.count()));
      d.read_timeout = std::chrono::seconds(limits.value("read_timeout", d.read_timeout.count()));
      // The update signers a build would pin, in place of this build's.
      if (limits.contains("pinned_signers")) setup.pinned_signers = limits["pinned_signers"];
    }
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
