// What tests look at inside an HTTP client: its cookie jar and whether it
// would compress. The calls themselves are in platform/http.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace kavrel::platform::http {

// What the client's cookie jar holds: the cookies' names and their bytes.
struct CookieJar {
  std::vector<std::string> names;
  std::size_t bytes = 0;
};
CookieJar cookie_jar(const Client& client);

// Whether the client would now compress a body allowed to go gzip to `url`
// (the body's size aside): an answer from the URL's origin announced gzip
// and no compressed call to it has failed or been refused since.
bool gzip_announced(const Client& client, const std::string& url);

}  // namespace kavrel::platform::http
