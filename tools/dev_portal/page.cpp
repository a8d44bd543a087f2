// The portal's page for people: the devices it has seen and a form to queue
// a task, plus the queue endpoint that the page and the command line use.
#include "tools/dev_portal/portal_internal.hpp"

#include <openssl/crypto.h>

#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kavrel::devportal {
namespace {

constexpr const char* KNOWN_ACTIONS[] = {"scan_inventory", "uninstall_software", "scan_updates", "install_updates",
                                         "restart_service", "update_agent", "create_backup"};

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

std::string json_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Reply admin_page(Portal::State& state) {
  std::ostringstream html;
  html << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kavrel development portal</title>"
          "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
          "td,th{border:1px solid #bbb;padding:4px 8px;text-align:left;vertical-align:top}"
          "code{white-space:pre-wrap}</style></head><body>"
          "<h1>Kavrel development portal</h1><p><a href=\"/\">Refresh</a></p><h2>Devices</h2>";
  std::string datalist;
  for (const char* a : KNOWN_ACTIONS) datalist += std::string("<option value=\"") + a + "\">";
  {
    std::lock_guard lock(state.mutex);
    if (state.device_order.empty()) html << "<p>No device has reported yet.</p>";
    else
      html << "<table><tr><th>Device</th><th>Last report</th><th>Summary</th><th>Pending</th>"
              "<th>Last task report</th></tr>";
    for (const auto& key : state.device_order) {
      const DeviceRecord& d = state.devices.at(key);
      html << "<tr><td>" << html_escape(key.first + "/" + key.second) << "</td><td>"
           << html_escape(d.last_telemetry_at.empty() ? "-" : d.last_telemetry_at) << "</td><td>"
           << html_escape(d.telemetry.empty() ? "-" : telemetry_summary(d.telemetry.back())) << "</td><td>"
           << d.pending.size() << "</td><td>"
           << html_escape(d.task_reports.empty() ? "-" : task_report_summary(d.task_reports.back())) << "</td></tr>";
    }
    if (!state.device_order.empty()) html << "</table>";
  }
  std::string first_org = "DEV", first_device = "0001";
  {
    std::lock_guard lock(state.mutex);
    if (!state.device_order.empty()) std::tie(first_org, first_device) = state.device_order.front();
  }
  html << "<h2>Queue a task</h2><form method=\"post\" action=\"/dev/queue\">"
       << "<input type=\"hidden\" name=\"admin_token\" value=\"" << html_escape(state.options.admin_token) << "\">"
       << "<p>Organisation <input name=\"organization_code\" value=\"" << html_escape(first_org) << "\"> "
       << "Device <input name=\"device_number\" value=\"" << html_escape(first_device) << "\"></p>"
       << "<p>Action <input name=\"action\" list=\"actions\" value=\"scan_inventory\" required>"
       << "<datalist id=\"actions\">" << datalist << "</datalist> "
       << "Id <input name=\"id\" placeholder=\"automatic\"></p>"
       << "<p>Parameters, one <code>name=value</code> a line:<br>"
       << "<textarea name=\"parameters\" rows=\"4\" cols=\"60\"></textarea></p>"
       << "<p><button type=\"submit\">Queue</button></p></form></body></html>";
  Reply reply;
  reply.body = html.str();
  reply.content_type = "text/html; charset=utf-8";
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

Reply admin_queue(Portal::State& state, const RecordedRequest& request) {
  const bool is_json = request.header("Content-Type").value_or("").find("json") != std::string::npos;
  std::string org, device, token;
  ordered_json task;
  if (is_json) {
    token = request.header(ADMIN_TOKEN_HEADER).value_or("");
    const ordered_json body = ordered_json::parse(request.body, nullptr, false);
    if (!same_secret(token, state.options.admin_token)) return Reply::json(403, {{"detail", "admin token refused"}});
    if (body.is_discarded() || !body.is_object() || !body.contains("task") || !body["task"].is_object())
      return Reply::json(400, {{"detail", "expected {organization_code, device_number, task}"}});
    org = trim_upper(json_text(body.value("organization_code", ordered_json(""))));
    device = trim_upper(json_text(body.value("device_number", ordered_json(""))));
    task = body["task"];
  } else {
    const NameValues form = parse_form(request.body);
    token = field(form, "admin_token");
    if (!same_secret(token, state.options.admin_token)) return Reply::json(403, {{"detail", "admin token refused"}});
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
  if (org.empty() || device.empty()) return Reply::json(400, {{"detail", "organisation and device are required"}});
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

}  // namespace kavrel::devportal
