#include "platform/http_backend.hpp"

namespace kavrel::platform::http::detail {

void apply_tls_backend_options(CURL* handle) {
  // Schannel checks the chain against the CA bundle alone (never the
  // Windows store: CURLSSLOPT_NATIVE_CA stays off). Revocation is checked,
  // but a certificate whose revocation service cannot be reached (an
  // offline CRL server, a private CA without one) is not refused for that.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

}  // namespace kavrel::platform::http::detail
