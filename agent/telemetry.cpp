#include "agent/telemetry.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "agent/config.hpp"
#include "agent/inventory.hpp"
#include "agent/probes.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/metrics.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

using nlohmann::ordered_json;

namespace {

// 2^30 bytes, so a volume of 500,000,000,000 bytes is reported as 465.66.
constexpr double GB = 1073741824.0;

}  // namespace

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf with a fixed precision rounds the exact binary value correctly,
  // ties to even, which is what the portal's figures expect; strtod reads
  // the text back (the agent keeps the "C" locale, so the point is the
  // decimal mark). The C++ runtime's to_chars and from_chars for doubles
  // would do the same and bring a large part of it and the maths library
  // into memory for this alone.
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return value;
  return std::strtod(buffer, nullptr);
}

StorageFigures storage_figures(std::uint64_t total_bytes, std::uint64_t free_bytes) {
  StorageFigures f;
  f.total_gb = round_half_even(static_cast<double>(total_bytes) / GB, 2);
  f.free_gb = round_half_even(static_cast<double>(free_bytes) / GB, 2);
  f.free_pct = total_bytes == 0
                   ? 0.0
                   : round_half_even(static_cast<double>(free_bytes) / static_cast<double>(total_bytes) * 100.0, 2);
  // Compares the rounded figure: 9.996 % has become 10.0 and raises no alert, 9.99 % does.
  f.alert = f.free_pct < 10.0;
  return f;
}

std::string measured_volume() {
  // The backslash is needed: "C:" alone means the current folder on that drive, not its root.
  if (platform::is_windows()) return env_or("SystemDrive", "C:") + "\\";
  return "/";
}

ordered_json gather_telemetry(const Config& config) {
  const ordered_json identity = windows_identity();

  const platform::VolumeUsage volume = platform::volume_usage(measured_volume());
  const platform::MemoryUsage memory = platform::memory_usage();
  const StorageFigures storage = storage_figures(volume.total_bytes, volume.free_bytes);

  const std::string hostname = platform::host_name();
  const std::string label = text::trim(config.device_label.value_or(hostname));

  ordered_json payload;
  payload["organization_code"] = config.organization_code;
  payload["device_number"] = config.device_number;
  payload["device_label"] = label;
  payload["agent_version"] = AGENT_VERSION;
  payload["hostname"] = hostname;
  for (const auto& [key, value] : identity.items()) payload[key] = value;

  const platform::OsDescription os = platform::os_description();
  payload["os_info"] = os.system + " " + os.release + " (" + os.version + ")";
  const std::string cpu = platform::processor_description();
  payload["cpu_info"] = cpu.empty() ? std::string("UNKNOWN") : cpu;

  payload["cpu_load"] = round_half_even(platform::cpu_percent(std::chrono::seconds(1)), 1);
  payload["ram_gb"] = round_half_even(static_cast<double>(memory.total_bytes) / GB, 2);
  const double used = static_cast<double>(memory.total_bytes - std::min(memory.available_bytes, memory.total_bytes));
  payload["ram_usage_pct"] = round_half_even(used / static_cast<double>(memory.total_bytes) * 100.0, 1);
  payload["storage_total_gb"] = storage.total_gb;
  payload["storage_free_gb"] = storage.free_gb;
  payload["storage_free_pct"] = storage.free_pct;
  payload["alert"] = storage.alert;

  const auto rustdesk = rustdesk_id();
  payload["rustdesk_id"] = rustdesk ? ordered_json(*rustdesk) : ordered_json(nullptr);

  const ordered_json inventory = cached_extended_inventory();
  for (const auto& [key, value] : inventory.items()) payload[key] = value;
  return payload;
}

std::string telemetry_report_id() { return "telemetry-" + platform::to_hex(platform::secure_random_bytes(16)); }

ordered_json send_telemetry(platform::http::Client& client, const Config& config) {
  check_telemetry_url(config.telemetry_url);
  if (config.device_token.empty()) throw validation_error("KAVREL_DEVICE_TOKEN is required");
  if (config.organization_code.empty()) throw validation_error("KAVREL_ORGANIZATION_CODE is required");
  if (config.device_number.empty()) throw validation_error("KAVREL_DEVICE_NUMBER is required");

  const ordered_json payload = gather_telemetry(config);

  platform::http::Request request;
  request.method = "POST";
  request.url = config.telemetry_url;
  request.headers = device_headers(config);
  // Each report is one report to the portal, however often its body may
  // have to travel.
  request.headers.emplace_back(IDEMPOTENCY_KEY_HEADER, telemetry_report_id());
  request.body = platform::to_wire(payload);
  request.content_type = "application/json";
  // Compressed once the portal has said it takes gzip bodies.
  request.gzip_when_accepted = true;
  request.ca_bundle = config.ca_bundle;
  const auto response = platform::http::send(client, request);

  if (response.body.empty()) return ordered_json{{"status", "accepted"}};
  return platform::parse_json(response.body, "Malformed telemetry answer");
}

}  // namespace kavrel::agent
