// The system's proxy setting as libcurl takes it: Windows keeps a machine
// proxy for services (netsh winhttp set proxy), which libcurl does not read
// by itself; the agent uses it when no proxy variable of libcurl's is set.
#pragma once

#include <optional>
#include <string>

namespace kavrel::platform::http {

struct ProxySetting {
  std::string proxy;     // CURLOPT_PROXY: "http://host:port"
  std::string no_proxy;  // CURLOPT_NOPROXY: comma-separated hosts and CIDR ranges
};

// WinHTTP's proxy list ("host:port", or "https=host:port;http=...", entries
// separated by ";" or blanks) and its bypass list ("*.example.com;10.*;
// <local>") as libcurl's: the https entry (else the first plain one), and the
// bypass entries as names and ranges libcurl matches; nothing when the list
// names no usable proxy. Entries libcurl has no form for (<local>, a
// wildcard inside a name) are left out.
std::optional<ProxySetting> proxy_from_winhttp(const std::string& proxy_list, const std::string& bypass_list);

// The machine's proxy for this process's calls, read once: on Windows the
// WinHTTP default proxy when none of libcurl's proxy variables is set;
// nothing elsewhere.
const std::optional<ProxySetting>& system_proxy();

}  // namespace kavrel::platform::http
