#include "agent/config.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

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

std::string identity_code(const std::string& variable) { return text::trimmed_upper(env_or(variable, "")); }

std::string telemetry_url() { return text::trim(env_or("KAVREL_API_URL", DEFAULT_API_URL)); }

std::string device_token() { return text::trim(env_or("KAVREL_DEVICE_TOKEN", "")); }

void check_telemetry_url(const std::string& url) {
  if (!text::is_https(url)) throw validation_error("KAVREL_API_URL must use HTTPS");
  // The host: up to the path, query or fragment; never empty, and without
  // blanks or control characters, which no host name holds.
  const std::string_view rest = std::string_view(url).substr(std::string_view("https://").size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) throw validation_error("KAVREL_API_URL has no host");
  for (const char c : host)
    if (c == ' ' || text::is_ascii_control(static_cast<unsigned char>(c)))
      throw validation_error("KAVREL_API_URL holds a blank or a control character in its host");
  // The HTTP library reads a backslash there as part of a user name, so the
  // host it calls (and a password before it) would not be the ones judged here.
  if (host.find('\\') != std::string_view::npos) throw validation_error("KAVREL_API_URL holds a backslash in its host");
  // A password there would show in every failure text and log line that
  // names the URL; the portal knows the device by its token alone.
  if (text::has_user_info(url)) throw validation_error("KAVREL_API_URL must not hold a user name or password");
}

std::string api_base_of(std::string url) {
  check_telemetry_url(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  static constexpr std::string_view ending = "/telemetry";
  if (!std::string_view(url).ends_with(ending)) throw validation_error("KAVREL_API_URL must end with /telemetry");
  url.resize(url.size() - ending.size());
  // The task channel's paths go after the base: the path itself must end in
  // "/telemetry" (not a query or a fragment), and the base must name the
  // portal's host as the HTTP client reads it.
  if (url.find_first_of("?#") != std::string::npos) throw validation_error("KAVREL_API_URL must end with /telemetry");
  const auto parts = platform::parse_url(url);
  if (!parts || parts->host.empty()) throw validation_error("KAVREL_API_URL must name the portal's host");
  return url;
}

std::string agent_api_base() { return api_base_of(telemetry_url()); }

NameValues agent_identity_params() {
  return {{"organization_code", identity_code("KAVREL_ORGANIZATION_CODE")},
          {"device_number", identity_code("KAVREL_DEVICE_NUMBER")}};
}

NameValues device_headers() {
  return {{"X-Device-Token", device_token()}, {"User-Agent", std::string("KavrelAgent/") + AGENT_VERSION}};
}

std::string choose_ca_bundle() {
  if (auto configured = platform::get_env("KAVREL_CA_BUNDLE")) return *configured;
  return platform::from_path(platform::executable_path().parent_path() / "kavrel-ca-bundle.pem");
}

}  // namespace kavrel::agent
