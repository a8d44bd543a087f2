#include "platform/http_proxy.hpp"

#include <algorithm>
#include <vector>

#include "platform/text.hpp"

namespace kavrel::platform::http {

namespace {

std::vector<std::string> entries_of(const std::string& list) {
  std::vector<std::string> out;
  std::string entry;
  for (const char c : list + ";") {
    if (c == ';' || c == ' ' || c == '\t' || c == ',') {
      if (!entry.empty()) out.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  return out;
}

bool digits(const std::string& text) {
  return !text.empty() && text.size() <= 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host (or [v6]) and an optional port, of plain characters only.
bool plain_host_port(const std::string& text) {
  return !text.empty() && text.size() <= 255 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']' || c == '_';
  });
}

// "10.*", "192.168.*" as a CIDR range; "" for anything else.
std::string ipv4_wildcard_range(const std::string& entry) {
  if (!entry.ends_with(".*")) return "";
  std::vector<std::string> parts;
  std::string part;
  for (const char c : entry.substr(0, entry.size() - 2) + ".") {
    if (c == '.') {
      if (!digits(part) || std::stoi(part) > 255) return "";
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (parts.empty() || parts.size() > 3) return "";
  std::string range;
  for (std::size_t i = 0; i < 4; ++i) range += (i ? "." : "") + (i < parts.size() ? parts[i] : std::string("0"));
  return range + "/" + std::to_string(8 * parts.size());
}

}  // namespace

std::optional<ProxySetting> proxy_from_winhttp(const std::string& proxy_list, const std::string& bypass_list) {
  std::string chosen, plain;
  for (const std::string& entry : entries_of(proxy_list)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (plain.empty()) plain = entry;
    } else if (entry.substr(0, equals) == "https" && chosen.empty()) {
      chosen = entry.substr(equals + 1);
    }
  }
  if (chosen.empty()) chosen = plain;
  // A scheme written in front ("http://host:port") is the one WinHTTP means.
  if (chosen.size() >= 7 && text::ascii_lower(chosen.substr(0, 7)) == "http://") chosen = chosen.substr(7);
  if (!plain_host_port(chosen)) return std::nullopt;
  ProxySetting setting{"http://" + chosen, ""};
  for (const std::string& entry : entries_of(bypass_list)) {
    std::string name = entry;
    if (name == "<local>") continue;
    // A lone "*" sends every name past the proxy, as libcurl's own "*" does.
    if (name == "*") {
      setting.no_proxy = "*";
      break;
    }
    if (const std::string range = ipv4_wildcard_range(name); !range.empty()) {
      name = range;
    } else {
      if (name.starts_with("*.")) name = name.substr(2);
      if (name.find('*') != std::string::npos || !plain_host_port(name)) continue;
    }
    setting.no_proxy += (setting.no_proxy.empty() ? "" : ",") + name;
  }
  return setting;
}

}  // namespace kavrel::platform::http
