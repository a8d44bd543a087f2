#include <netinet/in.h>
#include <netinet/tcp.h>
#include "tools/dev_portal/portal_internal.hpp"
#include "tools/dev_portal/store.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace kavrel::devportal {
namespace {

namespace fs = std::filesystem;

// The biggest request body taken as it arrives; a bigger one is answered
// 413 unread. Unpacked, a body has the cap of the portal's options.
constexpr std::size_t MAX_REQUEST_BODY_BYTES = 64u << 20;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; url_decode uses the -1 to tell a
// real escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form text: "a%2Fb+c" becomes "a/b c". A broken escape such as "%zz" or a "%4" at the end
// is not an error; its characters are copied as they are.
std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// httplib adds the peer's and its own address as pseudo headers.
bool pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

RecordedRequest record_of(const httplib::Request& req, std::string body) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    rec.has_query = true;
    rec.query = req.target.substr(q + 1);
    if (const auto hash = rec.query.find('#'); hash != std::string::npos) rec.query.resize(hash);
    rec.params = parse_form(rec.query);
  }
  for (const auto& [name, value] : req.headers)
    if (!pseudo_header(name)) rec.headers.emplace_back(name, value);
  rec.body = std::move(body);
  rec.received = std::chrono::system_clock::now();
  rec.received_steady = std::chrono::steady_clock::now();
  rec.remote_addr = req.remote_addr;
  return rec;
}

using text::member_text;

// Gives "?" for a missing member. Floats go through a stream, whose default of six significant
// digits keeps event lines short: 12.3456789 is shown as 12.3457. Other values are shown as their
// JSON text.
std::string number_text(const ordered_json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "?";
  const auto& v = object[key];
  if (v.is_number_float()) {
    std::ostringstream out;
    out << v.get<double>();
    return out.str();
  }
  return v.dump();
}

// Keeps an event to one line: cuts at the first CR or LF, then shortens a longer text to 157
// characters plus "...", which makes exactly 160.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  if (line.size() > 160) line = line.substr(0, 157) + "...";
  return line;
}

// A name that is safe as one path segment.
std::string file_safe(std::string_view text) {
  // Replaces each character outside letters, digits, "-" and "_", so dots and slashes cannot form
  // another path: "../a" becomes "___a". An empty name becomes "_", and the result is cut to 64
  // characters. Different inputs can give the same name.
  std::string out;
  for (const char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  if (out.empty()) out = "_";
  return out.substr(0, 64);
}

// Makes a time stamp without colons for use in file names, such as 20300102T030405.006Z. Two
// reports can share a millisecond, so save_report adds a sequence number.
std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::ostringstream out;
  out << std::put_time(&tm, "%Y%m%dT%H%M%S") << '.' << std::setw(3) << std::setfill('0') << ms << 'Z';
  return out.str();
}

Reply refusal(int status, std::string_view detail) { return Reply::json(status, ordered_json{{"detail", detail}}); }

// Called with state.mutex held, by handlers whose call to state.device() returned null. The event
// line names the device that was turned away; the client gets a 503.
Reply too_many_devices(Portal::State& state, const DeviceKey& key) {
  state.event("refused    " + key.first + "/" + key.second + ": the portal keeps " + std::to_string(MAX_DEVICES) +
              " devices already");
  return refusal(503, "too many devices");
}

std::string device_label(const DeviceKey& key) { return key.first + "/" + key.second; }

// Saves a stored report beside the others of its device; returns the path
// or "" when reports are not kept on disk.
std::string save_report(Portal::State& state, const DeviceKey& key, const std::string& kind, const ordered_json& body) {
  if (state.options.reports_dir.empty()) return "";
  std::uint64_t seq;
  {
    // The lock covers only the counter, so that slow disk work does not hold up other requests.
    // The number keeps files apart when several threads save within the same millisecond.
    std::lock_guard lock(state.mutex);
    seq = ++state.files_saved;
  }
  const fs::path dir = state.options.reports_dir / (file_safe(key.first) + "-" + file_safe(key.second));
  // The error from creating the folder is not looked at by itself: if the folder is missing,
  // opening the file fails and the stream test below reports it. A failed save changes the event
  // line but not the answer to the device.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / (kind + "-" + utc_stamp() + "-" + std::to_string(seq) + ".json");
  std::ofstream out(file, std::ios::binary);
  out << body.dump(2) << '\n';
  if (!out) return "(could not save " + file.string() + ")";
  return file.string();
}

// Returns true when the request must be turned away, and then has filled in reply. An empty
// device_token option turns the check off. A missing header is an empty optional, which never
// equals the token, so it is refused like a wrong one.
bool token_refused(Portal::State& state, const RecordedRequest& rec, Reply& reply) {
  if (state.options.device_token.empty()) return false;
  if (rec.header("X-Device-Token") == state.options.device_token) return false;
  state.event("refused    " + rec.method + " " + rec.path + ": wrong or missing X-Device-Token");
  reply = refusal(401, "invalid device token");
  return true;
}

Reply telemetry_answer(Portal::State& state, const RecordedRequest& rec) {
  Reply reply;
  if (token_refused(state, rec, reply)) return reply;
  // Parsing without exceptions: malformed text gives a discarded value, so the device gets a 400
  // here instead of the 500 from the exception handler.
  ordered_json payload = ordered_json::parse(rec.body, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) {
    state.event("refused    telemetry that is not a JSON object (" + std::to_string(rec.body.size()) + " bytes)");
    return refusal(400, "telemetry must be a JSON object");
  }
  // Here the device is named by members of the body; polls and task reports name it in the query,
  // see query_device().
  const DeviceKey key{member_text(payload, "organization_code"), member_text(payload, "device_number")};
  const std::string saved = save_report(state, key, "telemetry", payload);
  // The summary must be made before add_telemetry, which takes the payload by move. Saving and
  // summing up both happen before the lock is taken.
  const std::string summary = telemetry_summary(payload);
  {
    std::lock_guard lock(state.mutex);
    DeviceRecord* device = state.device(key);
    if (!device) return too_many_devices(state, key);
    state.add_telemetry(*device, std::move(payload));
  }
  state.event(summary + (saved.empty() ? "" : "  saved: " + saved));
  return Reply::json(200, ordered_json{{"status", "accepted"}});
}

// A missing parameter becomes "", so a poll without any parameters is counted for the device whose
// two names are empty rather than refused.
DeviceKey query_device(const RecordedRequest& rec) {
  return {rec.param("organization_code").value_or(""), rec.param("device_number").value_or("")};
}

// Polling changes state: the tasks returned leave the pending list for good, so a second poll gets
// an empty array unless more were queued. The first poll of an unknown device also creates its
// record.
Reply pending_answer(Portal::State& state, const RecordedRequest& rec) {
  Reply reply;
  if (token_refused(state, rec, reply)) return reply;
  const DeviceKey key = query_device(rec);
  ordered_json tasks = ordered_json::array();
  {
    std::lock_guard lock(state.mutex);
    DeviceRecord* device = state.device(key);
    if (!device) return too_many_devices(state, key);
    for (auto& task : state.hand_out(*device)) tasks.push_back(std::move(task));
  }
  // The event line is built after the lock is released, from the local copy of the tasks.
  std::string line = "poll       " + device_label(key) + "  handed out " + std::to_string(tasks.size()) + " task(s)";
  for (const auto& t : tasks) line += "  [" + member_text(t, "id") + " " + member_text(t, "action") + "]";
  state.event(line);
  return Reply::json(200, tasks);
}

Reply report_answer(Portal::State& state, const RecordedRequest& rec) {
  Reply reply;
  if (token_refused(state, rec, reply)) return reply;
  ordered_json report = ordered_json::parse(rec.body, nullptr, false);
  if (report.is_discarded() || !report.is_object()) {
    state.event("refused    task report that is not a JSON object (" + std::to_string(rec.body.size()) + " bytes)");
    return refusal(400, "a task report must be a JSON object");
  }
  const DeviceKey key = query_device(rec);
  // The same report again (its answer was lost on the way, or the agent
  // could not tell): acknowledged, never stored twice.
  const std::string idempotency_key = rec.header("Idempotency-Key").value_or("").substr(0, 1024);
  const std::string task_id = member_text(report, "task_id");
  {
    std::lock_guard lock(state.mutex);
    DeviceRecord* device = state.device(key);
    if (!device) return too_many_devices(state, key);
    if (!idempotency_key.empty() && state.seen_report_key(*device, idempotency_key)) {
      state.mark_reported(*device, task_id);
      state.event("report     " + device_label(key) + "  task " + task_id + " again: already stored");
      return Reply::json(200, ordered_json{{"status", "duplicate"}});
    }
  }
  const std::string saved = save_report(state, key, "task-" + file_safe(task_id), report);
  const std::string summary = task_report_summary(report);
  {
    std::lock_guard lock(state.mutex);
    DeviceRecord* device = state.device(key);
    if (!device) return too_many_devices(state, key);
    state.mark_reported(*device, task_id);
    state.add_task_report(*device, std::move(report));
  }
  state.event("report     " + device_label(key) + "  " + summary + (saved.empty() ? "" : "  saved: " + saved));
  return Reply::json(200, ordered_json::object());
}

Reply download_answer(Portal::State& state, const RecordedRequest& rec) {
  const std::string name = rec.path.substr(std::string_view(DOWNLOADS_PREFIX).size());
  // Only plain relative names below the downloads folder: no "..", no
  // absolute or drive-qualified names, no backslashes or NUL bytes.
  bool bad = name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
             name.find('\0') != std::string::npos || name.find(':') != std::string::npos;
  // Checks each segment between slashes. Going on while start equals the size also catches a
  // trailing slash: for "a/" the second round starts at 2, sees an empty segment and refuses the
  // name.
  for (std::size_t start = 0; !bad && start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view seg = std::string_view(name).substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") bad = true;
    start = end + 1;
  }
  if (bad) return refusal(403, "download name refused");
  if (state.options.downloads_dir.empty()) return refusal(404, "no such download");
  std::error_code ec;
  // Both paths are resolved, symbolic links included, before they are compared. The file lies
  // below the root only if all of the root's components match the start of its path, that is, if
  // mismatch ran to root.end(). A link that leads out of the folder is thus refused, though its
  // name passed the checks above.
  const fs::path root = fs::weakly_canonical(state.options.downloads_dir, ec);
  const fs::path file = fs::weakly_canonical(root / name, ec);
  const auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (ec || root_end != root.end()) return refusal(403, "download name refused");
  if (!fs::is_regular_file(file, ec)) return refusal(404, "no such download");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  Reply reply;
  reply.body = bytes.str();
  reply.content_type = "application/octet-stream";
  return reply;
}

// Answers when no script applies. The device routes are matched by suffix, so any prefix in front
// of them works; downloads and the health path are compared with the path as received. A known
// route with the wrong method gives 405, not 404.
Reply default_answer(Portal::State& state, const RecordedRequest& rec) {
  const bool get = rec.method == "GET" || rec.method == "HEAD";
  const bool post = rec.method == "POST";
  // The agent keeps trailing "/" characters of a configured URL; the
  // portal answers such a path like the one without them.
  std::string_view route = rec.path;
  while (route.size() > 1 && route.back() == '/') route.remove_suffix(1);
  // These use the path without trailing slashes, so "/x//" counts as "/x". The download test below
  // keeps them, and download_answer then refuses a name that ends in a slash.
  if (ends_with(route, TELEMETRY_SUFFIX)) return post ? telemetry_answer(state, rec) : refusal(405, "use POST");
  if (ends_with(route, PENDING_SUFFIX)) return get ? pending_answer(state, rec) : refusal(405, "use GET");
  if (ends_with(route, REPORT_SUFFIX)) return post ? report_answer(state, rec) : refusal(405, "use POST");
  if (rec.path.rfind(DOWNLOADS_PREFIX, 0) == 0) return get ? download_answer(state, rec) : refusal(405, "use GET");
  if (rec.path == "/dev/health") return Reply::json(200, ordered_json{{"status", "ok"}});
  // Without an admin token admin_answer is not even asked, and its paths get the same 404 as
  // unknown ones. When it returns nothing, the request also falls through to the 404.
  if (!state.options.admin_token.empty())
    if (auto reply = admin_answer(state, rec)) return std::move(*reply);
  return refusal(404, "not found");
}

// Looks only for the cookie's name followed by "=", not for its value: whichever session value the
// client sends back, it gets no new cookie.
bool has_session_cookie(const RecordedRequest& rec) {
  for (const auto& [name, value] : rec.headers)
    if (text::iequals(name, "Cookie") && value.find(std::string(SESSION_COOKIE) + "=") != std::string::npos)
      return true;
  return false;
}

// A request body, unpacked by the HTTP library as its Content-Encoding
// says, and refused past the portal's cap on the unpacked bytes: a small
// compressed body can unpack to gigabytes.
struct ReadBody {
  std::string body;
  std::optional<Reply> refusal;
};

ReadBody read_body(const PortalOptions& options, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader) {
  ReadBody out;
  if (reader == nullptr) {
    out.body = req.body;
    return out;
  }
  bool over_cap = false;
  const bool read = (*reader)([&](const char* data, std::size_t length) {
    if (length > options.max_body_bytes - out.body.size()) {
      over_cap = true;
      return false;
    }
    out.body.append(data, length);
    return true;
  });
  // One coding at most, spelled as the server's own reader unpacks it
  // ("gzip"); anything else is refused as a coding, before the reader's
  // failure on it is taken for an unreadable body.
  const std::size_t codings = req.get_header_value_count("Content-Encoding");
  const std::string coding(text::trim(req.get_header_value("Content-Encoding")));
  const bool coding_taken =
      codings == 0 ||
      (codings == 1 && (coding.empty() || coding == "identity" || (coding == "gzip" && options.accept_gzip)));
  if (over_cap || (!read && res.status == 413)) {
    out.refusal = refusal(413, "request body too large");
  } else if (!coding_taken) {
    out.refusal = refusal(415, "unsupported content encoding");
  } else if (!read) {
    out.refusal = refusal(400, "unreadable request body");
  }
  if (out.refusal) {
    out.body.clear();
    // What is left of a body cut short is not read: the connection ends.
    out.refusal->headers.emplace_back("Connection", "close");
  }
  return out;
}

void handle(Portal::State& state, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader = nullptr) {
  ReadBody read = read_body(state.options, req, res, reader);
  RecordedRequest rec = record_of(req, std::move(read.body));
  std::optional<Reply> scripted = std::move(read.refusal);
  std::string set_cookie;
  std::size_t index;
  {
    std::lock_guard lock(state.mutex);
    index = state.record(rec);
    // The longest suffix that matches decides.
    const std::string* best = nullptr;
    for (auto& [suffix, replies] : state.queued)
      if (!replies.empty() && rec.path_ends_with(suffix) && (!best || suffix.size() > best->size())) best = &suffix;
    const std::string* best_sticky = nullptr;
    for (auto& [suffix, reply] : state.sticky)
      if (rec.path_ends_with(suffix) && (!best_sticky || suffix.size() > best_sticky->size())) best_sticky = &suffix;
    if (scripted) {
      // a refused body: no script is used up
    } else if (best && (!best_sticky || best->size() >= best_sticky->size())) {
      auto& replies = state.queued.find(*best)->second;
      scripted = std::move(replies.front());
      replies.pop_front();
    } else if (best_sticky) {
      scripted = state.sticky.find(*best_sticky)->second;
    }
    if (state.options.session_cookie && !has_session_cookie(rec))
      set_cookie =
          std::string(SESSION_COOKIE) + "=s" + std::to_string(++state.cookies_issued) + "; Path=/; Secure; HttpOnly";
  }
  state.changed.notify_all();

  Reply reply = scripted ? std::move(*scripted) : default_answer(state, rec);
  if (reply.delay_ms > 0) {
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return state.stopping; });
  }
  res.status = reply.status;
  bool says_codings = false;
  for (const auto& [name, value] : reply.headers) {
    res.set_header(name.c_str(), value);
    says_codings = says_codings || text::iequals(name, "Accept-Encoding");
  }
  if (state.options.accept_gzip && state.options.announce_gzip && !says_codings)
    res.set_header("Accept-Encoding", "gzip");
  if (!set_cookie.empty()) res.set_header("Set-Cookie", set_cookie);
  if (reply.cut_after) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t sent = std::min(*reply.cut_after, body->size());
    res.set_content_provider(body->size(), reply.content_type,
                             [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= sent) return false;  // drops the connection
                               return sink.write(body->data() + offset, sent - offset);
                             });
  } else {
    res.set_content(reply.body, reply.content_type.c_str());
  }
  {
    std::lock_guard lock(state.mutex);
    if (index >= state.first_request && index - state.first_request < state.requests.size()) {
      RecordedRequest& kept = state.requests[index - state.first_request];
      kept.status = reply.status;
      kept.set_cookie = set_cookie;
    }
  }
  state.changed.notify_all();
}

// An empty suffix would match every path, so it is refused with an exception.
std::string suffix_key(std::string_view suffix) {
  if (suffix.empty()) throw std::invalid_argument("a scripted reply needs a path suffix");
  return std::string(suffix);
}

}  // namespace

// Splits first and decodes afterwards, so an escaped "&" or "=" stays inside its name or value.
// Only the first "=" separates: "a=b=c" gives "a" and "b=c". Empty pieces are skipped, a name
// without "=" gets an empty value, and repeated names are all kept in order.
NameValues parse_form(std::string_view text) {
  NameValues out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(piece), "");
      else
        out.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// Turns milliseconds since 1970 into text, with 0 standing for no time at all.
std::string utc_text(std::int64_t ms) {
  if (ms == 0) return "";
  // Plain division rounds towards zero, which is wrong before 1970, so negative values are rounded
  // down and the milliseconds below are shifted to 0 to 999. For -1 this gives second -1 and 999
  // ms, that is 1969-12-31T23:59:59.999Z.
  const auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
      << ((ms % 1000) + 1000) % 1000 << 'Z';
  return out.str();
}

// Strings come out without quotes, so the ids 7 and "7" give the same text; cancel() relies on
// that.
std::string json_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void Portal::State::event(const std::string& line) {
  if (!options.on_event) return;
  // A mutex of its own lets only one thread at a time into the callback. state.mutex would not do
  // here, as too_many_devices calls this with it already held.
  std::lock_guard lock(event_mutex);
  options.on_event(line);
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::json(int status, const ordered_json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

// Header names are compared without regard to case and the first match wins; header_count shows
// whether there were more. Query parameters, by contrast, must match exactly in param().
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::iequals(n, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return text::iequals(h.first, name); }));
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

bool RecordedRequest::path_ends_with(std::string_view suffix) const { return ends_with(path, suffix); }

// Throws when the body is not valid JSON, unlike the handlers above, which answer 400.
ordered_json RecordedRequest::json() const { return ordered_json::parse(body); }

Portal::Portal(const Certificates& certs)
    : Portal([&] {
        PortalOptions options;
        options.server = certs.server;
        return options;
      }()) {}

Portal::Portal(PortalOptions options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  if (!state.options.database.empty()) {
    state.store = std::make_unique<Store>(state.options.database);
    state.store->load(state, state.options.telemetry_kept);
  }
  const std::string cert = state.options.server.cert.string();
  const std::string key = state.options.server.key.string();
  state.server = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1 && SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
  });
  if (!state.server->is_valid())
    throw std::runtime_error("portal: cannot use the certificate " + cert + " with " + key);
  httplib::SSLServer& srv = *state.server;
  // Short idle limits, so that stop() never waits long for a client that
  // keeps its connection open.
  srv.set_keep_alive_timeout(1);
  srv.set_keep_alive_max_count(1000);
  srv.set_read_timeout(2, 0);
  srv.set_write_timeout(5, 0);
  srv.set_payload_max_length(MAX_REQUEST_BODY_BYTES);
  srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // A second portal on a taken port must fail, not share it.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted sockets inherit it: answers go out without waiting for the
    // client's delayed acknowledgement of the headers.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  const auto handler = [s = &state](const httplib::Request& req, httplib::Response& res) { handle(*s, req, res); };
  // Bodies are read through the portal's own cap on their unpacked size.
  const auto with_body = [s = &state](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { handle(*s, req, res, &reader); };
  srv.Get(".*", handler);
  srv.Post(".*", with_body);
  srv.Put(".*", with_body);
  srv.Patch(".*", with_body);
  srv.Delete(".*", with_body);
  srv.Options(".*", handler);
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(ordered_json{{"detail", what}}.dump(), "application/json");
  });

  if (state.options.port == 0) {
    state.port = srv.bind_to_any_port(state.options.host);
    if (state.port <= 0) throw std::runtime_error("portal: cannot listen on " + state.options.host);
  } else {
    if (!srv.bind_to_port(state.options.host, state.options.port))
      throw std::runtime_error("portal: cannot listen on " + state.options.host + ":" +
                               std::to_string(state.options.port) + " (in use?)");
    state.port = state.options.port;
  }
  state.thread = std::thread([&srv] { srv.listen_after_bind(); });
  // stop() only works once the server runs; wait for that here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!srv.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!srv.is_running()) {
    stop();
    throw std::runtime_error("portal: the server did not start");
  }
}

Portal::~Portal() { stop(); }

// Can be called again: the destructor calls it even after an explicit stop, and joinable() then
// keeps the thread from being joined twice.
void Portal::stop() {
  State& state = *state_;
  {
    // Set before the server is stopped, since stopping waits for running handlers and a delayed
    // reply would otherwise hold it up for its full delay. Setting it under the mutex makes sure
    // that a handler about to wait does not miss the change.
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.changed.notify_all();
  // The constructor returns only once the server runs, so this reaches it.
  if (state.server) state.server->stop();
  if (state.thread.joinable()) state.thread.join();
}

int Portal::port() const { return state_->port; }

// Joins the parts as they are, so a path that is not empty must begin with "/".
std::string Portal::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(state_->port) + std::string(path);
}

std::string Portal::download_origin() const { return state_->download_origin(); }

std::string Portal::telemetry_url(std::string_view host) const {
  return url(std::string(DEFAULT_API_PREFIX) + TELEMETRY_SUFFIX, host);
}

std::size_t Portal::State::record(RecordedRequest rec) {
  const std::size_t index = rec.index = first_request + requests.size();
  recorded_body_bytes += rec.body.size();
  requests.push_back(std::move(rec));
  while (requests.size() > std::max<std::size_t>(options.max_recorded_requests, 1)) {
    recorded_body_bytes -= requests.front().body.size();
    requests.pop_front();
    ++first_request;
  }
  for (std::size_t i = std::max(bodies_emptied_to, first_request);
       recorded_body_bytes > options.max_recorded_body_bytes && i < first_request + requests.size(); ++i) {
    std::string& body = requests[i - first_request].body;
    recorded_body_bytes -= body.size();
    std::string().swap(body);
    bodies_emptied_to = i + 1;
  }
  return index;
}

std::vector<RecordedRequest> Portal::requests() const {
  std::lock_guard lock(state_->mutex);
  return {state_->requests.begin(), state_->requests.end()};
}

std::vector<RecordedRequest> Portal::requests(std::string_view path_suffix) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests)
    if (r.path_ends_with(path_suffix)) out.push_back(r);
  return out;
}

void Portal::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->first_request += state_->requests.size();
  state_->requests.clear();
  state_->recorded_body_bytes = 0;
}

// Waits until at least count recorded requests match, or the time is up. A timeout is no error:
// the result then holds fewer, so the caller has to check its size.
std::vector<RecordedRequest> Portal::wait_for(const std::function<bool(const RecordedRequest&)>& match,
                                              std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  std::vector<RecordedRequest> found;
  // Runs on each wake-up and looks through all records again, hence the clear(). The mutex is held
  // meanwhile, so match must not call Portal methods that lock it.
  const auto collect = [&] {
    found.clear();
    for (const auto& r : state_->requests)
      if (match(r)) found.push_back(r);
    return found.size() >= count;
  };
  state_->changed.wait_for(lock, timeout, collect);
  collect();
  return found;
}

std::vector<RecordedRequest> Portal::wait_for(std::string_view path_suffix, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  const std::string suffix(path_suffix);
  return wait_for([&](const RecordedRequest& r) { return r.path_ends_with(suffix); }, count, timeout);
}

// Each queued reply is used once, in the order given; when they run out, a sticky or the default
// answer takes over.
void Portal::script(std::string_view path_suffix, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[suffix_key(path_suffix)].push_back(std::move(reply));
}

void Portal::script(std::string_view path_suffix, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  auto& queue = state_->queued[suffix_key(path_suffix)];
  for (auto& r : replies) queue.push_back(std::move(r));
}

// Replaces an earlier sticky reply for the same suffix and stays in force until it is replaced or
// clear_scripts() is called.
void Portal::set_sticky(std::string_view path_suffix, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->sticky[suffix_key(path_suffix)] = std::move(reply);
}

void Portal::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->queued.clear();
  state_->sticky.clear();
}

// Makes one event line from a report. Members that are missing show as "?", and so do an alert
// that is not a boolean and a software list that is not an array, so a partial report still gives
// a line.
std::string telemetry_summary(const ordered_json& payload) {
  const DeviceKey key{member_text(payload, "organization_code"), member_text(payload, "device_number")};
  std::string alert = "?";
  if (payload.contains("alert") && payload["alert"].is_boolean()) alert = payload["alert"].get<bool>() ? "YES" : "no";
  std::string programs = "?";
  if (payload.contains("installed_software") && payload["installed_software"].is_array())
    programs = std::to_string(payload["installed_software"].size());
  return "telemetry  " + device_label(key) + "  host=" + member_text(payload, "hostname") +
         "  cpu=" + number_text(payload, "cpu_load") + "%  ram=" + number_text(payload, "ram_usage_pct") +
         "%  free-disk=" + number_text(payload, "storage_free_pct") + "%  alert=" + alert + "  programs=" + programs;
}

std::string task_report_summary(const ordered_json& report) {
  std::string line = "task " + member_text(report, "task_id") + "  " + member_text(report, "status") +
                     "  exit=" + number_text(report, "exit_code");
  // Only the first line of each output is shown, and an empty one is left out; the full text stays
  // in the stored report.
  const std::string out = first_line(member_text(report, "stdout"));
  const std::string err = first_line(member_text(report, "stderr"));
  if (!out.empty()) line += "  stdout: " + out;
  if (!err.empty()) line += "  stderr: " + err;
  return line;
}

}  // namespace kavrel::devportal
