#include "agent/tasks.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "platform/json_text.hpp"
#include "platform/system.hpp"
#include "support/failure_of.hpp"

using namespace kavrel::agent;
using kavrel::test::failure_kind_of;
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

// The report names a task by the id as the portal wrote it: whole numbers
// past 64 bits keep every digit, and a number with a fraction or exponent
// its own form, instead of the floating-point value they became.
TEST(PendingTasks, IdsKeepTheTextThePortalWrote) {
  const PendingTasks pending =
      parse_pending_tasks(R"([{"id":18446744073709551616},{"id":12345678901234567890123},{"id":1e2},{"id":1.50},)"
                          R"({"id":18446744073709551615},{"id":-42},{"id":"t-1"},{"id":null},{},{"id":[1e2]},7])");
  const std::vector<std::string> expected = {"18446744073709551616",
                                             "12345678901234567890123",
                                             "1e2",
                                             "1.50",
                                             "18446744073709551615",
                                             "-42",
                                             "t-1",
                                             "",
                                             "",
                                             "[100.0]",
                                             ""};
  ASSERT_EQ(pending.list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pending_task_id(pending, i), expected[i]) << i;
}

TEST(PendingTasks, EmptyAnswersAreEmptyListsAndOthersAreRefused) {
  for (const char* empty : {"[]", "{}", "\"\"", " [ ] "}) EXPECT_TRUE(parse_pending_tasks(empty).list.empty()) << empty;
  const std::pair<std::string, std::string> refused[] = {
      {R"({"a":1})", "ValueError"},
      {"3", "ValueError"},
      {"", "JSONError"},
      {"[1,", "JSONError"},
  };
  for (const auto& [body, kind] : refused) {
    EXPECT_EQ(failure_kind_of([&] { parse_pending_tasks(body); }), kind) << body;
  }
}
