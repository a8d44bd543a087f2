// Internal to the HTTP service: the bounded cookie jar of one client.
#pragma once

#include <curl/curl.h>

#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::platform::http::detail {

// The cookie jar's order of age, which libcurl does not tell: each cookie
// by domain, path and name, oldest first, with its last seen Netscape line.
struct CookieAges {
  std::list<std::pair<std::string, std::string>> oldest_first;  // key, line
};

// Every cookie of the handle's jar as a Netscape line.
std::vector<std::string> cookie_lines(CURL* handle);

// domain, path and name of a Netscape cookie line (tab-separated: domain,
// subdomains, path, secure, expiry, name, value); the name into `name_out`.
std::string cookie_key(std::string_view line, std::string* name_out);

// After each transfer of `handle`: notes which cookies are new or were set
// anew (`set_names`: the names of the answers' Set-Cookie lines, in order)
// and drops the ones set longest ago while the jar is over MAX_COOKIES or
// MAX_COOKIE_BYTES, through `jar_keeper`, the second handle on the jar's
// share.
void bound_cookie_jar(CURL* handle, CURL* jar_keeper, CookieAges& cookies, const std::vector<std::string>& set_names);

}  // namespace kavrel::platform::http::detail
