// The pieces behind the device probes, for tests: the queries, the readings
// of their answers and each probe without the Windows test, its programs and
// limits as parameters.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/powershell.hpp"

namespace kavrel::agent::detail {

// Where a probe's "Unable to collect ..." warning goes (the log, or a test).
using WarningSink = std::function<void(const std::string&)>;

// The PowerShell query that writes the line "serial|manufacturer|model" as
// one ASCII JSON string.
std::string identity_script();
// The identity record from that line; Failure(FailureKind::ValueError) for a line with
// fewer than three parts.
nlohmann::ordered_json identity_from_line(const std::string& line);
// The line that the query's reply (a JSON string, or nothing) carries;
// Failure for a reply of another form.
std::string identity_line_of(const std::string& reply);
// Runs the identity query; on any failure warns once and gives the fallback.
nlohmann::ordered_json collect_windows_identity(const WarningSink& warn,
                                                const std::string& program = POWERSHELL_PROGRAM);

// rustdesk.exe under %ProgramFiles% and %ProgramFiles(x86)%, in that order.
std::vector<std::string> rustdesk_candidates();
// The ID in RustDesk's answer: digits only once blanks are removed, at most
// 64 of them; nothing for any other answer.
std::optional<std::string> rustdesk_id_from_output(const std::string& output);
// Asks each candidate that is a regular file in turn; the first ID wins.
std::optional<std::string> query_rustdesk(const std::vector<std::string>& candidates, double timeout_seconds = 10);

}  // namespace kavrel::agent::detail
