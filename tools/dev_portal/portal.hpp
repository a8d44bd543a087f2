// The development portal: a small HTTPS server on loopback that answers the
// agent's three portal calls and serves downloads. The development command
// runs it for people; the tests run it in-process, script its answers and
// read what arrived.
#pragma once

#include "tools/dev_portal/certificates.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/name_values.hpp"

namespace kavrel::devportal {

using ordered_json = nlohmann::ordered_json;

// Where the agent's calls live unless a test picks another prefix.
inline constexpr const char* DEFAULT_API_PREFIX = "/kavrel-api/api/v1";
inline constexpr const char* TELEMETRY_SUFFIX = "/telemetry";
inline constexpr const char* PENDING_SUFFIX = "/agent/tasks/pending";
inline constexpr const char* REPORT_SUFFIX = "/agent/tasks/report";
inline constexpr const char* DOWNLOADS_PREFIX = "/downloads/";
inline constexpr const char* SESSION_COOKIE = "kavrel_session";
inline constexpr const char* ADMIN_TOKEN_HEADER = "X-Dev-Admin-Token";

// One answer the portal gives instead of its own.
struct Reply {
  Reply() = default;
  Reply(int status_, std::string body_ = "", std::string content_type_ = "application/json", int delay_ms_ = 0)
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)), delay_ms(delay_ms_) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;    // waited before answering (cut short by stop())
  NameValues headers;  // added to the answer, e.g. Location, Set-Cookie
  // When set: the whole body's length is announced, only this many of its
  // bytes are sent, and then the connection is dropped.
  std::optional<std::size_t> cut_after;

  // A redirect to location: a path on this portal ("/x/telemetry") or a
  // whole URL, e.g. other_portal.url("/x/telemetry").
  static Reply redirect(std::string location, int status = 307);
  static Reply json(int status, const ordered_json& body);
};

// One request as it arrived.
struct RecordedRequest {
  std::size_t index = 0;   // 0, 1, 2... in order of arrival
  std::string method;      // "GET", "POST", ...
  std::string path;        // decoded path, without the query
  std::string target;      // path and query exactly as sent
  std::string query;       // raw query string without "?", "" when none
  bool has_query = false;  // a "?" was present (even with nothing after it)
  NameValues params;       // decoded query parameters in the order sent
  NameValues headers;      // every header (httplib sorts them by name; names as sent)
  std::string body;
  std::chrono::system_clock::time_point received;
  std::chrono::steady_clock::time_point received_steady;
  std::string remote_addr;
  // Filled in once the portal has answered (0 / "" while it is still
  // waiting for a delayed answer).
  int status = 0;
  std::string set_cookie;  // the session cookie set in the answer, if any

  // First value of a header or parameter, names of headers without regard
  // to letter case; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  bool path_ends_with(std::string_view suffix) const;
  // The body parsed as JSON; throws when it is not JSON.
  ordered_json json() const;
};

struct PortalOptions {
  std::string host = "127.0.0.1";       // address to listen on
  int port = 0;                         // 0: an ephemeral port
  KeyPair server;                       // certificate chain and key the server presents
  std::filesystem::path downloads_dir;  // GET /downloads/NAME serves from here ("" = 404 for all)
  std::filesystem::path reports_dir;    // when set, every stored report is also saved there as JSON
  // When set, the three agent calls need this X-Device-Token (else 401).
  std::string device_token;
  // When set, GET / (the page) and POST /dev/queue work, guarded by this token.
  std::string admin_token;
  bool session_cookie = true;  // set a session cookie on answers to requests without one
  // The requests kept for requests(): the last `max_recorded_requests`, and
  // the bodies of the latest ones up to `max_recorded_body_bytes` together
  // (older bodies are emptied), so that a long session holds bounded memory.
  std::size_t max_recorded_requests = 100000;
  std::size_t max_recorded_body_bytes = std::size_t{128} << 20;
  // Request bodies: whether gzip-compressed ones are taken, whether every
  // answer says so in "Accept-Encoding: gzip" (unless a scripted reply
  // names its own; without accept_gzip it is never said), and the most
  // bytes a body may hold once unpacked; past that the request is answered
  // 413. Other content codings are answered 415.
  bool accept_gzip = true;
  bool announce_gzip = true;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // When set, devices, their reports and their tasks are kept in this SQLite
  // file, read back at start: they survive a restart, and no task id is
  // given twice.
  std::filesystem::path database;
  // Telemetry reports kept per device, the latest ones (0: all).
  std::size_t telemetry_kept = 0;
  // How long a task handed out is the agent's: without a report by then,
  // the next poll hands it out again (the portal's side of a task whose
  // report was lost).
  std::chrono::milliseconds task_lease = std::chrono::minutes(10);
  // The origin that the download URLs on offer name, the one the agents are
  // built for (their allowed download prefix); "" = https://localhost:PORT.
  std::string download_origin;
  // The portal's clock for its time stamps and the stale mark (default: the
  // system clock).
  std::function<std::chrono::system_clock::time_point()> clock;
  // Called with one readable line per telemetry report, task poll and task
  // report (from the server's threads, one call at a time).
  std::function<void(const std::string&)> on_event;
};

class Portal {
 public:
  // Starts listening at once; throws std::runtime_error when the port or the
  // certificate cannot be used.
  explicit Portal(PortalOptions options);
  // Listens on 127.0.0.1 with an ephemeral port and certs.server.
  explicit Portal(const Certificates& certs);
  ~Portal();  // stop()
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  int port() const;
  // "https://HOST:PORT" followed by path; host "localhost" for programs
  // under Wine, which matches no IP-address names.
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
  // The origin of the download URLs on offer: options.download_origin, or
  // "https://localhost:PORT".
  std::string download_origin() const;
  // url(DEFAULT_API_PREFIX + "/telemetry")
  std::string telemetry_url(std::string_view host = "127.0.0.1") const;
  // Stops listening, cuts delays short, ends open connections (within
  // about a second) and waits for the server's threads. Idempotent.
  void stop();

  // Requests, in order of arrival, within the options' bounds.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path_suffix) const;
  void clear_requests();
  // Waits until at least count recorded requests match (match runs under
  // the portal's lock: it must not call the portal) or the path ends
  // with path_suffix, or the timeout passes; returns every match so far
  // (fewer than count on a time-out).
  std::vector<RecordedRequest> wait_for(const std::function<bool(const RecordedRequest&)>& match, std::size_t count = 1,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<RecordedRequest> wait_for(std::string_view path_suffix, std::size_t count = 1,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Scripted answers for requests whose path ends with path_suffix (the
  // longest matching suffix wins). Queued replies are used once each, in
  // order; then the sticky reply, if any; then the portal's own answer. A
  // scripted answer replaces the portal's own handling: no report is stored
  // and no task is handed out.
  void script(std::string_view path_suffix, Reply reply);
  void script(std::string_view path_suffix, std::vector<Reply> replies);
  void set_sticky(std::string_view path_suffix, Reply reply);
  void clear_scripts();

  // Tasks handed out at the next pending-task call of that device (matched
  // exactly on organization_code and device_number), and again at a later
  // one each time the task's lease ends without a report.
  void queue_task(std::string_view organization_code, std::string_view device_number, ordered_json task);
  std::vector<ordered_json> pending_tasks(std::string_view organization_code, std::string_view device_number) const;

  // Stored telemetry reports (keyed by the payload's organization_code and
  // device_number) and task reports (keyed by the query), newest last. A
  // report whose Idempotency-Key header the device sent before is
  // acknowledged ({"status": "duplicate"}) and not stored again.
  std::vector<ordered_json> telemetry_reports(std::string_view organization_code, std::string_view device_number) const;
  std::vector<ordered_json> task_reports(std::string_view organization_code, std::string_view device_number) const;
  // Every device seen in a report or a poll, as (organization_code, device_number).
  std::vector<std::pair<std::string, std::string>> devices() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

// The one-line summaries the development command prints.
std::string telemetry_summary(const ordered_json& payload);
std::string task_report_summary(const ordered_json& report);

// The system a report's "os_info" names, as the fleet view shows it:
// "Windows 10 (10.0.BUILD)" of build 22000 and later is Windows 11.
std::string system_name(const std::string& os_info);

}  // namespace kavrel::devportal
