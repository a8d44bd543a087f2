// The pending-task answer on arbitrary text, through the dispatch and each
// action's checks of its parameters, up to the point where a task would
// start to act (nothing is ever run, downloaded or written). The answer
// reads as JSON or fails with JSONError; every check gives its verdict
// without failing; what passes a check holds what the action relies on; the
// backup's request file and the task report are plain one-line texts that
// read back as the values they were made from, a numeric id as the same
// number.
#include <algorithm>

#include "agent/actions/detail.hpp"
#include "agent/actions/uninstall.hpp"
#include "agent/actions/self_update_detail.hpp"
#include "agent/tasks.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using nlohmann::ordered_json;
using namespace kavrel;
using namespace kavrel::agent;

namespace {

bool is_plain_ascii_line(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

TaskResult check_uninstall(const ordered_json& parameters) {
  const std::string name = text::trim(text::member_text(parameters, "software_name"));
  if (!detail::valid_software_name(name)) return {1, "", "Invalid software name"};
  const std::size_t characters = text::code_point_count(name);
  FUZZ_CHECK(characters >= 1 && characters <= SOFTWARE_NAME_MAX_CHARACTERS);
  // The name reaches the script only as Base64, which gives it back whole.
  const std::string encoded = detail::script_value(name);
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos);
  FUZZ_CHECK(platform::base64_decode(encoded) == name);
  return {0, "checked", ""};
}

TaskResult check_update(const ordered_json& parameters) {
  const detail::UpdateRequest request = detail::update_request(parameters);
  const std::string prefix = detail::allowed_installer_prefix();
  if (const std::string refusal = detail::update_refusal(request, prefix); !refusal.empty()) return {1, "", refusal};
  FUZZ_CHECK(request.installer_url.starts_with(prefix));
  FUZZ_CHECK(request.installer_sha256.size() == 64);
  // The installer's file name is one name inside the updates folder.
  const std::string file = detail::installer_file_name(request.target_version);
  FUZZ_CHECK(file.find_first_of("\\/:") == std::string::npos);
  return {0, "checked", ""};
}

// The agent side of a backup: the parameters become the request file, which
// the child reads back (its own checks have a target of their own).
TaskResult check_backup(const ordered_json& parameters) {
  const std::string request = platform::ascii_json_text(parameters);
  FUZZ_CHECK(is_plain_ascii_line(request));
  FUZZ_CHECK(platform::parse_json(request, "Request file") == parameters);
  return {0, "checked", ""};
}

TaskResult check_task(const ordered_json& task) {
  const std::string action = text::member_text(task, "action");
  const auto& table = dispatch_table();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const DispatchRow& candidate) { return candidate.action == action; });
  if (row == table.end()) return {1, "", "Unsupported agent task: " + action};
  ordered_json parameters = ordered_json::object();
  if (const auto it = task.find("parameters"); it != task.end() && it->is_object()) parameters = *it;
  if (action == "uninstall_software") return check_uninstall(parameters);
  if (action == "update_agent") return check_update(parameters);
  if (action == "create_backup") return check_backup(parameters);
  return {0, "no parameters", ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ordered_json tasks;
  try {
    tasks = platform::parse_json(fuzz::as_text(data, size), "Malformed pending-task answer");
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::JSONError}));
    return 0;
  }
  // As the poll reads the answer: nothing to do, a list, or a failure.
  if (!tasks.is_array()) return 0;
  for (const ordered_json& task : tasks) {
    // The poll ends at the first member that is not an object.
    if (!task.is_object()) break;
    const std::string task_id = text::member_text(task, "id");
    if (const auto id = task.find("id"); id != task.end() && id->is_number())
      FUZZ_CHECK(platform::parse_json(task_id, "Reported id") == *id);
    const TaskResult result = check_task(task);
    const ordered_json report = task_report(task_id, result);
    const std::string wire = platform::to_wire(report);
    FUZZ_CHECK(wire.find('\n') == std::string::npos);
    FUZZ_CHECK(platform::parse_json(wire, "Task report") == report);
  }
  return 0;
}
