// Internal to the HTTP service: one transfer of libcurl and the callbacks
// that bound it (body size, header lines, silence, rate, the call's
// deadline, content encodings that were not offered).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_values.hpp"

namespace kavrel::platform::http::detail {

using Clock = std::chrono::steady_clock;

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::string body;
  NameValues headers;
  std::string reason;
  std::vector<std::string> set_cookie_names;
  // The blank line that ends a final answer's header section has come:
  // what follows are the trailers of a chunked body, which say nothing of
  // the answer (no announcement, cookie or coding counts there).
  bool in_trailers = false;
  // The silence timer runs once the connection is ready to carry the
  // request, whether it was just opened or is a kept one.
  bool connection_ready = false;
  Clock::time_point last_activity;
  curl_off_t last_bytes = -1;
  std::chrono::seconds read_timeout{20};
  std::optional<Clock::time_point> deadline;  // of the call as a whole
  std::uint64_t max_body_bytes = 0;           // 0: no cap
  std::uint64_t received = 0;                 // body bytes handed on or kept
  std::size_t discarded = 0;                  // bytes of a body nobody reads
  std::size_t header_bytes = 0;               // header and trailer lines
  std::size_t header_lines = 0;
  // The lowest rate: body bytes per second over each window once the
  // answer has begun (0: none).
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::seconds low_speed_window{60};
  std::optional<Clock::time_point> window_start;
  curl_off_t window_bytes = 0;
  bool read_timed_out = false;
  bool call_timed_out = false;
  bool too_slow = false;
  bool body_too_large = false;
  bool headers_too_large = false;
  bool discard_stopped = false;
  std::optional<std::string> refused_encoding;
  std::exception_ptr sink_failure;

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// The callbacks of CURLOPT_WRITEFUNCTION, CURLOPT_HEADERFUNCTION and
// CURLOPT_PREREQFUNCTION, each with its Transfer as the data.
size_t on_body(char* data, size_t size, size_t count, void* user);
size_t on_header(char* data, size_t size, size_t count, void* user);
int on_prerequest(void* user, char*, char*, int, int);
// Watches for the server going quiet: once the connection is ready (newly
// opened or kept), any stretch of read_timeout without a byte moving in
// either direction ends the call; so does the call's own deadline.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

// The Accept-Encoding header of this build ("gzip, deflate", or "identity"
// without zlib in libcurl).
const std::string& accept_encoding_header();

// Header values are trimmed of blanks and tabs only, as HTTP has them.
std::string_view trimmed(std::string_view text);

}  // namespace kavrel::platform::http::detail
