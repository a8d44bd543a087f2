// The telemetry report: the payload and its POST to the portal.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "agent/config.hpp"
#include "platform/http.hpp"

namespace kavrel::agent {

// The 22-key payload, in order, with the identity of `config`. Fails only
// when the volume or the memory cannot be measured.
nlohmann::ordered_json gather_telemetry(const Config& config);

// The header by which the portal knows a report it has seen already.
inline constexpr const char* IDEMPOTENCY_KEY_HEADER = "Idempotency-Key";
// A new id for one telemetry report: "telemetry-" and 32 random hex digits.
std::string telemetry_report_id();

// Tests `config`, builds the payload, posts it with `client` and returns
// the portal's answer ({"status": "accepted"} for an empty body).
nlohmann::ordered_json send_telemetry(platform::http::Client& client, const Config& config);

// `value` rounded to `decimals` places; exact halves go to the even digit.
double round_half_even(double value, int decimals);

struct StorageFigures {
  double total_gb = 0, free_gb = 0, free_pct = 0;
  bool alert = false;
};
// Rounded figures of a volume; free_pct is 0.0 and alert true for a volume
// of total size 0.
StorageFigures storage_figures(std::uint64_t total_bytes, std::uint64_t free_bytes);

// The measured volume: "%SystemDrive%\" on Windows (default "C:\"), "/" elsewhere.
std::string measured_volume();

}  // namespace kavrel::agent
