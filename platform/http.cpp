#include "platform/http.hpp"
#include "platform/http_detail.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/http_backend.hpp"
#include "platform/http_proxy.hpp"
#include "platform/http_cookies.hpp"
#include "platform/http_transfer.hpp"
#include "platform/text.hpp"

namespace kavrel::platform::http {

namespace {

constexpr int MAX_REDIRECTS = 10;
// An origin whose compressed call failed, or that refused a compressed body
// it had announced, is taken at its word on gzip again only after this.
constexpr std::chrono::hours GZIP_DISTRUST_PERIOD{GZIP_DISTRUST_HOURS};
constexpr std::size_t MAX_DISTRUSTED_ORIGINS = 16;
// A CA bundle is a few hundred KiB of PEM; anything far larger is not one.
using detail::Clock;
using detail::Transfer;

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

// A control character other than the tab (which a header value may hold):
// in a header it would end the line (CR, LF) or the text (NUL) and let the
// rest pass as headers of its own.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c != '\t' && text::is_ascii_control(c); });
}

bool is_token(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

void validate(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      throw validation_error("Invalid HTTP header name: " + std::string(has_control(name) ? "" : name));
    if (has_control(value))
      throw validation_error("HTTP header " + name + " holds a line break, NUL or other control character");
  }
  if (has_control(request.content_type))
    throw validation_error("HTTP header Content-Type holds a line break, NUL or other control character");
  if (text::has_ascii_control(request.url) || request.url.find(' ') != std::string::npos)
    throw validation_error("The URL holds a blank, a line break, NUL or other control character");
}

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::prepare_process_for_tls();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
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
  // The jar lives in a share that a second handle also holds: libcurl takes
  // no cookie from the handle that has just received the most one answer
  // may set, so the jar is emptied and refilled through the other one.
  CURLSH* share = nullptr;
  CURL* jar_keeper = nullptr;
  detail::CookieAges cookies;
  // The origin whose answers announced that it takes gzip request bodies.
  std::optional<Origin> gzip_origin;
  // Origins whose announcements are not taken, with the time from which
  // they are taken again.
  std::vector<std::pair<Origin, Clock::time_point>> distrusted;
  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState();
};

Client::Client() : state(std::make_unique<ClientState>()) {
  ensure_global_init();
  state->share = curl_share_init();
  state->handle = curl_easy_init();
  state->jar_keeper = curl_easy_init();
  if (state->share == nullptr || state->handle == nullptr || state->jar_keeper == nullptr ||
      curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
    throw Failure(FailureKind::OSError, "Unable to create an HTTP client");
  // The in-memory cookie engine: cookies the server sets are sent back on
  // the client's later calls. Turned on once; resets keep the jar.
  curl_easy_setopt(state->handle, CURLOPT_SHARE, state->share);
  curl_easy_setopt(state->jar_keeper, CURLOPT_SHARE, state->share);
  curl_easy_setopt(state->handle, CURLOPT_COOKIEFILE, "");
}

ClientState::~ClientState() {
  if (handle) curl_easy_cleanup(handle);
  if (jar_keeper) curl_easy_cleanup(jar_keeper);
  if (share) curl_share_cleanup(share);
}

Client::~Client() = default;

CookieJar cookie_jar(const Client& client) {
  CookieJar jar;
  for (const auto& line : detail::cookie_lines(client.state->handle)) {
    std::string name;
    detail::cookie_key(line, &name);
    jar.names.push_back(name);
    jar.bytes += line.size();
  }
  return jar;
}

bool gzip_announced(const Client& client, const std::string& url) {
  const auto& announced = client.state->gzip_origin;
  return announced && origin_of(url) == *announced;
}

std::string with_query(const std::string& url, const NameValues& params) {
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

// What an answer from `url` says of gzip request bodies: its Accept-Encoding
// lines, taken together, replace what the client knew of that origin; an
// answer without one changes nothing.
bool is_distrusted(ClientState& state, const Origin& origin) {
  const auto now = Clock::now();
  std::erase_if(state.distrusted, [&](const auto& entry) { return entry.second <= now; });
  return std::any_of(state.distrusted.begin(), state.distrusted.end(),
                     [&](const auto& entry) { return entry.first == origin; });
}

// A compressed call to `origin` failed or its body was refused: what it says
// of gzip is not taken for a day, and its bodies go plain meanwhile.
void distrust(ClientState& state, const Origin& origin) {
  if (state.gzip_origin == origin) state.gzip_origin.reset();
  std::erase_if(state.distrusted, [&](const auto& entry) { return entry.first == origin; });
  if (state.distrusted.size() >= MAX_DISTRUSTED_ORIGINS) state.distrusted.erase(state.distrusted.begin());
  state.distrusted.emplace_back(origin, Clock::now() + GZIP_DISTRUST_PERIOD);
}

void note_gzip_announcement(ClientState& state, const std::string& url, const NameValues& headers) {
  std::string value;
  bool present = false;
  for (const auto& [name, v] : headers) {
    if (!text::iequals(name, "Accept-Encoding")) continue;
    value += (present ? "," : "") + v;
    present = true;
  }
  if (!present) return;
  const auto origin = origin_of(url);
  if (!origin || is_distrusted(state, *origin)) return;
  if (accepts_gzip(value))
    state.gzip_origin = origin;
  else if (state.gzip_origin == origin)
    state.gzip_origin.reset();
}

bool has_header(const Request& request, std::string_view wanted) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return text::iequals(header.first, wanted); });
}

// What a call keeps from hop to hop.
struct Call {
  explicit Call(const Request& r) : request(r), url(r.url), method(r.method) {}
  const Request& request;
  std::string url;
  std::string method;
  bool send_body = false;
  bool keep_bound_headers = true;
  bool buffered = true;
  std::chrono::seconds time_limit{0};
  std::uint64_t max_body_bytes = 0;
  std::optional<Clock::time_point> deadline;  // of the whole call, set once
  std::string ca_pem;
  // A hop answered its compressed body with a 4xx: the body goes plain
  // from then on (once more to that hop, then wherever it leads).
  bool plain_only = false;
  // Where a compressed body went, when one did.
  std::optional<Origin> compressed_to;
};

// What failure texts show of a URL: never a name or password in it.
std::string shown(const std::string& url) { return text::without_user_info(url); }

Failure call_timed_out(const Call& call) {
  return Failure(FailureKind::NetworkError, "Call timed out: no complete answer within " +
                                                std::to_string(call.time_limit.count()) +
                                                " seconds: " + shown(call.url));
}

// The handle is not reset between calls (a reset would also turn the cookie
// engine off): every option that differs per call is set here.
void set_transfer_options(CURL* h, Transfer& t, const Call& call, bool fresh_connection, long time_left_ms) {
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  // A body goes on a connection of its own, opened for it and closed after
  // it: a kept connection that the server closes once it has read the
  // request looks stale, and libcurl would send the body once more on a
  // new one. A request without a body may be sent again.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh_connection || call.send_body ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, call.send_body ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // HTTP/1.1 only: over HTTP/2 a refused stream makes libcurl send a body
  // once more by itself.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca_blob{const_cast<char*>(call.ca_pem.data()), call.ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  detail::apply_tls_backend_options(h);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.request.connect_timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, time_left_ms);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, detail::accept_encoding_header().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, detail::on_prerequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, detail::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The caller's headers for this hop (the origin-bound ones only while the
// call stays on its first origin); the User-Agent goes to its own option.
curl_slist* caller_headers(CURL* h, const Call& call) {
  curl_slist* headers = nullptr;
  bool has_user_agent = false;
  for (const auto& [name, value] : call.request.headers) {
    const bool bound = std::any_of(call.request.origin_bound_headers.begin(), call.request.origin_bound_headers.end(),
                                   [&name = name](const std::string& b) { return text::iequals(b, name); });
    if (bound && !call.keep_bound_headers) continue;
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
  return headers;
}

// The proxy that libcurl's variables or the system name for the calls,
// without any user name or password, or "".
std::string proxy_in_use() {
  std::string proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const auto value = get_env(name); value && !value->empty()) {
      proxy = *value;
      break;
    }
  }
  if (proxy.empty() && system_proxy()) proxy = system_proxy()->proxy;
  if (const std::size_t at = proxy.rfind('@'); at != std::string::npos) {
    const std::size_t scheme = proxy.find("://");
    proxy = (scheme != std::string::npos && scheme < at ? proxy.substr(0, scheme + 3) : "") + proxy.substr(at + 1);
  }
  return text::last_code_points(proxy, 200);
}

// The failure of a transfer that did not end well, by what stopped it.
[[noreturn]] void throw_transfer_failure(const Call& call, const Transfer& t, CURLcode rc) {
  const Request& request = call.request;
  const std::string& url = call.url;
  if (t.call_timed_out || (rc == CURLE_OPERATION_TIMEDOUT && call.deadline && Clock::now() >= *call.deadline))
    throw call_timed_out(call);
  if (t.read_timed_out)
    throw Failure(FailureKind::NetworkError, "Read timed out: no data from the server for " +
                                                 std::to_string(request.read_timeout.count()) +
                                                 " seconds: " + shown(url));
  if (t.too_slow)
    throw Failure(FailureKind::NetworkError,
                  "Download too slow: fewer than " + std::to_string(request.min_bytes_per_second) +
                      " bytes per second over " + std::to_string(request.low_speed_window.count()) +
                      " seconds: " + shown(url));
  if (t.body_too_large)
    throw Failure(FailureKind::HTTPError, "Refused an answer body larger than " + std::to_string(call.max_body_bytes) +
                                              " bytes: " + shown(url));
  if (t.headers_too_large)
    throw Failure(FailureKind::HTTPError, "Refused an answer with more than " + std::to_string(MAX_HEADER_BYTES) +
                                              " bytes or " + std::to_string(MAX_HEADER_LINES) +
                                              " lines of headers and trailers: " + shown(url));
  if (t.refused_encoding)
    throw Failure(FailureKind::HTTPError, "Refused an answer in a content encoding that was not offered (" +
                                              *t.refused_encoding + "): " + shown(url));
  const std::string what = curl_easy_strerror(rc);
  const bool tls = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                   rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM;
  // A call that went through a proxy says which: its refusal reads like the
  // portal's otherwise.
  const std::string proxy = proxy_in_use();
  throw Failure(tls ? FailureKind::SSLError : FailureKind::NetworkError,
                what + " (" + std::to_string(rc) + "): " + shown(url) +
                    (proxy.empty() ? "" : " (through the proxy " + proxy + ")"));
}

// After a redirect status: true when the call goes on to the Location (the
// call's URL, method and body changed for the next hop), false when there
// is none to follow.
bool follow_redirect(CURL* h, Call& call, long status, const std::optional<Origin>& first_origin, int hop) {
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return false;
  if (hop + 1 > MAX_REDIRECTS)
    throw Failure(FailureKind::HTTPError, "Too many redirects (more than 10): " + shown(call.request.url));
  const std::string next = location;
  if (!text::is_https(next))
    throw Failure(FailureKind::HTTPError, "Refused a redirect to a URL that is not https: " + shown(next));
  if (call.request.redirect_allowed && !call.request.redirect_allowed(next))
    throw Failure(FailureKind::HTTPError, "Refused a redirect to a URL that is not allowed: " + shown(next));
  if (origin_of(next) != first_origin) call.keep_bound_headers = false;
  // As browsers do: 303 always, and 301/302 after a POST, go on as GET.
  if (status == 303 || ((status == 301 || status == 302) && call.method == "POST")) {
    if (call.method != "HEAD") call.method = "GET";
    call.send_body = false;
  }
  call.url = next;
  return true;
}

// The hops of one call, under the call's one deadline.
Response perform_hops(Client& client, Call& call, const std::function<void(std::string_view)>* sink) {
  const Request& request = call.request;
  CURL* h = client.state->handle;
  const auto first_origin = origin_of(call.url);

  // The compressed body, made once the first hop may carry it.
  const bool may_compress = request.gzip_when_accepted && request.body.size() >= MIN_GZIP_BODY_BYTES &&
                            !has_header(request, "Content-Encoding");
  std::optional<std::string> packed;

  bool fresh_connection = false;
  for (int hop = 0;; ++hop) {
    if (!text::is_https(call.url))
      throw Failure(FailureKind::HTTPError, "Refused to call a URL that is not https: " + shown(call.url));
    long time_left_ms = 0;  // 0: no limit
    if (call.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - Clock::now()).count();
      if (left <= 0) throw call_timed_out(call);
      // libcurl's own limit only backs up the progress watch, which names
      // the cause.
      time_left_ms = static_cast<long>(left) + 2000;
    }
    Transfer t;
    t.handle = h;
    t.sink = sink;
    t.read_timeout = request.read_timeout;
    t.deadline = call.deadline;
    t.max_body_bytes = call.max_body_bytes;
    if (!call.buffered) {
      t.min_bytes_per_second = request.min_bytes_per_second;
      t.low_speed_window = request.low_speed_window;
    }
    t.last_activity = Clock::now();
    set_transfer_options(h, t, call, fresh_connection, time_left_ms);
    // Cookies go to, and come from, the call's own origin only: a redirect
    // elsewhere (another port of the same host included) neither sees nor
    // replaces them.
    const bool cookie_hop = origin_of(call.url) == first_origin;
    if (!cookie_hop) curl_easy_setopt(h, CURLOPT_SHARE, nullptr);

    curl_slist* headers = caller_headers(h, call);
    // Decided per hop: a redirect to another origin gets the plain body.
    const bool gzip_hop = call.send_body && may_compress && !call.plain_only && gzip_announced(client, call.url);
    if (call.send_body) {
      if (!request.content_type.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
      const std::string* body = &request.body;
      if (gzip_hop) {
        if (!packed) packed = gzip_compress(request.body);
        body = &*packed;
        headers = curl_slist_append(headers, "Content-Encoding: gzip");
        call.compressed_to = origin_of(call.url);
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    } else if (call.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (cookie_hop)
      detail::bound_cookie_jar(h, client.state->jar_keeper, client.state->cookies, t.set_cookie_names);
    else
      curl_easy_setopt(h, CURLOPT_SHARE, client.state->share);

    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    if (rc != CURLE_OK && !call.send_body && !fresh_connection && t.status() == 0 && stale_connection_failure(h, rc)) {
      // A kept connection that the server had already closed: a request
      // without a body goes out once more on a new connection.
      fresh_connection = true;
      --hop;
      continue;
    }
    fresh_connection = false;
    const long status = t.status();
    if (status > 0) note_gzip_announcement(*client.state, call.url, t.headers);
    // The body of a redirect or a failure is not used: a fault in it (cut
    // off past the cap, an encoding libcurl cannot unpack) leaves the status.
    const bool body_unused = status >= 300 || (status > 0 && status < 200);
    if (body_unused && (t.discard_stopped || rc == CURLE_BAD_CONTENT_ENCODING)) rc = CURLE_OK;
    if (rc != CURLE_OK) throw_transfer_failure(call, t, rc);
    if (gzip_hop && status >= 400 && status < 500) {
      // The server refused the compressed body (a 415, or any other 4xx a
      // server that cannot unpack it may give): once more plain, to this
      // hop only, within the call's own deadline. Its word on gzip is not
      // taken again.
      distrust(*client.state, *call.compressed_to);
      call.plain_only = true;
      --hop;
      continue;
    }
    if (is_redirect(status) && follow_redirect(h, call, status, first_origin, hop)) continue;

    Response response;
    response.status = status;
    response.reason = t.reason;
    response.url = call.url;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    // A final answer that is not a success: a failure status, a redirect
    // that was not followed (no usable Location), or a switch to another
    // protocol (101), whose body is not the answer that was asked for.
    if (status < 200 || status >= 300) {
      std::string text = "HTTP " + std::to_string(status);
      if (!response.reason.empty()) text += " " + response.reason;
      Failure failure(FailureKind::HTTPError, text + " for url: " + shown(call.url));
      failure.http_status = status;
      throw failure;
    }
    return response;
  }
}

// The whole CA bundle at `path` (a link to one is fine), read without ever
// blocking on it.
std::string read_ca_bundle(const std::string& path) {
  try {
    return read_file_bounded(to_path(path), MAX_CA_BUNDLE_BYTES, FinalLink::followed);
  } catch (const ReadRefused& refused) {
    switch (refused.reason) {
      case ReadRefusal::not_regular:
        throw Failure(FailureKind::SSLError, "CA bundle unusable: not a regular file: " + path);
      case ReadRefusal::too_large:
        throw Failure(FailureKind::SSLError,
                      "CA bundle unusable: larger than " + std::to_string(MAX_CA_BUNDLE_BYTES) + " bytes: " + path);
      case ReadRefusal::cannot_read:
        break;
    }
    throw Failure(FailureKind::SSLError, std::string("CA bundle unusable: ") + refused.what());
  }
}

Response perform(Client& client, const Request& request, const std::function<void(std::string_view)>* sink) {
  validate(request);
  if (request.ca_bundle.empty())
    throw Failure(FailureKind::SSLError, "No CA bundle: the empty path names no CA certificates to verify " +
                                             text::without_user_info(request.url));
  Call call(request);
  // Read here, never by path inside the TLS library: a FIFO or a device in
  // its place must fail the call, not hold it.
  call.ca_pem = read_ca_bundle(request.ca_bundle);
  if (call.ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw Failure(FailureKind::SSLError, "CA bundle unusable: no certificate in it: " + request.ca_bundle);
  call.send_body = !request.body.empty() || call.method == "POST";
  call.buffered = sink == nullptr;
  call.time_limit = call.buffered ? request.call_time_limit : request.streamed_time_limit;
  call.max_body_bytes = call.buffered ? request.max_body_bytes : request.max_streamed_bytes;
  if (call.time_limit.count() > 0) call.deadline = Clock::now() + call.time_limit;
  try {
    return perform_hops(client, call, sink);
  } catch (...) {
    // Any failure of a call that went compressed, and the server's word on
    // gzip is no longer taken.
    if (call.compressed_to) distrust(*client.state, *call.compressed_to);
    throw;
  }
}

}  // namespace

Response send(Client& client, const Request& request) { return perform(client, request, nullptr); }

Response send_streamed(Client& client, const Request& request, const std::function<void(std::string_view)>& sink) {
  return perform(client, request, &sink);
}

}  // namespace kavrel::platform::http
