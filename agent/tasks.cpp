#include "agent/tasks.hpp"

#include "agent/actions/backup_job.hpp"
#include "agent/actions/restart.hpp"
#include "agent/actions/scan_inventory.hpp"
#include "agent/actions/self_update.hpp"
#include "agent/actions/uninstall.hpp"
#include "agent/actions/windows_update.hpp"
#include "agent/config.hpp"
#include "agent/log.hpp"
#include "agent/telemetry.hpp"
#include "platform/failure.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <optional>

namespace kavrel::agent {

using nlohmann::ordered_json;

namespace {

platform::http::Request channel_request(const std::string& method, const std::string& url, const Config& config) {
  platform::http::Request request;
  request.method = method;
  request.url = platform::http::with_query(url, agent_identity_params(config));
  request.headers = device_headers(config);
  request.ca_bundle = config.ca_bundle;
  return request;
}

}  // namespace

const std::vector<DispatchRow>& dispatch_table() {
  static const std::vector<DispatchRow> table = {
      {"uninstall_software",
       [](const ordered_json& parameters) {
         return uninstall_windows_software(text::trim(text::member_text(parameters, "software_name")));
       }},
      {"scan_inventory", [](const ordered_json&) { return scan_inventory(); }},
      {"scan_updates", [](const ordered_json&) { return run_windows_update_task(false); }},
      {"install_updates", [](const ordered_json&) { return run_windows_update_task(true); }},
      {"restart_service", [](const ordered_json&) { return schedule_agent_restart(); }},
      {"update_agent", schedule_agent_update},
      {"create_backup",
       [](const ordered_json& parameters) { return create_controlled_backup(parameters, configured_identity()); }},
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
  // Absent, null or non-object parameters become an empty object, so a handler can look up members
  // without testing the type first.
  if (auto it = task.find("parameters"); it != task.end() && it->is_object()) parameters = *it;
  for (const auto& row : dispatch_table())
    if (row.action == action) return row.handler(parameters);
  // An unknown action is a result, not an exception: the portal gets a failed report and the poll
  // goes on.
  return {1, "", "Unsupported agent task: " + action};
}

ordered_json task_report(const std::string& task_id, const TaskResult& result) {
  ordered_json report;
  report["task_id"] = task_id;
  // Only the exit code decides: text on stderr with exit code 0 is still "executed", while exit
  // code 5 is "failed".
  report["status"] = result.exit_code == 0 ? "executed" : "failed";
  report["exit_code"] = result.exit_code;
  report["stdout"] = result.stdout_text;
  report["stderr"] = result.stderr_text;
  return report;
}

platform::http::Request report_request(const JournalEntry& entry, const Config& config, const ChannelOptions& options) {
  auto request = channel_request("POST", agent_api_base(config) + "/agent/tasks/report", config);
  request.headers.emplace_back(IDEMPOTENCY_KEY_HEADER, report_idempotency_key(entry));
  request.body = platform::to_wire(task_report(entry.task_id, entry.result));
  request.content_type = "application/json";
  request.gzip_when_accepted = true;  // as the telemetry report
  request.read_timeout = options.read_timeout;
  return request;
}

namespace {

struct Reporter {
  platform::http::Client& client;
  TaskJournal& journal;
  const Config& config;
  const ChannelOptions& options;
  PollRecords& records;
  std::optional<Failure> failure;  // the first report that failed
  // The portal gave no answer that could be read, 429, or (while results
  // are sent again) a server error or 408, as opposed to a refusal, which
  // concerns one report: no more reports in this poll.
  bool stopped = false;
  bool resending = false;

  void log_notes() {
    for (const auto& note : journal.take_notes()) log_warning(cut_text(note));
  }

  // True when the portal acknowledged it.
  bool report(const JournalEntry& entry) {
    if (stopped) return false;
    try {
      platform::http::send(client, report_request(entry, config, options));
    } catch (const Failure& f) {
      const long status = f.http_status;
      if (status >= 400 && status < 500 && status != 408 && status != 429) {
        // A client error is the portal's last word on this report: sent
        // again it would be refused again.
        journal.refuse(entry.task_id);
        log_notes();
        log_warning("Task " + cut_text(entry.task_id) + ": the portal refused its report (" + cut_text(f.what()) +
                    "); it is not sent again");
        return false;
      }
      if (!failure) failure = f;
      // No answer, or a request to slow down: the portal is not taking
      // reports now. A server error ends the sending of results again (a
      // result of this poll is still tried once).
      if (f.kind != FailureKind::HTTPError || status == 429 || (resending && (status >= 500 || status == 408)))
        stopped = true;
      return false;
    } catch (const std::exception& e) {
      if (!failure) failure = Failure(FailureKind::Unknown, e.what());
      stopped = true;
      return false;
    }
    journal.acknowledge(entry.task_id);
    log_notes();
    records.info("Task " + cut_text(entry.task_id) + " reported with exit code " +
                 std::to_string(entry.result.exit_code));
    return true;
  }
};

TaskResult guarded_run(const ordered_json& task, const std::string& task_id, PollRecords& records) {
  try {
    return execute_agent_task(task);
  } catch (const std::exception& e) {
    records.error_details("Task " + cut_text(task_id) + " failed unexpectedly", e);
    return {1, "", e.what()};
  } catch (...) {
    const Failure unknown(FailureKind::Unknown, "Unknown failure");
    records.error_details("Task " + cut_text(task_id) + " failed unexpectedly", unknown);
    return {1, "", unknown.what()};
  }
}

}  // namespace

void poll_and_execute_tasks(platform::http::Client& client, TaskJournal& journal, const Config& config,
                            const ChannelOptions& options) {
  const std::string base = agent_api_base(config);
  // Past a number of records about the tasks of one poll, the rest are
  // counted and named in one summary record.
  PollRecords records;
  Reporter reporter{client, journal, config, options, records, std::nullopt};
  reporter.log_notes();

  // What the portal has not acknowledged goes first, oldest first.
  reporter.resending = true;
  for (const JournalEntry& entry : journal.unreported()) reporter.report(entry);
  reporter.resending = false;
  // A portal that did not answer a report, or answered it with a server
  // error or a request to slow down, is not polled in this cycle.
  if (reporter.stopped) throw *reporter.failure;

  const auto stopping = [&] { return options.should_stop && options.should_stop(); };
  if (stopping()) {
    if (reporter.failure) throw *reporter.failure;
    return;
  }

  auto poll_request = channel_request("GET", base + "/agent/tasks/pending", config);
  poll_request.read_timeout = options.read_timeout;
  const auto response = platform::http::send(client, poll_request);
  const PendingTasks pending = parse_pending_tasks(response.body);

  std::vector<std::string> seen;  // the ids of this poll
  std::size_t refused_ids = 0, waiting = 0, left = 0;
  const auto finish_poll = [&] {
    if (left > 0) log_info(std::to_string(left) + " task(s) not started: the agent is stopping");
    if (refused_ids > 0)
      log_warning(std::to_string(refused_ids) + " task(s) with an id longer than " +
                  std::to_string(JOURNAL_MAX_ID_BYTES) + " bytes were not run");
    if (waiting > 0)
      log_warning(std::to_string(waiting) +
                  " task(s) wait for the next poll: the task journal could not record their start (it is full "
                  "of results the portal has not acknowledged, or it cannot be written)");
  };
  for (std::size_t index = 0; index < pending.list.size(); ++index) {
    const ordered_json& task = pending.list[index];
    if (!task.is_object()) {
      finish_poll();
      throw Failure(FailureKind::ValueError, "Pending task is not a JSON object: " + std::string(task.type_name()));
    }
    const std::string task_id = pending_task_id(pending, index);
    if (task_id.size() > JOURNAL_MAX_ID_BYTES) {
      ++refused_ids;
      continue;
    }
    if (std::find(seen.begin(), seen.end(), task_id) != seen.end()) continue;
    seen.push_back(task_id);
    if (const auto recorded = journal.find(task_id)) {
      // Handed out again: the portal has no report of it, or lost it.
      // Whatever the journal knows is reported, nothing is run again.
      if (recorded->state == TaskState::unreported || recorded->state == TaskState::reported)
        reporter.report(*recorded);
      continue;
    }
    if (stopping()) {
      ++left;
      continue;
    }
    if (!journal.begin(task_id, text::member_text(task, "action"))) {
      ++waiting;
      continue;
    }
    const TaskResult result = guarded_run(task, task_id, records);
    const JournalEntry entry = journal.finish(task_id, result);
    reporter.log_notes();
    records.info("Task " + cut_text(task_id) + " finished with exit code " + std::to_string(result.exit_code));
    reporter.report(entry);
  }
  finish_poll();
  if (reporter.failure) throw *reporter.failure;
}

void poll_and_execute_tasks(platform::http::Client& client) {
  TaskJournal journal;
  poll_and_execute_tasks(client, journal, read_config());
}

}  // namespace kavrel::agent
