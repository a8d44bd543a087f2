// The portal's admin side for people: the page (plain HTML, CSS and a
// little JavaScript, compiled in from the page folder), the JSON views it
// reads, and the endpoints that the page and the command line use to queue
// and cancel tasks and to delete devices.
//
// The page's files hold no device data and no secret, so anyone may load
// them; everything else needs the admin token: in the X-Dev-Admin-Token
// header, or as the "admin_token" field of a posted form. The page keeps the
// token in the browser and sends it in that header, so another site can
// neither read the device data nor queue a task.
#include "tools/dev_portal/portal_internal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace kavrel::devportal {
namespace {

namespace fs = std::filesystem;

// Telemetry times listed on a device page, newest first.
constexpr std::size_t LISTED_REPORT_TIMES = 100;
// Files listed under /downloads/, and the biggest one whose digest is taken.
constexpr std::size_t LISTED_DOWNLOADS = 200;
constexpr std::uintmax_t HASHED_DOWNLOAD_BYTES = 1ull << 30;

std::string field(const NameValues& form, std::string_view name) {
  for (const auto& [n, v] : form)
    if (n == name) return v;
  return "";
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ordered_json member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

Reply refused(int status, std::string_view detail) { return Reply::json(status, ordered_json{{"detail", detail}}); }

Reply no_store(Reply reply) {
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

// A file of the page. The policy lets the page run only its own script and
// style, talk only to this portal, and be framed by nobody.
Reply page_reply(std::string_view name, const char* content_type) {
  Reply reply;
  reply.body = std::string(page_file(name));
  reply.content_type = content_type;
  reply.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                             "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  return no_store(std::move(reply));
}

bool admin_header_accepted(const Portal::State& state, const RecordedRequest& request) {
  return same_secret(request.header(ADMIN_TOKEN_HEADER).value_or(""), state.options.admin_token);
}

// The heartbeat assumed for a device: the time between its last two
// reports, never less than the agent's shortest interval; the agent's
// default while there is only one.
constexpr std::int64_t SHORTEST_HEARTBEAT_MS = 30000;
constexpr std::int64_t DEFAULT_HEARTBEAT_MS = 60000;

std::int64_t heartbeat_ms(const DeviceRecord& d) {
  const auto& marks = d.telemetry_marks;
  if (marks.size() < 2) return DEFAULT_HEARTBEAT_MS;
  return std::max(SHORTEST_HEARTBEAT_MS, marks[marks.size() - 1].at_ms - marks[marks.size() - 2].at_ms);
}

// "online" while the last report is at most two heartbeats old, then
// "stale"; "never reported" for a device known only from polls or tasks.
std::string presence(const DeviceRecord& d, std::int64_t now_ms) {
  if (d.telemetry_marks.empty()) return "never reported";
  return now_ms - d.telemetry_marks.back().at_ms > 2 * heartbeat_ms(d) ? "stale" : "online";
}

}  // namespace

std::string system_name(const std::string& os_info) {
  // "Windows 10 (10.0.BUILD)": the major version stays 10 on Windows 11,
  // which the build tells: 22000 and later.
  const std::string prefix = "Windows 10 (10.0.";
  if (!os_info.starts_with(prefix) || !os_info.ends_with(")")) return os_info;
  const std::string build = os_info.substr(prefix.size(), os_info.size() - prefix.size() - 1);
  if (build.empty() || build.size() > 9 ||
      !std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return os_info;
  return std::stoul(build) >= 22000 ? "Windows 11 (10.0." + build + ")" : os_info;
}

namespace {

ordered_json device_summary(const DeviceKey& key, const DeviceRecord& d, std::int64_t now_ms) {
  const ordered_json latest = d.telemetry.empty() ? ordered_json(nullptr) : d.telemetry.back();
  ordered_json last_task = nullptr;
  if (!d.task_reports.empty()) {
    const ordered_json& r = d.task_reports.back();
    last_task = {{"task_id", member(r, "task_id")},
                 {"status", member(r, "status")},
                 {"exit_code", member(r, "exit_code")},
                 {"reported_at", utc_text(d.task_report_marks.back().at_ms)}};
  }
  return {
      {"organization_code", key.first},
      {"device_number", key.second},
      {"device_label", member(latest, "device_label")},
      {"hostname", member(latest, "hostname")},
      {"agent_version", member(latest, "agent_version")},
      {"os_info", member(latest, "os_info")},
      {"system", member(latest, "os_info").is_string() ? ordered_json(system_name(json_text(member(latest, "os_info"))))
                                                       : ordered_json(nullptr)},
      {"edition", latest.is_object() && latest.contains("windows_info") && latest["windows_info"].is_object()
                      ? member(latest["windows_info"], "Edition")
                      : ordered_json(nullptr)},
      {"cpu_load", member(latest, "cpu_load")},
      {"ram_usage_pct", member(latest, "ram_usage_pct")},
      {"storage_free_pct", member(latest, "storage_free_pct")},
      {"alert", member(latest, "alert")},
      {"presence", presence(d, now_ms)},
      {"heartbeat_seconds", heartbeat_ms(d) / 1000},
      {"last_telemetry_at", d.telemetry_marks.empty() ? "" : utc_text(d.telemetry_marks.back().at_ms)},
      {"last_poll_at", utc_text(d.last_poll_ms)},
      {"telemetry_count", d.telemetry_total},
      {"pending", d.pending.size()},
      {"last_task", last_task}};
}

Reply devices_answer(Portal::State& state) {
  ordered_json list = ordered_json::array();
  std::lock_guard lock(state.mutex);
  const std::int64_t now = state.now_ms();
  for (const auto& key : state.device_order) list.push_back(device_summary(key, state.devices.at(key), now));
  return Reply::json(200, {{"now", utc_text(now)}, {"devices", std::move(list)}});
}

// One row of the task history.
struct HistoryRow {
  std::uint64_t order;  // rows with a higher order are newer
  ordered_json row;
};

ordered_json task_row(const std::string& key, const ordered_json& task, const std::string& state_text) {
  return {{"key", key},
          {"id", member(task, "id").is_null() ? ordered_json("") : ordered_json(json_text(member(task, "id")))},
          {"action", member(task, "action")},
          {"parameters", member(task, "parameters")},
          {"state", state_text},
          {"queued_at", nullptr},
          {"handed_out_at", nullptr},
          {"cancelled_at", nullptr},
          {"reported_at", nullptr},
          {"status", nullptr},
          {"exit_code", nullptr},
          {"stdout", nullptr},
          {"stderr", nullptr}};
}

ordered_json queued_row(const TaskRecord& t, const std::string& state_text) {
  ordered_json row = task_row("q" + std::to_string(t.queued.seq), t.task, state_text);
  row["queued_at"] = utc_text(t.queued.at_ms);
  row["handed_out_at"] = t.handed_out.done() ? ordered_json(utc_text(t.handed_out.at_ms)) : ordered_json(nullptr);
  row["cancelled_at"] = t.cancelled.done() ? ordered_json(utc_text(t.cancelled.at_ms)) : ordered_json(nullptr);
  return row;
}

void add_report(ordered_json& row, const ordered_json& report, const Mark& mark) {
  row["state"] = "reported";
  row["reported_at"] = utc_text(mark.at_ms);
  for (const char* key : {"status", "exit_code", "stdout", "stderr"}) row[key] = member(report, key);
}

// Every task of the device, newest first: those waiting for the next poll,
// those handed out (with their report once it came), those taken back, and
// reports of tasks that this portal did not hand out itself. A report
// belongs to the earliest task of its id that was handed out before it and
// has no report yet.
std::vector<HistoryRow> task_history(const DeviceRecord& d) {
  std::vector<HistoryRow> rows;
  std::map<std::string, std::deque<std::size_t>> unreported;  // id -> rows of handed-out tasks, in order
  for (const auto& t : d.handed_out) {
    unreported[json_text(member(t.task, "id"))].push_back(rows.size());
    rows.push_back({t.handed_out.seq, queued_row(t, "handed out")});
  }
  std::vector<std::uint64_t> handed_seq;
  for (const auto& t : d.handed_out) handed_seq.push_back(t.handed_out.seq);
  for (std::size_t r = 0; r < d.task_reports.size(); ++r) {
    const ordered_json& report = d.task_reports[r];
    const Mark& mark = d.task_report_marks[r];
    const auto it = unreported.find(json_text(member(report, "task_id")));
    if (it != unreported.end() && !it->second.empty() && handed_seq[it->second.front()] < mark.seq) {
      add_report(rows[it->second.front()].row, report, mark);
      it->second.pop_front();
    } else {
      ordered_json row = task_row("r" + std::to_string(mark.seq), {{"id", member(report, "task_id")}}, "reported");
      add_report(row, report, mark);
      rows.push_back({mark.seq, std::move(row)});
    }
  }
  for (const auto& t : d.cancelled) rows.push_back({t.cancelled.seq, queued_row(t, "cancelled")});
  // Waiting tasks stay on top.
  for (const auto& t : d.pending)
    rows.push_back({(std::uint64_t{1} << 62) + t.queued.seq, queued_row(t, "waiting for the next poll")});
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order > b.order; });
  return rows;
}

// A page of the history: tasks_offset (default 0) and tasks_limit (default
// TASK_PAGE_ROWS, at most MAX_TASK_PAGE_ROWS).
constexpr std::size_t TASK_PAGE_ROWS = 50;
constexpr std::size_t MAX_TASK_PAGE_ROWS = 500;

std::size_t count_param(const RecordedRequest& request, const char* name, std::size_t fallback, std::size_t most) {
  const std::string text = request.param(name).value_or("");
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  return std::min<std::size_t>(std::stoul(text), most);
}

DeviceKey device_key(const ordered_json& object) {
  return {text::trimmed_upper(json_text(object.value("organization_code", ordered_json("")))),
          text::trimmed_upper(json_text(object.value("device_number", ordered_json(""))))};
}

Reply device_answer(Portal::State& state, const RecordedRequest& request) {
  const DeviceKey key{request.param("organization_code").value_or(""), request.param("device_number").value_or("")};
  std::lock_guard lock(state.mutex);
  const auto it = state.devices.find(key);
  if (it == state.devices.end()) return refused(404, "unknown device");
  const DeviceRecord& d = it->second;
  const std::int64_t now = state.now_ms();
  ordered_json times = ordered_json::array();
  for (auto m = d.telemetry_marks.rbegin(); m != d.telemetry_marks.rend() && times.size() < LISTED_REPORT_TIMES; ++m)
    times.push_back(utc_text(m->at_ms));
  const std::vector<HistoryRow> history = task_history(d);
  const std::size_t offset = std::min(count_param(request, "tasks_offset", 0, 1u << 30), history.size());
  const std::size_t limit =
      std::max<std::size_t>(1, count_param(request, "tasks_limit", TASK_PAGE_ROWS, MAX_TASK_PAGE_ROWS));
  ordered_json tasks = ordered_json::array();
  for (std::size_t i = offset; i < history.size() && i < offset + limit; ++i) tasks.push_back(history[i].row);
  ordered_json body = device_summary(key, d, now);
  body["now"] = utc_text(now);
  body["telemetry"] = d.telemetry.empty() ? ordered_json(nullptr) : d.telemetry.back();
  body["telemetry_times"] = std::move(times);
  body["tasks_total"] = history.size();
  body["tasks_offset"] = offset;
  body["tasks_limit"] = limit;
  body["tasks"] = std::move(tasks);
  return Reply::json(200, body);
}

// Tasks of every device (or of one, or of one id), newest first by their
// latest time, at most MAX_TASK_PAGE_ROWS: what "kavrel_dev_portal tasks"
// lists and waits on.
Reply tasks_answer(Portal::State& state, const RecordedRequest& request) {
  const std::string org = text::trimmed_upper(request.param("organization_code").value_or(""));
  const std::string dev = text::trimmed_upper(request.param("device_number").value_or(""));
  const std::optional<std::string> id = request.param("id");
  std::vector<std::pair<std::string, ordered_json>> found;  // (latest time, row)
  std::lock_guard lock(state.mutex);
  for (const auto& key : state.device_order) {
    if ((!org.empty() && key.first != org) || (!dev.empty() && key.second != dev)) continue;
    for (auto& h : task_history(state.devices.at(key))) {
      if (id && h.row["id"] != *id) continue;
      ordered_json row = {{"organization_code", key.first}, {"device_number", key.second}};
      std::string latest;
      for (auto& item : h.row.items()) {
        if (item.key().ends_with("_at") && item.value().is_string())
          latest = std::max(latest, item.value().get<std::string>());
        row[item.key()] = std::move(item.value());
      }
      found.emplace_back(std::move(latest), std::move(row));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < found.size() && list.size() < MAX_TASK_PAGE_ROWS; ++i)
    list.push_back(std::move(found[i].second));
  return Reply::json(200, {{"now", utc_text(state.now_ms())}, {"tasks", std::move(list)}});
}

// Lower-case hexadecimal SHA-256 of a file; "" when it cannot be read.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return "";
  }
  char buffer[65536];
  bool ok = true;
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) ok = EVP_DigestUpdate(ctx, buffer, got) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && in.eof() && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The files that GET /downloads/NAME serves: regular files below the
// downloads folder, reached without following a link, with names of the
// plain form that the download route admits.
// A download's name as a URL path: every byte but the unreserved ones and
// "/" percent-encoded.
std::string url_path(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

Reply downloads_answer(const Portal::State& state) {
  ordered_json list = ordered_json::array();
  const std::string origin = state.download_origin();
  const fs::path& root = state.options.downloads_dir;
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  if (!root.empty() && fs::is_directory(root, ec)) {
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && files.size() < LISTED_DOWNLOADS; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string name = it->path().lexically_relative(root).generic_string();
      if (name.empty() || name.find_first_of(":\\") != std::string::npos || name.starts_with("..")) continue;
      files.emplace_back(name, it->path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, path] : files) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) continue;
    list.push_back({{"name", name},
                    {"url", origin + DOWNLOADS_PREFIX + url_path(name)},
                    {"size", size},
                    {"sha256", size <= HASHED_DOWNLOAD_BYTES ? file_sha256(path) : std::string()}});
  }
  // The origin the URLs name is the one an agent must be built for: its
  // allowed download prefix is that origin followed by /downloads/.
  return Reply::json(200, {{"origin", origin}, {"files", std::move(list)}});
}

// The JSON body of an admin call sent by a script (the page or the command
// line), which carries the admin token in its header; nullopt and the
// refusal in `refusal` when it may not go on.
std::optional<ordered_json> admin_json(const Portal::State& state, const RecordedRequest& request, Reply& refusal) {
  if (!admin_header_accepted(state, request)) {
    refusal = refused(403, "admin token refused");
    return std::nullopt;
  }
  ordered_json body = ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refusal = refused(400, "the body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

// A device that has never reported nor polled: perhaps a typo.
bool never_heard_of(const DeviceRecord* d) { return !d || (d->telemetry_total == 0 && d->last_poll_ms == 0); }

// Queues `task` for each device in turn, each with its own id unless the
// task names one; the answer for each device in `results`.
std::optional<Reply> queue_for(Portal::State& state, const std::vector<DeviceKey>& targets, const ordered_json& task,
                               ordered_json& results) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(state.mutex);
    // Every device is checked before any task is queued.
    for (const auto& key : targets) {
      if (key.first.empty() || key.second.empty()) return refused(400, "organisation and device are required");
      const auto it = state.devices.find(key);
      if (it != state.devices.end() && it->second.pending.size() >= MAX_WAITING_TASKS)
        return refused(429, "too many tasks wait for " + key.first + "/" + key.second);
    }
    for (const auto& key : targets) {
      const auto it = state.devices.find(key);
      const bool unheard = never_heard_of(it == state.devices.end() ? nullptr : &it->second);
      DeviceRecord* device = state.device(key);
      if (!device) return refused(503, "too many devices");
      const TaskRecord& queued = state.queue(*device, task, true);
      ordered_json result = {{"organization_code", key.first},
                             {"device_number", key.second},
                             {"queued", queued.task},
                             {"queued_at", utc_text(queued.queued.at_ms)}};
      std::string line = "queued     " + key.first + "/" + key.second + "  " + queued.task.dump();
      if (unheard) {
        result["warning"] = key.first + "/" + key.second + " never reported to this portal";
        line += "  (never reported)";
      }
      results.push_back(std::move(result));
      lines.push_back(std::move(line));
    }
  }
  for (const auto& line : lines) state.event(line);
  return std::nullopt;
}

// POST /dev/queue: {organization_code, device_number, task} for one device,
// or {devices: [{organization_code, device_number}...], task} for several;
// or the plain form of a page without script.
Reply queue_answer(Portal::State& state, const RecordedRequest& request) {
  const bool is_json = request.header("Content-Type").value_or("").find("json") != std::string::npos;
  std::vector<DeviceKey> targets;
  bool several = false;
  ordered_json task;
  if (is_json) {
    Reply refusal;
    const auto body = admin_json(state, request, refusal);
    if (!body) return refusal;
    if (!body->contains("task") || !(*body)["task"].is_object())
      return refused(400, "expected {organization_code, device_number, task} or {devices, task}");
    task = (*body)["task"];
    if (body->contains("devices")) {
      const ordered_json& list = (*body)["devices"];
      if (!list.is_array() || list.empty() || list.size() > MAX_DEVICES)
        return refused(400, "devices must be a list of {organization_code, device_number}");
      for (const auto& d : list) {
        if (!d.is_object()) return refused(400, "devices must be a list of {organization_code, device_number}");
        targets.push_back(device_key(d));
      }
      several = true;
    } else {
      targets.push_back(device_key(*body));
    }
  } else {
    // A plain form: parameters one name=value a line, as text.
    const NameValues form = parse_form(request.body);
    if (!same_secret(field(form, "admin_token"), state.options.admin_token)) return refused(403, "admin token refused");
    targets.push_back(
        {text::trimmed_upper(field(form, "organization_code")), text::trimmed_upper(field(form, "device_number"))});
    task = ordered_json::object();
    if (const std::string id = field(form, "id"); !id.empty()) task["id"] = id;
    task["action"] = field(form, "action");
    ordered_json params = ordered_json::object();
    std::istringstream lines(field(form, "parameters"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto eq = line.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      params[line.substr(0, eq)] = line.substr(eq + 1);
    }
    task["parameters"] = params;
  }
  ordered_json results = ordered_json::array();
  if (auto refusal = queue_for(state, targets, task, results)) return std::move(*refusal);
  if (!is_json) {
    Reply reply = Reply::redirect("/", 303);
    reply.content_type = "text/plain";
    return reply;
  }
  if (several) return Reply::json(200, {{"results", std::move(results)}});
  return Reply::json(200, results[0]);
}

// POST /dev/cancel {organization_code, device_number, id}: takes back the
// waiting tasks of that id before the agent's next poll.
Reply cancel_answer(Portal::State& state, const RecordedRequest& request) {
  Reply refusal;
  const auto body = admin_json(state, request, refusal);
  if (!body) return refusal;
  const DeviceKey key = device_key(*body);
  const std::string id = json_text(body->value("id", ordered_json("")));
  std::size_t taken = 0;
  {
    std::lock_guard lock(state.mutex);
    const auto it = state.devices.find(key);
    if (it == state.devices.end()) return refused(404, "unknown device");
    taken = state.cancel(it->second, id);
  }
  if (taken == 0) return refused(404, "no task of that id waits for that device");
  state.event("cancelled  " + key.first + "/" + key.second + "  task " + id);
  return Reply::json(200, {{"organization_code", key.first}, {"device_number", key.second}, {"cancelled", taken}});
}

// POST /dev/delete {organization_code, device_number}: forgets the device,
// its reports and its tasks (an agent that reports again comes back).
Reply delete_answer(Portal::State& state, const RecordedRequest& request) {
  Reply refusal;
  const auto body = admin_json(state, request, refusal);
  if (!body) return refusal;
  const DeviceKey key = device_key(*body);
  bool forgotten = false;
  {
    std::lock_guard lock(state.mutex);
    forgotten = state.forget(key);
  }
  if (!forgotten) return refused(404, "unknown device");
  state.event("deleted    " + key.first + "/" + key.second);
  return Reply::json(200, {{"organization_code", key.first}, {"device_number", key.second}, {"deleted", true}});
}

}  // namespace

std::optional<Reply> admin_answer(Portal::State& state, const RecordedRequest& request) {
  const bool get = request.method == "GET" || request.method == "HEAD";
  const std::string& path = request.path;
  if (get) {
    if (path == "/" || path == "/index.html") return page_reply("index.html", "text/html; charset=utf-8");
    if (path == "/device") return page_reply("device.html", "text/html; charset=utf-8");
    if (path == "/dev/page.js") return page_reply("page.js", "text/javascript; charset=utf-8");
    if (path == "/dev/page.css") return page_reply("page.css", "text/css; charset=utf-8");
  }
  if (path == "/dev/queue") return request.method == "POST" ? queue_answer(state, request) : refused(405, "use POST");
  if (path == "/dev/cancel") return request.method == "POST" ? cancel_answer(state, request) : refused(405, "use POST");
  if (path == "/dev/delete") return request.method == "POST" ? delete_answer(state, request) : refused(405, "use POST");
  if (!path.starts_with("/dev/api/")) return std::nullopt;
  if (!get) return refused(405, "use GET");
  if (!admin_header_accepted(state, request)) return no_store(refused(403, "admin token refused"));
  if (path == "/dev/api/devices") return no_store(devices_answer(state));
  if (path == "/dev/api/device") return no_store(device_answer(state, request));
  if (path == "/dev/api/downloads") return no_store(downloads_answer(state));
  if (path == "/dev/api/tasks") return no_store(tasks_answer(state, request));
  return refused(404, "not found");
}

}  // namespace kavrel::devportal
