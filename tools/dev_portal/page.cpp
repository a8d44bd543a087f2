// The portal's admin side for people: the page (plain HTML, CSS and a
// little JavaScript, compiled in from the page folder), the JSON views it
// reads, and the queue endpoint that the page and the command line use.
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

std::string trim_upper(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  return text::ascii_upper(text);
}

std::string field(const NameValues& form, std::string_view name) {
  for (const auto& [n, v] : form)
    if (n == name) return v;
  return "";
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A task id as the agent reports it: a text unchanged, a number in digits.
std::string json_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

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

ordered_json device_summary(const DeviceKey& key, const DeviceRecord& d) {
  const ordered_json latest = d.telemetry.empty() ? ordered_json(nullptr) : d.telemetry.back();
  ordered_json last_task = nullptr;
  if (!d.task_reports.empty()) {
    const ordered_json& r = d.task_reports.back();
    last_task = {{"task_id", member(r, "task_id")},
                 {"status", member(r, "status")},
                 {"exit_code", member(r, "exit_code")},
                 {"reported_at", d.task_report_marks.back().at}};
  }
  return {{"organization_code", key.first},
          {"device_number", key.second},
          {"device_label", member(latest, "device_label")},
          {"hostname", member(latest, "hostname")},
          {"agent_version", member(latest, "agent_version")},
          {"os_info", member(latest, "os_info")},
          {"cpu_load", member(latest, "cpu_load")},
          {"ram_usage_pct", member(latest, "ram_usage_pct")},
          {"storage_free_pct", member(latest, "storage_free_pct")},
          {"alert", member(latest, "alert")},
          {"last_telemetry_at", d.last_telemetry_at},
          {"last_poll_at", d.last_poll_at},
          {"telemetry_count", d.telemetry.size()},
          {"pending", d.pending.size()},
          {"last_task", last_task}};
}

Reply devices_answer(Portal::State& state) {
  ordered_json list = ordered_json::array();
  std::lock_guard lock(state.mutex);
  for (const auto& key : state.device_order) list.push_back(device_summary(key, state.devices.at(key)));
  return Reply::json(200, list);
}

// One row of the task history.
struct HistoryRow {
  std::uint64_t order;  // rows with a higher order are newer
  ordered_json row;
};

ordered_json task_row(const ordered_json& task, const std::string& state_text) {
  return {{"id", member(task, "id").is_null() ? ordered_json("") : ordered_json(json_text(member(task, "id")))},
          {"action", member(task, "action")},
          {"parameters", member(task, "parameters")},
          {"state", state_text},
          {"handed_out_at", nullptr},
          {"reported_at", nullptr},
          {"status", nullptr},
          {"exit_code", nullptr},
          {"stdout", nullptr},
          {"stderr", nullptr}};
}

void add_report(ordered_json& row, const ordered_json& report, const Mark& mark) {
  row["state"] = "reported";
  row["reported_at"] = mark.at;
  for (const char* key : {"status", "exit_code", "stdout", "stderr"}) row[key] = member(report, key);
}

// Every task of the device, newest first: those waiting for the next poll,
// those handed out (with their report once it came) and reports of tasks
// that this portal did not hand out itself.
ordered_json task_history(const DeviceRecord& d) {
  std::vector<HistoryRow> rows;
  std::vector<bool> reported(d.handed_out.size(), false);
  for (std::size_t i = 0; i < d.handed_out.size(); ++i) {
    ordered_json row = task_row(d.handed_out[i].first, "handed out");
    row["handed_out_at"] = d.handed_out[i].second.at;
    rows.push_back({d.handed_out[i].second.seq, std::move(row)});
  }
  for (std::size_t r = 0; r < d.task_reports.size(); ++r) {
    const ordered_json& report = d.task_reports[r];
    const Mark& mark = d.task_report_marks[r];
    const std::string id = json_text(member(report, "task_id"));
    // The earliest task of that id, handed out before the report came,
    // that has no report yet.
    bool matched = false;
    for (std::size_t i = 0; i < d.handed_out.size() && !matched; ++i) {
      if (reported[i] || d.handed_out[i].second.seq > mark.seq) continue;
      if (json_text(member(d.handed_out[i].first, "id")) != id) continue;
      reported[i] = matched = true;
      add_report(rows[i].row, report, mark);
    }
    if (!matched) {
      ordered_json row = task_row({{"id", id}}, "reported");
      add_report(row, report, mark);
      rows.push_back({mark.seq, std::move(row)});
    }
  }
  for (std::size_t i = 0; i < d.pending.size(); ++i)
    rows.push_back({d.events + 1 + i, task_row(d.pending[i], "waiting for the next poll")});
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order > b.order; });
  ordered_json out = ordered_json::array();
  for (auto& r : rows) out.push_back(std::move(r.row));
  return out;
}

Reply device_answer(Portal::State& state, const RecordedRequest& request) {
  const DeviceKey key{request.param("organization_code").value_or(""), request.param("device_number").value_or("")};
  std::lock_guard lock(state.mutex);
  const auto it = state.devices.find(key);
  if (it == state.devices.end()) return refused(404, "no such device");
  const DeviceRecord& d = it->second;
  ordered_json times = ordered_json::array();
  for (auto m = d.telemetry_marks.rbegin(); m != d.telemetry_marks.rend() && times.size() < LISTED_REPORT_TIMES; ++m)
    times.push_back(m->at);
  ordered_json body = device_summary(key, d);
  body["telemetry"] = d.telemetry.empty() ? ordered_json(nullptr) : d.telemetry.back();
  body["telemetry_times"] = std::move(times);
  body["tasks"] = task_history(d);
  return Reply::json(200, body);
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
Reply downloads_answer(const Portal::State& state) {
  ordered_json list = ordered_json::array();
  const fs::path& root = state.options.downloads_dir;
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return Reply::json(200, list);
  std::vector<std::pair<std::string, fs::path>> files;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && files.size() < LISTED_DOWNLOADS; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (name.empty() || name.find_first_of(":\\") != std::string::npos || name.starts_with("..")) continue;
    files.emplace_back(name, it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, path] : files) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) continue;
    list.push_back({{"name", name},
                    {"size", size},
                    {"sha256", size <= HASHED_DOWNLOAD_BYTES ? file_sha256(path) : std::string()}});
  }
  return Reply::json(200, list);
}

Reply queue_answer(Portal::State& state, const RecordedRequest& request) {
  const bool is_json = request.header("Content-Type").value_or("").find("json") != std::string::npos;
  std::string org, device, token;
  ordered_json task;
  if (is_json) {
    token = request.header(ADMIN_TOKEN_HEADER).value_or("");
    if (!same_secret(token, state.options.admin_token)) return refused(403, "admin token refused");
    const ordered_json body = ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return refused(400, "the body is not JSON");
    if (!body.is_object() || !body.contains("task") || !body["task"].is_object())
      return refused(400, "expected {organization_code, device_number, task}");
    org = trim_upper(json_text(body.value("organization_code", ordered_json(""))));
    device = trim_upper(json_text(body.value("device_number", ordered_json(""))));
    task = body["task"];
  } else {
    // A plain form: parameters one name=value a line, as text.
    const NameValues form = parse_form(request.body);
    token = field(form, "admin_token");
    if (!same_secret(token, state.options.admin_token)) return refused(403, "admin token refused");
    org = trim_upper(field(form, "organization_code"));
    device = trim_upper(field(form, "device_number"));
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
  if (org.empty() || device.empty()) return refused(400, "organisation and device are required");
  {
    std::lock_guard lock(state.mutex);
    if (!task.contains("id")) {
      // The id goes first, as a portal writes it.
      ordered_json with_id = {{"id", state.next_task_id++}};
      for (const auto& item : task.items()) with_id[item.key()] = item.value();
      task = std::move(with_id);
    }
    state.device({org, device}).pending.push_back(task);
  }
  state.event("queued     " + org + "/" + device + "  " + task.dump());
  if (is_json) return Reply::json(200, {{"organization_code", org}, {"device_number", device}, {"queued", task}});
  Reply reply = Reply::redirect("/", 303);
  reply.content_type = "text/plain";
  return reply;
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
  if (!path.starts_with("/dev/api/")) return std::nullopt;
  if (!get) return refused(405, "use GET");
  if (!admin_header_accepted(state, request)) return no_store(refused(403, "admin token refused"));
  if (path == "/dev/api/devices") return no_store(devices_answer(state));
  if (path == "/dev/api/device") return no_store(device_answer(state, request));
  if (path == "/dev/api/downloads") return no_store(downloads_answer(state));
  return refused(404, "not found");
}

}  // namespace kavrel::devportal
