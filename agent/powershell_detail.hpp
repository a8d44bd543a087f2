// The pieces behind the PowerShell JSON query, for tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kavrel::agent::detail {

// The script text run_powershell_json runs.
std::string json_query_script(const std::string& command);
// What run_powershell_json makes of PowerShell's trimmed output.
nlohmann::ordered_json parse_powershell_json(const std::string& text);

}  // namespace kavrel::agent::detail
