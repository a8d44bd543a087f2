#include "platform/http.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "platform/failure.hpp"
#include "platform/http_backend.hpp"
#include "platform/text.hpp"

namespace kavrel::platform::http {

namespace {

constexpr int MAX_REDIRECTS = 10;
// A CA bundle is a few hundred KiB of PEM; anything far larger is not one.
constexpr std::size_t MAX_CA_BUNDLE_BYTES = 16 * 1024 * 1024;
// Longest reason phrase kept for the failure text.
constexpr std::size_t MAX_REASON_CHARS = 160;
// Cookie names remembered per call, to tell which cookies were set anew.
constexpr std::size_t MAX_SET_COOKIE_NAMES = 256;

using Clock = std::chrono::steady_clock;

// Header values are trimmed of blanks and tabs only, as HTTP has them.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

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

// A control character other than the tab: in a header it would end the line
// (CR, LF) or the text (NUL) and let the rest pass as headers of its own.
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
  if (has_control(request.url) || request.url.find(' ') != std::string::npos)
    throw validation_error("The URL holds a blank, a line break, NUL or other control character");
}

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
    if (c >= 0x20 && c < 0x7f) {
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

const std::string& accept_encoding_header() {
  static const std::string text = [] {
    std::string out;
    for (const auto& e : offered_encodings()) out += (out.empty() ? "" : ", ") + e;
    return out.empty() ? std::string("identity") : out;
  }();
  return text;
}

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

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::string body;
  Headers headers;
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

// Watches for the server going quiet: once the connection is ready (newly
// opened or kept), any stretch of read_timeout without a byte moving in
// either direction ends the call; so does the call's own deadline.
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

// The cookie jar's order of age, which libcurl does not tell: each cookie
// by domain, path and name, oldest first, with its last seen Netscape line.
struct CookieAges {
  std::list<std::pair<std::string, std::string>> oldest_first;  // key, line
};

struct ClientState {
  CURL* handle = nullptr;
  // The jar lives in a share that a second handle also holds: libcurl takes
  // no cookie from the handle that has just received the most one answer
  // may set, so the jar is emptied and refilled through the other one.
  CURLSH* share = nullptr;
  CURL* jar_keeper = nullptr;
  CookieAges cookies;
  // The origin whose answers announced that it takes gzip request bodies.
  std::optional<Origin> gzip_origin;
  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState();
};

namespace {

std::vector<std::string> cookie_lines(CURL* h) {
  std::vector<std::string> lines;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) == CURLE_OK)
    for (curl_slist* item = list; item != nullptr; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

// domain, path and name of a Netscape cookie line (tab-separated: domain,
// subdomains, path, secure, expiry, name, value).
std::string cookie_key(std::string_view line, std::string* name_out) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 7) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  while (fields.size() < 7) fields.emplace_back();
  std::string_view domain = fields[0];
  if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
  if (name_out) *name_out = std::string(fields[5]);
  return text::ascii_lower(domain) + '\t' + std::string(fields[2]) + '\t' + std::string(fields[5]);
}

// After each transfer: notes which cookies are new or were set anew, and
// drops the ones set longest ago while the jar is over its limits.
void bound_cookie_jar(ClientState& state, const std::vector<std::string>& set_names) {
  const std::vector<std::string> lines = cookie_lines(state.handle);
  std::map<std::string, std::string> current;  // key -> line
  std::vector<std::string> current_order;
  for (const auto& line : lines) {
    std::string name;
    const std::string key = cookie_key(line, &name);
    if (current.emplace(key, line).second) current_order.push_back(key);
  }
  auto& ages = state.cookies.oldest_first;
  std::map<std::string, bool> kept;  // key -> unchanged since last seen
  for (auto it = ages.begin(); it != ages.end();) {
    const auto found = current.find(it->first);
    std::string name;
    cookie_key(it->second, &name);
    const bool set_again = std::find(set_names.begin(), set_names.end(), name) != set_names.end();
    if (found == current.end() || found->second != it->second || set_again) {
      it = ages.erase(it);  // gone, or set anew: re-entered below as newest
    } else {
      kept[it->first] = true;
      ++it;
    }
  }
  // The new and renewed cookies, newest last: in the order of the answers'
  // Set-Cookie lines, a later line being newer.
  std::vector<std::pair<std::ptrdiff_t, std::string>> fresh;  // line position, key
  for (const auto& key : current_order) {
    if (kept.count(key)) continue;
    std::string name;
    cookie_key(current[key], &name);
    const auto at = std::find(set_names.rbegin(), set_names.rend(), name);
    fresh.emplace_back(at == set_names.rend() ? -1 : set_names.rend() - at, key);
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, key] : fresh) ages.emplace_back(key, current[key]);

  std::size_t bytes = 0;
  for (const auto& [key, line] : ages) bytes += line.size();
  bool dropped = false;
  while (!ages.empty() && (ages.size() > MAX_COOKIES || bytes > MAX_COOKIE_BYTES)) {
    bytes -= ages.front().second.size();
    ages.pop_front();
    dropped = true;
  }
  if (!dropped) return;
  // libcurl can only empty the jar as a whole: refill it with the rest.
  curl_easy_setopt(state.jar_keeper, CURLOPT_COOKIELIST, "ALL");
  for (const auto& [key, line] : ages) curl_easy_setopt(state.jar_keeper, CURLOPT_COOKIELIST, line.c_str());
}

}  // namespace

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
  for (const auto& line : cookie_lines(client.state->handle)) {
    std::string name;
    cookie_key(line, &name);
    jar.names.push_back(name);
    jar.bytes += line.size();
  }
  return jar;
}

bool gzip_announced(const Client& client, const std::string& url) {
  const auto& announced = client.state->gzip_origin;
  return announced && origin_of(url) == *announced;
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

// What an answer from `url` says of gzip request bodies: its Accept-Encoding
// lines, taken together, replace what the client knew of that origin; an
// answer without one changes nothing.
void note_gzip_announcement(ClientState& state, const std::string& url, const Headers& headers) {
  std::string value;
  bool present = false;
  for (const auto& [name, v] : headers) {
    if (!text::iequals(name, "Accept-Encoding")) continue;
    value += (present ? "," : "") + v;
    present = true;
  }
  if (!present) return;
  const auto origin = origin_of(url);
  if (!origin) return;
  if (accepts_gzip(value))
    state.gzip_origin = origin;
  else if (state.gzip_origin == origin)
    state.gzip_origin.reset();
}

bool has_header(const Request& request, std::string_view wanted) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return text::iequals(header.first, wanted); });
}

Response perform_hops(Client& client, const Request& request, const std::function<void(std::string_view)>* sink,
                      bool& compressed, long& final_status) {
  validate(request);
  if (request.ca_bundle.empty())
    throw Failure(FailureKind::SSLError, "No CA bundle: the empty path names no CA certificates to verify " +
                                             text::without_user_info(request.url));
  // Read here, never by path inside the TLS library: a FIFO or a device in
  // its place must fail the call, not hold it.
  const std::string ca_pem = detail::read_ca_bundle(request.ca_bundle, MAX_CA_BUNDLE_BYTES);
  if (ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw Failure(FailureKind::SSLError, "CA bundle unusable: no certificate in it: " + request.ca_bundle);

  CURL* h = client.state->handle;
  std::string url = request.url;
  // What failure texts show of a URL: never a name or password in it.
  const auto shown = [](const std::string& u) { return text::without_user_info(u); };
  std::string method = request.method;
  bool send_body = !request.body.empty() || method == "POST";
  bool keep_bound_headers = true;
  const auto first_origin = origin_of(url);
  const bool buffered = sink == nullptr;
  const std::chrono::seconds time_limit = buffered ? request.call_time_limit : request.streamed_time_limit;
  const std::uint64_t max_body_bytes = buffered ? request.max_body_bytes : request.max_streamed_bytes;
  std::optional<Clock::time_point> deadline;
  if (time_limit.count() > 0) deadline = Clock::now() + time_limit;
  const auto call_timed_out = [&] {
    return Failure(FailureKind::NetworkError, "Call timed out: no complete answer within " +
                                                  std::to_string(time_limit.count()) + " seconds: " + shown(url));
  };

  // The compressed body, made once the first hop may carry it.
  const bool may_compress = request.gzip_when_accepted && request.body.size() >= MIN_GZIP_BODY_BYTES &&
                            !has_header(request, "Content-Encoding");
  std::optional<std::string> packed;

  bool fresh_connection = false;
  for (int hop = 0;; ++hop) {
    if (!text::is_https(url))
      throw Failure(FailureKind::HTTPError, "Refused to call a URL that is not https: " + shown(url));
    long time_left_ms = 0;  // 0: no limit
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) throw call_timed_out();
      // libcurl's own limit only backs up the progress watch, which names
      // the cause.
      time_left_ms = static_cast<long>(left) + 2000;
    }
    Transfer t;
    t.handle = h;
    t.sink = sink;
    t.read_timeout = request.read_timeout;
    t.deadline = deadline;
    t.max_body_bytes = max_body_bytes;
    if (!buffered) {
      t.min_bytes_per_second = request.min_bytes_per_second;
      t.low_speed_window = request.low_speed_window;
    }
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
    curl_blob ca_blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
    detail::apply_tls_backend_options(h);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, time_left_ms);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, accept_encoding_header().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    curl_slist* headers = nullptr;
    bool has_user_agent = false;
    for (const auto& [name, value] : request.headers) {
      const bool bound = std::any_of(request.origin_bound_headers.begin(), request.origin_bound_headers.end(),
                                     [&name = name](const std::string& b) { return text::iequals(b, name); });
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
    // Decided per hop: a redirect to another origin gets the plain body.
    const bool gzip_hop = send_body && may_compress && gzip_announced(client, url);
    if (send_body) {
      if (!request.content_type.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
      const std::string* body = &request.body;
      if (gzip_hop) {
        if (!packed) packed = gzip_compress(request.body);
        body = &*packed;
        headers = curl_slist_append(headers, "Content-Encoding: gzip");
        compressed = true;
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    bound_cookie_jar(*client.state, t.set_cookie_names);

    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    if (rc != CURLE_OK && !fresh_connection && t.status() == 0 && stale_connection_failure(h, rc)) {
      // A kept connection that the server had already closed: the request
      // never reached it, so it goes out once more on a new connection.
      fresh_connection = true;
      --hop;
      continue;
    }
    fresh_connection = false;
    const long status = t.status();
    if (status > 0) note_gzip_announcement(*client.state, url, t.headers);
    // The body of a redirect or a failure is not used: a fault in it (cut
    // off past the cap, an encoding libcurl cannot unpack) leaves the status.
    const bool body_unused = status >= 300 || (status > 0 && status < 200);
    if (body_unused && (t.discard_stopped || rc == CURLE_BAD_CONTENT_ENCODING)) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      if (t.call_timed_out || (rc == CURLE_OPERATION_TIMEDOUT && deadline && Clock::now() >= *deadline))
        throw call_timed_out();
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
        throw Failure(FailureKind::HTTPError,
                      "Refused an answer body larger than " + std::to_string(max_body_bytes) + " bytes: " + shown(url));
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
      throw Failure(tls ? FailureKind::SSLError : FailureKind::NetworkError,
                    what + " (" + std::to_string(rc) + "): " + shown(url));
    }

    if (is_redirect(status)) {
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (hop + 1 > MAX_REDIRECTS)
          throw Failure(FailureKind::HTTPError, "Too many redirects (more than 10): " + shown(request.url));
        const std::string next = location;
        if (!text::is_https(next))
          throw Failure(FailureKind::HTTPError, "Refused a redirect to a URL that is not https: " + shown(next));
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
    // A final answer that is not a success: a failure status, a redirect
    // that was not followed (no usable Location), or a switch to another
    // protocol (101), whose body is not the answer that was asked for.
    if (status < 200 || status >= 300) {
      final_status = status;
      std::string text = "HTTP " + std::to_string(status);
      if (!response.reason.empty()) text += " " + response.reason;
      throw Failure(FailureKind::HTTPError, text + " for url: " + shown(url));
    }
    return response;
  }
}

Response perform(Client& client, const Request& request, const std::function<void(std::string_view)>* sink) {
  bool compressed = false;
  long final_status = 0;
  try {
    return perform_hops(client, request, sink, compressed, final_status);
  } catch (...) {
    // A 415, or any other failure of a call that went compressed, and the
    // server's word is no longer trusted: plain again until it says so anew.
    if (!compressed) throw;
    client.state->gzip_origin.reset();
    // A 415 says the body was refused unread: it goes once more, plain, in
    // this call, so that a server announcing what it then refuses costs a
    // round trip and never the report.
    if (final_status != 415) throw;
  }
  Request plain = request;
  plain.gzip_when_accepted = false;
  compressed = false;
  return perform_hops(client, plain, sink, compressed, final_status);
}

}  // namespace

Response send(Client& client, const Request& request) { return perform(client, request, nullptr); }

Response send_streamed(Client& client, const Request& request, const std::function<void(std::string_view)>& sink) {
  return perform(client, request, &sink);
}

}  // namespace kavrel::platform::http
