// Internal to the HTTP service: what differs between the TLS backends that
// libcurl uses on each system (OpenSSL on Linux, Schannel on Windows).
#pragma once

#include <curl/curl.h>

namespace kavrel::platform::http::detail {

// Options the system's TLS backend needs on top of the shared ones.
void apply_tls_backend_options(CURL* handle);

}  // namespace kavrel::platform::http::detail
