#include <cstdlib>

#include "platform/failure.hpp"
#include "platform/http_backend.hpp"
#include "platform/http_proxy.hpp"

namespace kavrel::platform::http {

// libcurl reads the proxy variables itself; the system keeps no other.
const std::optional<ProxySetting>& system_proxy() {
  static const std::optional<ProxySetting> none;
  return none;
}

}  // namespace kavrel::platform::http

namespace kavrel::platform::http::detail {

void apply_tls_backend_options(CURL* handle) {
  // OpenSSL would also consult the default CA folder; only the bundle counts.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

// Changes the environment of the whole process, so no other thread may be using it at that moment.
void prepare_process_for_tls() { ::unsetenv("SSLKEYLOGFILE"); }

}  // namespace kavrel::platform::http::detail
