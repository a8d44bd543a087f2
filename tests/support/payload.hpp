// What the portal expects of a telemetry payload, for tests of both sides.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kavrel::test {

// The payload's 22 keys, in the order they are sent.
inline const std::vector<std::string> PAYLOAD_KEYS = {
    "organization_code", "device_number", "device_label",  "agent_version",    "hostname",
    "serial_number",     "brand",         "model",         "os_info",          "cpu_info",
    "cpu_load",          "ram_gb",        "ram_usage_pct", "storage_total_gb", "storage_free_gb",
    "storage_free_pct",  "alert",         "rustdesk_id",   "windows_info",     "installed_software",
    "local_users",       "licenses"};

template <typename Json>
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace kavrel::test
