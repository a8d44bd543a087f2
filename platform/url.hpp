// How the HTTP client reads a URL: libcurl's own URL parser, for the checks
// of a configured URL that must agree with what is later sent.
#pragma once

#include <optional>
#include <string>

namespace kavrel::platform {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string path;
};

// The parts of an absolute URL with a scheme, or nothing when the parser
// does not take it as one (no host where one belongs, a host or port it
// refuses, blanks or control characters).
std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace kavrel::platform
