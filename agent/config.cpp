#include "agent/config.hpp"

#include <system_error>

#include "common/enrolment_variables.hpp"
#include "common/names.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

const std::string PORTAL_ORIGIN = KAVREL_PORTAL_ORIGIN;
const std::string DEFAULT_API_URL = PORTAL_ORIGIN + "/kavrel-api/api/v1/telemetry";

void protect_agent_subfolder(const std::filesystem::path& subfolder) {
  const std::filesystem::path agent_folder = subfolder.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(agent_folder.parent_path(), ec);
  if (ec)
    throw Failure(FailureKind::OSError,
                  "Unable to create " + platform::from_path(agent_folder.parent_path()) + ": " + ec.message());
  platform::ensure_protected_folder(agent_folder, AGENT_FOLDER_READERS);
  platform::ensure_protected_folder(subfolder, platform::FolderReaders::owners_only);
}

std::string env_or(const std::string& name, const std::string& fallback) {
  return platform::get_env(name).value_or(fallback);
}

std::string identity_code(const std::string& variable) { return text::ascii_upper(text::trim(env_or(variable, ""))); }

std::string telemetry_url() { return text::trim(env_or(std::string(common::variable_of("API_URL")), DEFAULT_API_URL)); }

std::string device_token() { return text::trim(env_or(std::string(common::variable_of("DEVICE_TOKEN")), "")); }

std::string _agent_api_base() { return api_base_of(telemetry_url()); }

NameValues _agent_identity_params() {
  return {{"organization_code", identity_code(std::string(common::variable_of("ORGANIZATION_CODE")))},
          {"device_number", identity_code(std::string(common::variable_of("DEVICE_NUMBER")))}};
}

NameValues _device_headers() {
  return {{"X-Device-Token", device_token()}, {"User-Agent", std::string("KavrelAgent/") + AGENT_VERSION}};
}

std::string choose_ca_bundle() {
  if (auto configured = platform::get_env(std::string(common::variable_of("CA_BUNDLE")))) return *configured;
  return platform::from_path(platform::executable_path().parent_path() / common::SHIPPED_CA_BUNDLE);
}

}  // namespace kavrel::agent
