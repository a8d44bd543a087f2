#include "agent/powershell.hpp"

#include <algorithm>
#include <cmath>

#include "agent/config.hpp"
#include "platform/failure.hpp"
#include "platform/json.hpp"

namespace kavrel::agent {

std::vector<std::string> powershell_arguments(const std::string& script, const std::string& policy,
                                              bool hidden_window, const std::string& program) {
  std::vector<std::string> argv = {program, "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", policy};
  if (hidden_window) {
    argv.push_back("-WindowStyle");
    argv.push_back("Hidden");
  }
  argv.push_back("-Command");
  argv.push_back(script);
  return argv;
}

platform::CapturedRun captured_run(const std::vector<std::string>& argv, double timeout_seconds, bool decode) {
  const auto limit = std::chrono::milliseconds(std::llround(std::max(0.0, timeout_seconds) * 1000.0));
  return platform::run_captured(argv, limit, decode);
}

std::string _powershell(const std::string& command, double timeout, const std::string& program) {
  const platform::CapturedRun run = captured_run(powershell_arguments(command, "Bypass", false, program), timeout);
  if (run.exit_code != 0)
    throw Failure(FailureKind::ProcessError, "PowerShell exited with status " + std::to_string(run.exit_code));
  return trim(run.stdout_text);
}

std::string json_query_script(const std::string& command) {
  return "$ErrorActionPreference='Stop';" + command + "|ConvertTo-Json -Compress -Depth 5";
}

nlohmann::ordered_json parse_powershell_json(const std::string& text) {
  if (text.empty()) return nlohmann::ordered_json::array();
  return platform::parse_json(text, "Malformed JSON from PowerShell");
}

nlohmann::ordered_json _powershell_json(const std::string& command, double timeout, const std::string& program) {
  return parse_powershell_json(_powershell(json_query_script(command), timeout, program));
}

TaskResult run_powershell_task(const std::string& script, double timeout, const std::string& timeout_message,
                               const std::string& program) {
  try {
    const platform::CapturedRun run = captured_run(powershell_arguments(script, "Bypass", false, program), timeout);
    return {run.exit_code, last_characters(run.stdout_text, TASK_OUTPUT_LIMIT),
            last_characters(run.stderr_text, TASK_OUTPUT_LIMIT)};
  } catch (const Failure& failure) {
    if (failure.kind == FailureKind::TimeoutError) return {124, "", timeout_message};
    if (failure.kind == FailureKind::OSError) return {1, "", failure.what()};
    throw;
  }
}

void launch_powershell_detached(const std::string& script, const std::string& program) {
  platform::launch_detached(powershell_arguments(script, "Bypass", true, program));
}

namespace {

// A character begins at every byte that is not a continuation byte.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::size_t character_count(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

std::string last_characters(const std::string& text, std::size_t count) {
  if (text.size() <= count) return text;  // never more characters than bytes
  std::size_t start = text.size();
  std::size_t kept = 0;
  while (start > 0 && kept < count) {
    --start;
    if (starts_character(text[start])) ++kept;
  }
  return text.substr(start);
}

}  // namespace kavrel::agent
