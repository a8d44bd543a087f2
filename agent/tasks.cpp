#include "agent/tasks.hpp"

#include "agent/actions/restart.hpp"
#include "agent/actions/self_update.hpp"
#include "agent/actions/uninstall.hpp"
#include "agent/actions/windows_update.hpp"
#include "agent/backup_job.hpp"
#include "agent/config.hpp"
#include "agent/inventory.hpp"
#include "agent/log.hpp"
#include "platform/failure.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "platform/json.hpp"

namespace kavrel::agent {

using nlohmann::ordered_json;

namespace {

TaskResult scan_inventory(const ordered_json&) {
  const ordered_json inventory = cached_extended_inventory(true);
  size_t programs = 0;
  if (auto it = inventory.find("installed_software"); it != inventory.end() && it->is_array()) programs = it->size();
  return {0, "Inventory refreshed: " + std::to_string(programs) + " programs", ""};
}

platform::http::Request channel_request(const std::string& method, const std::string& url,
                                        const std::string& ca_bundle) {
  platform::http::Request request;
  request.method = method;
  request.url = platform::http::with_query(url, _agent_identity_params());
  request.headers = _device_headers();
  request.ca_bundle = ca_bundle;
  return request;
}

}  // namespace

const std::vector<DispatchRow>& dispatch_table() {
  static const std::vector<DispatchRow> table = {
      {"uninstall_software",
       [](const ordered_json& parameters) {
         return uninstall_windows_software(text::trim(text::member_text(parameters, "software_name")));
       }},
      {"scan_inventory", scan_inventory},
      {"scan_updates", [](const ordered_json&) { return run_windows_update_task(false); }},
      {"install_updates", [](const ordered_json&) { return run_windows_update_task(true); }},
      {"restart_service", [](const ordered_json&) { return schedule_agent_restart(); }},
      {"update_agent", schedule_agent_update},
      {"create_backup", [](const ordered_json& parameters) { return create_controlled_backup(parameters); }},
  };
  return table;
}

PendingTasks parse_pending_tasks(std::string_view body) {
  PendingTasks pending;
  ordered_json tasks =
      platform::parse_json(body, "Malformed pending-task answer", platform::JsonLimits{}, &pending.numbers, {"/*/id"});
  if ((tasks.is_object() && tasks.empty()) || (tasks.is_string() && tasks.get<std::string>().empty()))
    tasks = ordered_json::array();
  if (!tasks.is_array())
    throw Failure(FailureKind::ValueError, "Pending-task answer is not a list: " + std::string(tasks.type_name()));
  pending.list = std::move(tasks);
  return pending;
}

std::string pending_task_id(const PendingTasks& pending, std::size_t index) {
  const ordered_json& task = pending.list.at(index);
  if (task.is_object()) {
    if (const auto it = task.find("id"); it != task.end() && it->is_number_float()) {
      if (const auto source = pending.numbers.find("/" + std::to_string(index) + "/id");
          source != pending.numbers.end())
        return source->second;
    }
  }
  return text::member_text(task, "id");
}

TaskResult execute_agent_task(const ordered_json& task) {
  const std::string action = text::member_text(task, "action");
  ordered_json parameters = ordered_json::object();
  if (auto it = task.find("parameters"); it != task.end() && it->is_object()) parameters = *it;
  for (const auto& row : dispatch_table())
    if (row.action == action) return row.handler(parameters);
  return {1, "", "Unsupported agent task: " + action};
}

ordered_json task_report(const std::string& task_id, const TaskResult& result) {
  ordered_json report;
  report["task_id"] = task_id;
  report["status"] = result.exit_code == 0 ? "executed" : "failed";
  report["exit_code"] = result.exit_code;
  report["stdout"] = result.stdout_text;
  report["stderr"] = result.stderr_text;
  return report;
}

void poll_and_execute_tasks(platform::http::Client& client) {
  const std::string ca_bundle = choose_ca_bundle();
  const std::string base = _agent_api_base();

  const auto response = platform::http::send(client, channel_request("GET", base + "/agent/tasks/pending", ca_bundle));
  const PendingTasks pending = parse_pending_tasks(response.body);
  PollRecords records;

  for (std::size_t index = 0; index < pending.list.size(); ++index) {
    const ordered_json& task = pending.list[index];
    if (!task.is_object())
      throw Failure(FailureKind::ValueError, "Pending task is not a JSON object: " + std::string(task.type_name()));
    const std::string task_id = pending_task_id(pending, index);
    TaskResult result;
    try {
      result = execute_agent_task(task);
    } catch (const std::exception& e) {
      records.error_details("Task " + cut_text(task_id) + " failed unexpectedly", e);
      result = {1, "", e.what()};
    } catch (...) {
      const Failure unknown(FailureKind::Unknown, "Unknown failure");
      records.error_details("Task " + cut_text(task_id) + " failed unexpectedly", unknown);
      result = {1, "", unknown.what()};
    }
    auto request = channel_request("POST", _agent_api_base() + "/agent/tasks/report", ca_bundle);
    request.body = platform::to_wire(task_report(task_id, result));
    request.content_type = "application/json";
    request.gzip_when_accepted = true;  // as the telemetry report
    platform::http::send(client, request);
    records.info("Task " + cut_text(task_id) + " reported with exit code " + std::to_string(result.exit_code));
  }
}

}  // namespace kavrel::agent
