#include "platform/http.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/failure.hpp"
#include "platform/http_backend.hpp"
#include "platform/text.hpp"

namespace kavrel::platform::http {

namespace {

constexpr int MAX_REDIRECTS = 10;

using Clock = std::chrono::steady_clock;

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> result;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) value = text;
      curl_free(text);
      return value;
    };
    Origin o{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    o.scheme = text::ascii_lower(o.scheme);
    o.host = text::ascii_lower(o.host);
    result = o;
  }
  curl_url_cleanup(u);
  return result;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::string body;
  Headers headers;
  std::string reason;
  Clock::time_point last_activity;
  curl_off_t last_bytes = -1;
  std::chrono::seconds read_timeout{20};
  bool read_timed_out = false;
  std::exception_ptr sink_failure;

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const long status = t->status();
  // Bodies of redirects and failures are never handed on.
  if (status >= 300 || status < 200 || t->sink == nullptr) {
    if (status < 300 && status >= 200) t->body.append(data, n);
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
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer starts (a 100 Continue or the next hop): forget the last.
    t->headers.clear();
    t->reason.clear();
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) t->reason = std::string(line.substr(second + 1));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// Watches for the server going quiet: once the connection is up, any stretch
// of read_timeout without a byte moving in either direction ends the call.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  curl_off_t connected = 0;
  curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &connected);
  if (connected == 0) {
    t->last_activity = now;
    return 0;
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

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A failure on a connection that was reused rather than opened for this
// call, before any answer came back.
bool stale_connection_failure(CURL* h, CURLcode rc) {
  if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING) return false;
  long new_connections = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connections);
  return new_connections == 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct ClientState {
  CURL* handle = nullptr;
};

Client::Client() : state(std::make_unique<ClientState>()) {
  ensure_global_init();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) throw Failure(FailureKind::OSError, "Unable to create an HTTP client");
  // The in-memory cookie engine: cookies the server sets are sent back on
  // the client's later calls. Turned on once; resets keep the jar.
  curl_easy_setopt(state->handle, CURLOPT_COOKIEFILE, "");
}

Client::~Client() {
  if (state && state->handle) curl_easy_cleanup(state->handle);
}

std::string with_query(const std::string& url, const Headers& params) {
  std::string out = url;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    char* n = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    out += sep;
    out += n ? n : "";
    out += '=';
    out += v ? v : "";
    curl_free(n);
    curl_free(v);
    sep = '&';
  }
  return out;
}

namespace {

Response perform(Client& client, const Request& request, const std::function<void(std::string_view)>* sink) {
  if (request.ca_bundle.empty())
    throw Failure(FailureKind::SSLError, "No CA bundle: the empty path names no CA certificates to verify " + request.url);
  CURL* h = client.state->handle;
  std::string url = request.url;
  std::string method = request.method;
  bool send_body = !request.body.empty() || method == "POST";
  bool keep_bound_headers = true;
  const auto first_origin = origin_of(url);

  bool fresh_connection = false;
  for (int hop = 0;; ++hop) {
    if (!text::is_https(url)) throw Failure(FailureKind::HTTPError, "Refused to call a URL that is not https: " + url);
    Transfer t;
    t.handle = h;
    t.sink = sink;
    t.read_timeout = request.read_timeout;
    t.last_activity = Clock::now();

    // The handle is not reset between calls (a reset would also turn the
    // cookie engine off): every option that differs per call is set here.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
    detail::apply_tls_backend_options(h);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    curl_slist* headers = nullptr;
    bool has_user_agent = false;
    for (const auto& [name, value] : request.headers) {
      const bool bound = std::any_of(request.origin_bound_headers.begin(), request.origin_bound_headers.end(),
                                     [&](const std::string& b) { return text::iequals(b, name); });
      if (bound && !keep_bound_headers) continue;
      if (text::iequals(name, "User-Agent")) {
        has_user_agent = true;
        curl_easy_setopt(h, CURLOPT_USERAGENT, value.c_str());
        continue;
      }
      // "Name;" sends a header with an empty value; "Name:" would drop it.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    if (!has_user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
    if (send_body) {
      if (!request.content_type.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    if (rc != CURLE_OK && !fresh_connection && t.status() == 0 && stale_connection_failure(h, rc)) {
      // A kept connection that the server had already closed: the request
      // never reached it, so it goes out once more on a new connection.
      fresh_connection = true;
      --hop;
      continue;
    }
    fresh_connection = false;
    if (rc != CURLE_OK) {
      if (t.read_timed_out)
        throw Failure(FailureKind::NetworkError, "Read timed out: no data from the server for " +
                                          std::to_string(request.read_timeout.count()) + " seconds: " + url);
      const std::string what = curl_easy_strerror(rc);
      const bool tls = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                       rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM;
      throw Failure(tls ? FailureKind::SSLError : FailureKind::NetworkError, what + " (" + std::to_string(rc) + "): " + url);
    }

    const long status = t.status();
    if (is_redirect(status)) {
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (hop + 1 > MAX_REDIRECTS) throw Failure(FailureKind::HTTPError, "Too many redirects (more than 10): " + request.url);
        const std::string next = location;
        if (!text::is_https(next)) throw Failure(FailureKind::HTTPError, "Refused a redirect to a URL that is not https: " + next);
        if (origin_of(next) != first_origin) keep_bound_headers = false;
        // As browsers do: 303 always, and 301/302 after a POST, go on as GET.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
          if (method != "HEAD") method = "GET";
          send_body = false;
        }
        url = next;
        continue;
      }
    }

    Response response;
    response.status = status;
    response.reason = t.reason;
    response.url = url;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    if (status >= 400) {
      std::string text = "HTTP " + std::to_string(status);
      if (!response.reason.empty()) text += " " + response.reason;
      throw Failure(FailureKind::HTTPError, text + " for url: " + url);
    }
    return response;
  }
}

}  // namespace

Response send(Client& client, const Request& request) { return perform(client, request, nullptr); }

Response send_streamed(Client& client, const Request& request, const std::function<void(std::string_view)>& sink) {
  return perform(client, request, &sink);
}

}  // namespace kavrel::platform::http
