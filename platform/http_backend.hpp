// Internal to the HTTP service: what differs between the systems under the
// one libcurl client (OpenSSL on Linux, Schannel on Windows).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace kavrel::platform::http::detail {

// Options the system's TLS backend needs on top of the shared ones.
void apply_tls_backend_options(CURL* handle);

// Runs once, before libcurl's global set-up: takes from the process's
// environment what would make libcurl write the TLS session secrets to a
// file (SSLKEYLOGFILE), so that neither the agent nor its children ever do.
void prepare_process_for_tls();

}  // namespace kavrel::platform::http::detail
