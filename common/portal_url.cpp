#include "common/portal_url.hpp"

#include <string_view>

#include "platform/failure.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace kavrel::common {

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

}  // namespace kavrel::common
