#include "platform/http_transfer.hpp"

#include <algorithm>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace kavrel::platform::http::detail {

namespace {

// Longest reason phrase kept for the failure text.
constexpr std::size_t MAX_REASON_CHARS = 160;
// Cookie names remembered per call, to tell which cookies were set anew.
constexpr std::size_t MAX_SET_COOKIE_NAMES = 256;

// The reason phrase as it may appear in a failure text: visible ASCII and
// blanks; every other byte as \xHH; at most MAX_REASON_CHARS.
std::string printable_reason(std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    if (out.size() >= MAX_REASON_CHARS) {
      out += "...";
      break;
    }
    if (c < 0x80 && !text::is_ascii_control(c)) {
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

// The content encodings this build offers and accepts.
const std::vector<std::string>& offered_encodings() {
  static const std::vector<std::string> list = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && (info->features & CURL_VERSION_LIBZ) != 0)
      return std::vector<std::string>{"gzip", "deflate"};
    return std::vector<std::string>{};
  }();
  return list;
}

}  // namespace

const std::string& accept_encoding_header() {
  static const std::string text = [] {
    std::string out;
    for (const auto& e : offered_encodings()) out += (out.empty() ? "" : ", ") + e;
    return out.empty() ? std::string("identity") : out;
  }();
  return text;
}

namespace {

// The first coding of a Content-Encoding value that was not offered.
std::optional<std::string> unoffered_encoding(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string coding = text::ascii_lower(trimmed(value.substr(0, comma)));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (coding.empty() || coding == "identity") continue;
    const auto& offered = offered_encodings();
    if (std::find(offered.begin(), offered.end(), coding) == offered.end()) return coding;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  const long status = t->status();
  if (status < 200 || status >= 300) {
    // Bodies of redirects and failures are never handed on; past the cap
    // the rest is not even read (the status is all that counts).
    t->discarded += n;
    if (t->discarded > MAX_BODY_BYTES) {
      t->discard_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (t->max_body_bytes != 0 && t->received + n > t->max_body_bytes) {
    t->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->sink == nullptr) {
    t->body.append(data, n);
    return n;
  }
  try {
    (*t->sink)(std::string_view(data, n));
  } catch (...) {
    t->sink_failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // libcurl hands on the trailers of a chunked body here too, after the
  // body: the bound covers every line of the transfer.
  t->header_bytes += n;
  if (++t->header_lines > MAX_HEADER_LINES || t->header_bytes > MAX_HEADER_BYTES) {
    t->headers_too_large = true;
    return 0;
  }
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->in_trailers) return n;
  if (line.empty()) {
    const long status = t->status();
    t->in_trailers = status >= 200;
  } else if (line.starts_with("HTTP/")) {
    // A new answer starts (a 100 Continue or the next hop): forget the last.
    t->headers.clear();
    t->reason.clear();
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) t->reason = printable_reason(line.substr(second + 1));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (text::iequals(name, "Set-Cookie") && t->set_cookie_names.size() < MAX_SET_COOKIE_NAMES)
      t->set_cookie_names.emplace_back(trimmed(value.substr(0, value.find('='))));
    if (text::iequals(name, "Content-Encoding")) {
      const long status = t->status();
      if (status >= 200 && status < 300) {
        if (auto coding = unoffered_encoding(value)) {
          t->refused_encoding = printable_reason(*coding);
          return 0;  // ends the transfer before any of the body is unpacked
        }
      }
    }
    t->headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connection_ready = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t->deadline && now >= *t->deadline) {
    t->call_timed_out = true;
    return 1;
  }
  // Opening a connection is the connect time-out's business.
  if (!t->connection_ready) {
    t->last_activity = now;
    return 0;
  }
  if (t->min_bytes_per_second != 0 && dlnow > 0) {
    // The body has begun: each window must bring its share of bytes.
    if (!t->window_start) {
      t->window_start = now;
      t->window_bytes = dlnow;
    } else if (now - *t->window_start >= t->low_speed_window) {
      const auto needed = t->min_bytes_per_second * static_cast<std::uint64_t>(t->low_speed_window.count());
      if (static_cast<std::uint64_t>(dlnow - t->window_bytes) < needed) {
        t->too_slow = true;
        return 1;
      }
      t->window_start = now;
      t->window_bytes = dlnow;
    }
  }
  const curl_off_t bytes = dlnow + ulnow;
  if (bytes != t->last_bytes) {
    t->last_bytes = bytes;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace kavrel::platform::http::detail
