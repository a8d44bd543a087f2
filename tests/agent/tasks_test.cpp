/*
 * Follows a task from its JSON members, through the choice of an action, to the report made from
 * its exit code and output texts.
 */
#include "agent/tasks.hpp"

#include <gtest/gtest.h>

#include "platform/json_text.hpp"
#include "platform/system.hpp"

using namespace kavrel::agent;
using nlohmann::ordered_json;

TEST(TaskText, IdsAndActionsAsText) {
  // A missing id and a null one both give empty text, so neither stops the task from being
  // reported.
  const std::pair<ordered_json, std::string> cases[] = {
      {{{"id", 42}}, "42"},         {{{"id", "t-1"}}, "t-1"}, {{{"id", -3}}, "-3"},
      {ordered_json::object(), ""}, {{{"id", nullptr}}, ""},  {{{"id", 1.5}}, "1.5"},
  };
  for (const auto& [task, text] : cases) EXPECT_EQ(kavrel::text::member_text(task, "id"), text) << task.dump();
}

TEST(Dispatch, UnknownAndMiscasedActionsAreUnsupported) {
  // Actions are matched exactly, without trimming or case folding, and the message repeats the
  // text as it came.
  for (const char* action : {"Scan_Inventory", " scan_inventory", "reboot", ""}) {
    const auto result = execute_agent_task({{"id", 1}, {"action", action}});
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, std::string("Unsupported agent task: ") + action);
  }
  EXPECT_EQ(execute_agent_task({{"id", 1}}).stderr_text, "Unsupported agent task: ");
}

TEST(Dispatch, ScanInventoryCountsPrograms) {
  // The parameters are an array here, not an object; this action must not fail on that.
  const auto result = execute_agent_task({{"id", 1}, {"action", "scan_inventory"}, {"parameters", {1, 2}}});
  EXPECT_EQ(result.exit_code, 0u);
  if (!kavrel::platform::is_windows()) {
    EXPECT_EQ(result.stdout_text, "Inventory refreshed: 0 programs");
  }
  EXPECT_TRUE(result.stdout_text.starts_with("Inventory refreshed: "));
  EXPECT_EQ(result.stderr_text, "");
}

TEST(Report, KeysInOrderAndStatusFromExitCode) {
  // 0xC0000005 has to stay unsigned: read as a signed 32-bit number it would be reported as
  // -1073741819.
  const auto report = task_report("42", {0xC0000005u, "out", "err"});
  EXPECT_EQ(report.dump(),
            R"({"task_id":"42","status":"failed","exit_code":3221225477,"stdout":"out","stderr":"err"})");
  EXPECT_EQ(task_report("", {0, "", ""})["status"], "executed");
}
