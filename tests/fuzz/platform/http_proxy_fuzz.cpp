// WinHTTP's proxy and bypass lists (an administrator's netsh text, read
// back by the system) as libcurl's options, on arbitrary bytes: the input is
// the proxy list, a NUL, then the bypass list. A proxy found is "http://"
// and a host and port of plain characters; the bypass list holds only
// non-empty names and ranges of plain characters, never more entries than
// the list had, or the one "*"; nothing libcurl reads as a separator or an
// option's end (a blank, a control, a quote) reaches either.
#include <algorithm>
#include <string>

#include "platform/http_proxy.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

std::size_t count_of(const std::string& text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::as_text(data, size));
  const std::size_t nul = input.find('\0');
  const std::string proxy_list = input.substr(0, nul);
  const std::string bypass_list = nul == std::string::npos ? "" : input.substr(nul + 1);

  const auto setting = platform::http::proxy_from_winhttp(proxy_list, bypass_list);
  if (!setting) return 0;
  FUZZ_CHECK(setting->proxy.starts_with("http://"));
  const std::string host_port = setting->proxy.substr(7);
  FUZZ_CHECK(!host_port.empty() && host_port.size() <= 255);
  FUZZ_CHECK(std::all_of(host_port.begin(), host_port.end(), plain));
  FUZZ_CHECK(proxy_list.find(host_port) != std::string::npos);

  const std::string& bypass = setting->no_proxy;
  if (bypass == "*") return 0;
  FUZZ_CHECK(bypass.find('*') == std::string::npos);
  if (bypass.empty()) return 0;
  FUZZ_CHECK(bypass.front() != ',' && bypass.back() != ',' && bypass.find(",,") == std::string::npos);
  FUZZ_CHECK(std::all_of(bypass.begin(), bypass.end(), [](char c) { return plain(c) || c == ',' || c == '/'; }));
  // Each entry came from one of the list's own (a range from "a.b.*").
  const std::size_t separators = count_of(bypass_list, ';') + count_of(bypass_list, ',') + count_of(bypass_list, ' ') +
                                 count_of(bypass_list, '\t');
  FUZZ_CHECK(count_of(bypass, ',') <= separators);
  FUZZ_CHECK(bypass.size() <= 4 * bypass_list.size());
  return 0;
}
