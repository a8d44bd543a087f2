#include "platform/http_cookies.hpp"

#include <algorithm>
#include <map>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace kavrel::platform::http::detail {

std::vector<std::string> cookie_lines(CURL* h) {
  std::vector<std::string> lines;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) == CURLE_OK)
    for (curl_slist* item = list; item != nullptr; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

std::string cookie_key(std::string_view line, std::string* name_out) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 7) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  while (fields.size() < 7) fields.emplace_back();
  std::string_view domain = fields[0];
  if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
  if (name_out) *name_out = std::string(fields[5]);
  return text::ascii_lower(domain) + '\t' + std::string(fields[2]) + '\t' + std::string(fields[5]);
}

void bound_cookie_jar(CURL* handle, CURL* jar_keeper, CookieAges& cookies, const std::vector<std::string>& set_names) {
  const std::vector<std::string> lines = cookie_lines(handle);
  std::map<std::string, std::string> current;  // key -> line
  std::vector<std::string> current_order;
  for (const auto& line : lines) {
    std::string name;
    const std::string key = cookie_key(line, &name);
    if (current.emplace(key, line).second) current_order.push_back(key);
  }
  auto& ages = cookies.oldest_first;
  std::map<std::string, bool> kept;  // key -> unchanged since last seen
  for (auto it = ages.begin(); it != ages.end();) {
    const auto found = current.find(it->first);
    std::string name;
    cookie_key(it->second, &name);
    const bool set_again = std::find(set_names.begin(), set_names.end(), name) != set_names.end();
    if (found == current.end() || found->second != it->second || set_again) {
      it = ages.erase(it);  // gone, or set anew: re-entered below as newest
    } else {
      kept[it->first] = true;
      ++it;
    }
  }
  // The new and renewed cookies, newest last: in the order of the answers'
  // Set-Cookie lines, a later line being newer.
  std::vector<std::pair<std::ptrdiff_t, std::string>> fresh;  // line position, key
  for (const auto& key : current_order) {
    if (kept.count(key)) continue;
    std::string name;
    cookie_key(current[key], &name);
    const auto at = std::find(set_names.rbegin(), set_names.rend(), name);
    fresh.emplace_back(at == set_names.rend() ? -1 : set_names.rend() - at, key);
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, key] : fresh) ages.emplace_back(key, current[key]);

  std::size_t bytes = 0;
  for (const auto& [key, line] : ages) bytes += line.size();
  bool dropped = false;
  while (!ages.empty() && (ages.size() > MAX_COOKIES || bytes > MAX_COOKIE_BYTES)) {
    bytes -= ages.front().second.size();
    ages.pop_front();
    dropped = true;
  }
  if (!dropped) return;
  // libcurl can only empty the jar as a whole: refill it with the rest.
  curl_easy_setopt(jar_keeper, CURLOPT_COOKIELIST, "ALL");
  for (const auto& [key, line] : ages) curl_easy_setopt(jar_keeper, CURLOPT_COOKIELIST, line.c_str());
}

}  // namespace kavrel::platform::http::detail
