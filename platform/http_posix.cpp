#include "platform/http_backend.hpp"

namespace kavrel::platform::http::detail {

void apply_tls_backend_options(CURL* handle) {
  // OpenSSL would also consult the default CA folder; only the bundle counts.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

}  // namespace kavrel::platform::http::detail
