/*
 * Turns the process environment into one Config value, and derives from it the API base, identity
 * parameters and request headers. read_config does the reading; the helpers that take a Config
 * only work on its fields, so their results agree as long as the same Config is passed.
 * Separately, it prepares protected folders for the agent's data.
 */
#include "agent/config.hpp"

#include <system_error>

#include "common/enrolment_variables.hpp"
#include "common/names.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

const std::string PORTAL_ORIGIN = KAVREL_PORTAL_ORIGIN;
// Must stay below PORTAL_ORIGIN: namespace-scope objects in one source file are initialised in the
// order of their definitions.
const std::string DEFAULT_API_URL = PORTAL_ORIGIN + "/kavrel-api/api/v1/telemetry";

// `subfolder` must not end in a separator, or parent_path() would yield the subfolder itself
// instead of the agent's folder.
void protect_agent_subfolder(const std::filesystem::path& subfolder) {
  const std::filesystem::path agent_folder = subfolder.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(agent_folder.parent_path(), ec);
  if (ec)
    throw Failure(FailureKind::OSError,
                  "Unable to create " + platform::from_path(agent_folder.parent_path()) + ": " + ec.message());
  // Outer folder first, so the subfolder is not set up inside one that is still unprotected.
  platform::ensure_protected_folder(agent_folder, AGENT_FOLDER_READERS);
  platform::ensure_protected_folder(subfolder, platform::FolderReaders::owners_only);
}

std::string env_or(const std::string& name, const std::string& fallback) {
  return platform::get_env(name).value_or(fallback);
}

namespace {

std::optional<std::string> variable(const char* name) { return platform::get_env(name); }

std::string code_of(const char* name) { return text::trimmed_upper(variable(name).value_or("")); }

}  // namespace

Config read_config() {
  Config config;
  // A variable holding only blanks is set, so it ends as "" and does not fall back to the default.
  config.telemetry_url = text::trim(variable(common::variable_of("API_URL")).value_or(DEFAULT_API_URL));
  config.device_token = text::trim(variable(common::variable_of("DEVICE_TOKEN")).value_or(""));
  config.organization_code = code_of(common::variable_of("ORGANIZATION_CODE"));
  config.device_number = code_of(common::variable_of("DEVICE_NUMBER"));
  config.device_label = variable(common::variable_of("DEVICE_LABEL"));
  config.ca_bundle = choose_ca_bundle();
  config.heartbeat_interval = variable(common::variable_of("HEARTBEAT_INTERVAL"));
  return config;
}

std::string agent_api_base(const Config& config) { return api_base_of(config.telemetry_url); }

NameValues agent_identity_params(const Config& config) {
  return {{"organization_code", config.organization_code}, {"device_number", config.device_number}};
}

NameValues device_headers(const Config& config) {
  return {{"X-Device-Token", config.device_token}, {"User-Agent", std::string("KavrelAgent/") + AGENT_VERSION}};
}

std::string choose_ca_bundle() {
  if (auto configured = platform::get_env(common::variable_of("CA_BUNDLE"))) return *configured;
  return platform::from_path(platform::executable_path().parent_path() / common::SHIPPED_CA_BUNDLE);
}

}  // namespace kavrel::agent
