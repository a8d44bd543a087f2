// The task channel: one poll fetches the device's pending tasks, runs each
// through the dispatch table and reports each outcome right after it ran.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "agent/task_result.hpp"
#include "platform/http.hpp"

namespace kavrel::agent {

using TaskHandler = std::function<TaskResult(const nlohmann::ordered_json& parameters)>;

struct DispatchRow {
  std::string action;
  TaskHandler handler;
};

// The actions the agent carries out, compared in order, exactly.
const std::vector<DispatchRow>& dispatch_table();

// Runs one task through the dispatch table. Handler failures pass through.
TaskResult execute_agent_task(const nlohmann::ordered_json& task);

// The report object: task_id, status, exit_code, stdout, stderr.
nlohmann::ordered_json task_report(const std::string& task_id, const TaskResult& result);

// One poll with the command loop's client. Throws on the failures that end
// a poll; a handler's failure is reported as a failed task instead.
void poll_and_execute_tasks(platform::http::Client& client);

}  // namespace kavrel::agent
