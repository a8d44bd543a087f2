#include "agent/probes.hpp"
#include "agent/probes_detail.hpp"

#include <filesystem>

#include "agent/log.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "agent/config.hpp"
#include "platform/failure.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {
namespace {

constexpr const char* UNKNOWN = "UNKNOWN";

// Has the same keys in the same order as the record of identity_from_line, so a caller sees one
// shape whether the query worked or not.
nlohmann::ordered_json unknown_identity() {
  return {{"serial_number", UNKNOWN}, {"brand", UNKNOWN}, {"model", UNKNOWN}};
}

}  // namespace

namespace detail {

// No "Stop" preference: a missing value makes its Trim() fail, and PowerShell
// then ends with a non-zero status, which fails the whole query. The line
// travels as a JSON string, so that a maker's name outside ASCII survives
// the console's code page.
std::string identity_script() {
  // The parentheses around ConvertTo-Json turn the command into an expression, which
  // ascii_json_text needs because it places the text as a method argument.
  return "$cs=Get-CimInstance -ClassName Win32_ComputerSystem;"
         "$bios=Get-CimInstance -ClassName Win32_BIOS;"
         "Write-Output (" +
         ascii_json_text(
             "(ConvertTo-Json -InputObject ($bios.SerialNumber.Trim()+'|'+$cs.Manufacturer.Trim()+'|'+"
             "$cs.Model.Trim()) -Compress)") +
         ")";
}

std::string identity_line_of(const std::string& reply) {
  // An empty reply is handed on and not parsed; identity_from_line then finds no "|" in it and
  // throws, so silence from PowerShell also ends in the fallback.
  if (reply.empty()) return reply;
  const nlohmann::ordered_json value = platform::parse_json(reply, "Malformed identity reply");
  if (!value.is_string()) throw Failure(FailureKind::ValueError, "Unexpected identity reply: not a text");
  return value.get<std::string>();
}

nlohmann::ordered_json identity_from_line(const std::string& line) {
  const auto first = line.find('|');
  // A missing first "|" leaves this at npos too, so the one test below refuses lines with no bar
  // and lines with a single bar.
  const auto second = first == std::string::npos ? std::string::npos : line.find('|', first + 1);
  if (second == std::string::npos) throw Failure(FailureKind::ValueError, "Unexpected identity reply: '" + line + "'");
  // The model keeps any further "|".
  const std::string parts[3] = {line.substr(0, first), line.substr(first + 1, second - first - 1),
                                line.substr(second + 1)};
  const char* keys[3] = {"serial_number", "brand", "model"};
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (int i = 0; i < 3; ++i) {
    const std::string value = text::trim(parts[i]);
    // From "A1| |X|2" come "A1", a blank and "X|2": the blank trims to nothing and is recorded as
    // UNKNOWN, never as an empty string.
    record[keys[i]] = value.empty() ? UNKNOWN : value;
  }
  return record;
}

nlohmann::ordered_json collect_windows_identity(const WarningSink& warn, const std::string& program) {
  try {
    return identity_from_line(identity_line_of(run_powershell(identity_script(), 15, program)));
  } catch (const Failure& failure) {
    warn(std::string("Unable to collect Windows identity: ") + failure.what());
    return unknown_identity();
  }
}

}  // namespace detail

nlohmann::ordered_json windows_identity() {
  if (!platform::is_windows()) return unknown_identity();
  return detail::collect_windows_identity([](const std::string& message) { log_warning(message); });
}

namespace detail {

std::vector<std::string> rustdesk_candidates() {
  // The order sets the priority, since query_rustdesk stops at the first path that yields an ID.
  const std::pair<const char*, const char*> folders[] = {{"ProgramFiles", "C:\\Program Files"},
                                                         {"ProgramFiles(x86)", "C:\\Program Files (x86)"}};
  std::vector<std::string> candidates;
  for (const auto& [variable, fallback] : folders) {
    const std::string base = platform::get_env(variable).value_or(fallback);
    candidates.push_back(base + "\\RustDesk\\rustdesk.exe");
  }
  return candidates;
}

std::optional<std::string> rustdesk_id_from_output(const std::string& output) {
  std::string digits;
  for (char c : text::trim(output)) {
    if (c == ' ') continue;
    // One foreign character voids the whole answer, so digits inside a message are not taken for
    // an ID: "123 456 789" gives "123456789", "ID: 123" gives nothing.
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  if (digits.empty()) return std::nullopt;
  return digits.substr(0, 64);
}

std::optional<std::string> query_rustdesk(const std::vector<std::string>& candidates, double timeout_seconds) {
  // The limit applies to each candidate separately: two programs that both hang at the default of
  // 10 seconds hold the caller for about 20.
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // With the error code, a path that cannot be examined gives false and is skipped, where the
    // other overload would throw.
    if (!std::filesystem::is_regular_file(platform::to_path(candidate), ec)) continue;
    try {
      // Its exit status and standard error say nothing about the ID.
      const auto run = captured_run({candidate, "--get-id"}, timeout_seconds);
      if (auto id = rustdesk_id_from_output(run.stdout_text)) return id;
    } catch (const Failure&) {
      // Cannot start or did not answer in time: try the next one.
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> rustdesk_id() {
  if (!platform::is_windows()) return std::nullopt;
  return detail::query_rustdesk(detail::rustdesk_candidates());
}

}  // namespace kavrel::agent
