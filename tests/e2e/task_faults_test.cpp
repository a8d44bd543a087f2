// The task channel under faults, in-process, against the hostile portal
// modelling a portal that hands out again every task whose report it has
// not acknowledged: whatever fails between a task handed out and its report
// acknowledged, once the fault clears every id handed out is acknowledged,
// every report of one id is the same report (one key, one body), and no
// task runs twice.
#include <gtest/gtest.h>

#include <map>

#include "agent/journal.hpp"
#include "agent/log.hpp"
#include "agent/tasks.hpp"
#include "support/agent_fixture.hpp"
#include "support/hostile_portal.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* PENDING = "/agent/tasks/pending";
constexpr const char* REPORT = "/agent/tasks/report";

struct FaultCase {
  const char* name;
  const char* path;  // which call gets the fault ("": none)
  Misbehaviour how;
  std::vector<std::string> tasks;
  // The agent ended while the first task ran: its journal says "running".
  bool killed_during_first = false;
  // Whether a cycle fails for it. A connection closed after the portal read
  // the report may be taken by the HTTP layer for a stale one and the body
  // sent once more; either way the portal sees one report.
  bool cycle_fails = true;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> THREE = {R"({"id": 1, "action": "scan_inventory"})", R"({"id": "b", "action": "x"})",
                                        R"({"id": 3, "action": "scan_inventory"})"};

const FaultCase CASES[] = {
    {"ReportAnswered500", REPORT, {.what = Hostility::server_error}, THREE},
    {"ReportAnswerHeldPastTheReadLimit", REPORT, {.what = Hostility::hold_answer, .hold_for = 4000ms}, THREE},
    {"PollAnswerHeldPastTheReadLimit", PENDING, {.what = Hostility::hold_answer, .hold_for = 4000ms}, THREE},
    {"ClosedAfterThePortalTookTheReport", REPORT, {.what = Hostility::close_after_request}, THREE, false, false},
    {"KilledDuringATaskAndStartedAgain", "", {}, THREE, true, false},
    {"OneIdTwiceInAPoll",
     "",
     {},
     {R"({"id": 7, "action": "scan_inventory"})", R"({"id": 8, "action": "x"})",
      R"({"id": 7, "action": "scan_inventory"})"},
     false,
     false},
};

class TaskFaults : public ::testing::TestWithParam<FaultCase> {};

std::string name_of(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

}  // namespace

TEST_P(TaskFaults, EveryTaskHandedOutIsAcknowledgedOnceAndRunOnce) {
  const FaultCase& c = GetParam();
  const fs::path dir = scratch_dir();
  kavrel::agent::reset_logging_for_tests();
  kavrel::agent::configure_logging({dir / "logs"});
  HostilePortal portal{portal_certificates()};
  ScopedEnv env{{"KAVREL_API_URL", portal.telemetry_url()},
                {"KAVREL_DEVICE_TOKEN", "t"},
                {"KAVREL_ORGANIZATION_CODE", "o"},
                {"KAVREL_DEVICE_NUMBER", "d"},
                {"KAVREL_CA_BUNDLE", portal_certificates().ca.cert.string()}};
  portal.offer_tasks(c.tasks);
  if (*c.path) portal.misbehave(c.path, c.how);
  fs::create_directories(dir / "tasks");
  if (c.killed_during_first) {
    // As the agent leaves it when it is ended while the task runs.
    auto journal = kavrel::agent::TaskJournal::open(dir / "tasks");
    ASSERT_TRUE(journal.begin("1", "scan_inventory"));
  }

  const kavrel::agent::ChannelOptions quick{1s, {}};
  std::vector<std::string> failures;
  {
    auto journal = kavrel::agent::TaskJournal::open(dir / "tasks");
    kavrel::platform::http::Client client;
    // A few cycles, as the command loop runs them, until nothing is left.
    for (int cycle = 0; cycle < 6; ++cycle) {
      try {
        kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config(), quick);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
      if (journal.unreported().empty() && cycle > 0) break;
    }
    EXPECT_TRUE(journal.unreported().empty());
  }
  portal.stop();
  if (c.cycle_fails) {
    EXPECT_FALSE(failures.empty()) << "the fault reaches the command loop";
  }

  // Every id acknowledged, each report of one id the same report.
  std::set<std::string> ids;
  for (const auto& task : c.tasks) {
    const auto parsed = nlohmann::json::parse(task);
    ids.insert(parsed["id"].is_string() ? parsed["id"].get<std::string>() : parsed["id"].dump());
  }
  const auto acknowledged = portal.acknowledged_ids();
  EXPECT_EQ(std::set<std::string>(acknowledged.begin(), acknowledged.end()), ids);
  std::map<std::string, std::pair<std::string, std::string>> first_report;  // id: key, body
  for (const auto& r : portal.requests()) {
    if (!r.path.ends_with(REPORT)) continue;
    const std::string id = nlohmann::json::parse(r.body)["task_id"].get<std::string>();
    const auto [it, added] = first_report.try_emplace(id, r.header("Idempotency-Key"), r.body);
    EXPECT_FALSE(it->second.first.empty());
    EXPECT_EQ(it->second.first, r.header("Idempotency-Key")) << id;
    EXPECT_EQ(it->second.second, r.body) << id;
  }
  // No task ran twice; one cut off by the end of the agent never ran again.
  std::map<std::string, int> runs;
  for (const auto& line : split_lines(read_file(dir / "logs" / "agent.log"))) {
    const auto at = line.find(" INFO Task ");
    const auto end = line.find(" finished with exit code ");
    if (at != std::string::npos && end != std::string::npos) ++runs[line.substr(at + 11, end - at - 11)];
  }
  for (const auto& id : ids) EXPECT_EQ(runs[id], c.killed_during_first && id == "1" ? 0 : 1) << id;
  if (c.killed_during_first) {
    const auto body = nlohmann::json::parse(first_report["1"].second);
    EXPECT_EQ(body["status"], "failed");
    EXPECT_EQ(body["stderr"], kavrel::agent::AGENT_ENDED_TEXT);
  }
  kavrel::agent::reset_logging_for_tests();
}

INSTANTIATE_TEST_SUITE_P(Faults, TaskFaults, ::testing::ValuesIn(CASES), name_of);
