// The task channel: one poll first sends again the results that the portal
// has not acknowledged, then fetches the device's pending tasks, runs each
// new one through the dispatch table and reports each outcome right after it
// ran. The journal (agent/journal.hpp) decides what is new: a task with a
// recorded result is never run again, its recorded result is reported
// instead, and one id runs once however often a poll lists it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/journal.hpp"
#include "agent/task_result.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace kavrel::agent {

using TaskHandler = std::function<TaskResult(const nlohmann::ordered_json& parameters)>;

struct DispatchRow {
  std::string action;
  TaskHandler handler;
};

// The actions the agent carries out, compared in order, exactly.
const std::vector<DispatchRow>& dispatch_table();

// The pending-task answer: the list, and the text in which the portal wrote
// each number that the JSON value cannot hold exactly.
struct PendingTasks {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  platform::NumberTexts numbers;
};
// Parses the body of the pending-task call. An empty object and an empty
// text count as an empty list; malformed JSON fails with JSONError, any other
// value than a list with ValueError.
PendingTasks parse_pending_tasks(std::string_view body);
// The id of element `index` of the list as text, as text::member_text gives it,
// except that a number keeps the text the portal wrote: a whole number past
// 64 bits its exact digits, a fraction or an exponent its own form, so the
// report names the task as the portal does.
std::string pending_task_id(const PendingTasks& pending, std::size_t index);

// Runs one task through the dispatch table. Handler failures pass through.
TaskResult execute_agent_task(const nlohmann::ordered_json& task);

// The report object: task_id, status, exit_code, stdout, stderr.
nlohmann::ordered_json task_report(const std::string& task_id, const TaskResult& result);

// How the channel's calls wait: the portal's limits, shorter in tests.
struct ChannelOptions {
  std::chrono::seconds read_timeout{20};
  // Asked before the pending-task call and before each new task starts:
  // once it says yes (the agent is stopping) no more tasks start, and those
  // not started are left for the portal to hand out again.
  std::function<bool()> should_stop;
};

// The report call of one recorded result, with its idempotency key.
platform::http::Request report_request(const JournalEntry& entry, const Config& config,
                                       const ChannelOptions& options = {});

// One poll with the command loop's client and journal, with the cycle's
// configuration. Throws on the
// failures that end a poll (the pending-task call and its answer); a
// handler's failure is reported as a failed task instead. A report that
// fails leaves its result in the journal, the later tasks of the poll still
// run, and the first such failure is thrown once the poll is through.
void poll_and_execute_tasks(platform::http::Client& client, TaskJournal& journal, const Config& config,
                            const ChannelOptions& options = {});
// The same with a journal of this poll alone and the configuration as it
// stands.
void poll_and_execute_tasks(platform::http::Client& client);

}  // namespace kavrel::agent
