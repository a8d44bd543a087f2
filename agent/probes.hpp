// Device probes: hardware identity and the RustDesk ID. Each gives its
// fallback on systems other than Windows and whenever it fails.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kavrel::agent {

// {"serial_number", "brand", "model"} in this order; "UNKNOWN" for each on
// failure or off Windows.
nlohmann::ordered_json windows_identity();

// The RustDesk ID (1 to 64 digits), or nothing.
std::optional<std::string> rustdesk_id();

}  // namespace kavrel::agent
