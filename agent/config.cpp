#include "agent/config.hpp"

#include <algorithm>

#include "platform/env.hpp"
#include "platform/failure.hpp"

#ifndef KAVREL_PORTAL_ORIGIN
#define KAVREL_PORTAL_ORIGIN "https://portal.kavrel.net"
#endif

namespace kavrel::agent {

const std::string PORTAL_ORIGIN = KAVREL_PORTAL_ORIGIN;
const std::string DEFAULT_API_URL = PORTAL_ORIGIN + "/kavrel-api/api/v1/telemetry";

namespace {

// Length of the white-space character that starts at `pos` (0 when none).
size_t space_at(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return 1;
  auto rest = s.substr(pos);
  static constexpr std::string_view wide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto w : wide)
    if (rest.starts_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Find the start of the last character and test it.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const size_t n = space_at(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string_view text) {
  // ASCII letters are upper-cased; other bytes stay as they are.
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c); });
  return out;
}

std::string env_or(const std::string& name, const std::string& fallback) {
  return platform::get_env(name).value_or(fallback);
}

std::string telemetry_url() { return trim(env_or("KAVREL_API_URL", DEFAULT_API_URL)); }

std::string device_token() { return trim(env_or("KAVREL_DEVICE_TOKEN", "")); }

bool starts_with_https(std::string_view url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

std::string api_base_of(std::string url) {
  if (!starts_with_https(url)) throw validation_error("KAVREL_API_URL must use HTTPS");
  while (!url.empty() && url.back() == '/') url.pop_back();
  static constexpr std::string_view ending = "/telemetry";
  if (!std::string_view(url).ends_with(ending)) throw validation_error("KAVREL_API_URL must end with /telemetry");
  url.resize(url.size() - ending.size());
  return url;
}

std::string _agent_api_base() { return api_base_of(telemetry_url()); }

NameValues _agent_identity_params() {
  return {{"organization_code", upper(trim(env_or("KAVREL_ORGANIZATION_CODE", "")))},
          {"device_number", upper(trim(env_or("KAVREL_DEVICE_NUMBER", "")))}};
}

NameValues _device_headers() {
  return {{"X-Device-Token", device_token()}, {"User-Agent", std::string("KavrelAgent/") + AGENT_VERSION}};
}

std::string choose_ca_bundle() {
  if (auto configured = platform::get_env("KAVREL_CA_BUNDLE")) return *configured;
  return platform::from_path(platform::executable_path().parent_path() / "kavrel-ca-bundle.pem");
}

}  // namespace kavrel::agent
