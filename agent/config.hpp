// Program-wide constants and everything the agent reads from its environment.
#pragma once

#include "build_info.h"

#include "common/agent_folders.hpp"
#include "common/heartbeat.hpp"
#include "common/portal_url.hpp"
#include "platform/name_values.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::agent {

inline constexpr const char* AGENT_VERSION = KAVREL_AGENT_VERSION;
inline constexpr int INVENTORY_REFRESH_SECONDS = 86400;
// The portal origin followed by the telemetry path; the origin is fixed when
// the agent is built.
extern const std::string DEFAULT_API_URL;
// The build-time https origin of the portal service.
extern const std::string PORTAL_ORIGIN;

using common::AGENT_FOLDER_READERS;

// Makes a folder below the agent's own folder ready for use: the folders
// above the agent's folder created when missing, the agent's folder made
// ours (AGENT_FOLDER_READERS), then `subfolder` made ours and the agent's
// alone. Throws Failure(OSError) when either cannot be made ours.
void protect_agent_subfolder(const std::filesystem::path& subfolder);

// An environment variable, or `fallback` when unset (set-but-empty is set).
std::string env_or(const std::string& name, const std::string& fallback);
// The agent's configuration as its environment gives it, read once per
// cycle (read_config) and handed down: no function below a cycle reads the
// enrolment's variables again.
struct Config {
  std::string telemetry_url;                      // KAVREL_API_URL trimmed, or DEFAULT_API_URL when unset
  std::string device_token;                       // KAVREL_DEVICE_TOKEN trimmed, "" when unset
  std::string organization_code;                  // trimmed and upper-cased, "" when unset
  std::string device_number;                      // trimmed and upper-cased, "" when unset
  std::optional<std::string> device_label;        // KAVREL_DEVICE_LABEL as set
  std::string ca_bundle;                          // choose_ca_bundle()
  std::optional<std::string> heartbeat_interval;  // KAVREL_HEARTBEAT_INTERVAL as set
};
Config read_config();

// The checks that every use of a telemetry URL makes before any call, and
// the task channel's base of a telemetry URL (the set-up checks its portal
// URL with the same rules).
using common::api_base_of;
using common::check_telemetry_url;

// The telemetry URL without trailing "/" and without its final "/telemetry".
std::string agent_api_base(const Config& config);
// organization_code, device_number: trimmed and upper-cased, in this order.
NameValues agent_identity_params(const Config& config);
// X-Device-Token, User-Agent, in this order.
NameValues device_headers(const Config& config);
// KAVREL_CA_BUNDLE verbatim when set, else the CA set shipped beside the agent.
std::string choose_ca_bundle();

}  // namespace kavrel::agent
