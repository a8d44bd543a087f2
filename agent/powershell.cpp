#include "agent/powershell.hpp"
#include "agent/powershell_detail.hpp"

#include <algorithm>
#include <cstdint>

#include "agent/config.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"
#include "platform/json.hpp"

namespace kavrel::agent {

std::vector<std::string> powershell_arguments(const std::string& script, const std::string& policy, bool hidden_window,
                                              const std::string& program) {
  std::vector<std::string> argv = {program, "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", policy};
  if (hidden_window) {
    argv.push_back("-WindowStyle");
    argv.push_back("Hidden");
  }
  // PowerShell takes everything after -Command as script text, so this pair has to stay last; an
  // option added behind it would become part of the script.
  argv.push_back("-Command");
  argv.push_back(script);
  return argv;
}

platform::CapturedRun captured_run(const std::vector<std::string>& argv, double timeout_seconds, bool decode) {
  // Whole milliseconds, to the nearest; no limit below nothing (nor NaN) or
  // past a year, so that the count always fits.
  constexpr double YEAR_SECONDS = 365.0 * 24 * 3600;
  const double seconds = std::min(std::max(0.0, timeout_seconds), YEAR_SECONDS);
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
  return platform::run_captured(argv, limit, {.decode = decode});
}

std::string run_powershell(const std::string& command, double timeout, const std::string& program) {
  const platform::CapturedRun run = captured_run(powershell_arguments(command, "Bypass", false, program), timeout);
  if (run.exit_code != 0)
    throw Failure(FailureKind::ProcessError, "PowerShell exited with status " + std::to_string(run.exit_code));
  return text::trim(run.stdout_text);
}

namespace {

// Every UTF-16 unit outside ASCII, as \u and four lower-case hexadecimal
// digits. Inside a JSON text such units occur only within strings.
constexpr const char* ASCII_ESCAPE = R"ps('[^\x00-\x7F]',{param($m)'\u{0:x4}' -f [int][char]$m.Value})ps";

}  // namespace

std::string ascii_json_text(const std::string& json_text) {
  return "[regex]::Replace(" + json_text + "," + ASCII_ESCAPE + ")";
}

std::string ascii_json_stage() { return "ForEach-Object{" + ascii_json_text("$_") + "}"; }

namespace detail {

// With 'Stop', a cmdlet error that would otherwise be passed over ends the script with a non-zero
// status, so _powershell throws. The pipe binds to the last statement of the command only; output
// from earlier statements would mix with the JSON and break the parse.
std::string json_query_script(const std::string& command) {
  return "$ErrorActionPreference='Stop';" + command + "|ConvertTo-Json -Compress -Depth 5|" + ascii_json_stage();
}

nlohmann::ordered_json parse_powershell_json(const std::string& text) {
  // ConvertTo-Json writes nothing when no object comes down the pipeline, so empty text means no
  // results and not malformed JSON.
  if (text.empty()) return nlohmann::ordered_json::array();
  return platform::parse_json(text, "Malformed JSON from PowerShell");
}

}  // namespace detail

nlohmann::ordered_json run_powershell_json(const std::string& command, double timeout, const std::string& program) {
  return detail::parse_powershell_json(run_powershell(detail::json_query_script(command), timeout, program));
}

std::string task_error_trap() {
  // Backslashes doubled first, so that the agent reads every "\\" and
  // "\uXXXX" back unambiguously.
  return R"ps(trap{$text=($_|Out-String).Replace('\','\\');[Console]::Error.Write([regex]::Replace($text,)ps" +
         std::string(ASCII_ESCAPE) + R"ps());exit 1};)ps";
}

TaskResult run_powershell_task(const std::string& script, double timeout, const std::string& timeout_message,
                               const std::string& program) {
  try {
    const platform::CapturedRun run =
        captured_run(powershell_arguments(task_error_trap() + script, "Bypass", false, program), timeout);
    return {run.exit_code, text::last_code_points(run.stdout_text, TASK_OUTPUT_LIMIT),
            text::last_code_points(text::decode_u_escapes(run.stderr_text), TASK_OUTPUT_LIMIT)};
  } catch (const Failure& failure) {
    if (failure.kind == FailureKind::TimeoutError) return {124, "", timeout_message};
    if (failure.kind == FailureKind::OSError) return {1, "", failure.what()};
    throw;
  }
}

std::string single_quoted_content(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The three bytes are copied twice as a unit, then i skips the two that follow the first, so
      // that none is copied a third time.
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace kavrel::agent
