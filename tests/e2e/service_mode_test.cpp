// Service mode: the heartbeat loop and the command thread against the test
// portal, as the real program (both builds) and in-process.
#include <gtest/gtest.h>

#include <thread>

#include "agent/log.hpp"
#include "agent/service.hpp"
#include "support/agent_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"
#include "build_info.h"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::Reply;

namespace {

class ServiceProgram : public ::testing::TestWithParam<Build> {};

std::string name_of(const ::testing::TestParamInfo<Build>& info) { return build_name(info.param); }

bool has_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
  for (const auto& l : lines)
    if (l.ends_with(tail)) return true;
  return false;
}

}  // namespace

TEST_P(ServiceProgram, FirstReportAndPollGoOutAtOnce) {
  const Build build = GetParam();
  KAVREL_REQUIRE_BUILD(build);
  const fs::path home = fresh_dir("service-" + build_name(build));
  Portal portal{portal_certificates()};
  portal.queue_task("ACME", "PC-001", {{"id", 42}, {"action", "scan_inventory"}});
  Child agent = spawn(agent_argv(build, {}, home), agent_env(build, portal, home));
  // The interval is 60 s and the command interval 30 s: both calls within
  // the first seconds show that neither loop waits before its first cycle.
  const auto reports = portal.wait_for("/agent/tasks/report", 1, std::chrono::seconds(25));
  const auto telemetry = portal.wait_for("/telemetry", 1, std::chrono::seconds(25));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(reports[0].json()["stdout"], "Inventory refreshed: 0 programs");
  // Give the heartbeat a moment to log its answer, then end the process as
  // the scheduled task would.
  // Both loops log after their answer came back; on Windows the probes'
  // processes make either one come last.
  const auto logged = [&](const char* text) {
    return read_file(agent_log(build, home)).find(text) != std::string::npos;
  };
  for (int i = 0; i < 100 && !(logged("Telemetry accepted") && logged("reported with exit code")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agent.kill();
  const auto lines = split_lines(read_file(agent_log(build, home)));
  EXPECT_TRUE(has_line_ending(lines, " INFO Kavrel Agent " KAVREL_AGENT_VERSION " started"));
  EXPECT_TRUE(has_line_ending(lines, " INFO Telemetry accepted: accepted"));
  EXPECT_TRUE(has_line_ending(lines, " INFO Task 42 reported with exit code 0"));
  EXPECT_FALSE(has_line_ending(lines, " INFO Kavrel Agent stopped"));
}

TEST_P(ServiceProgram, ASecondServiceAgentIsRefusedAndOnceRunsBesideIt) {
  const Build build = GetParam();
  KAVREL_REQUIRE_BUILD(build);
  const fs::path home = fresh_dir("service-second-" + build_name(build));
  Portal portal{portal_certificates()};
  Child first = spawn(agent_argv(build, {}, home, Program::quick_agent), agent_env(build, portal, home));
  ASSERT_EQ(portal.wait_for("/agent/tasks/pending", 1, std::chrono::seconds(25)).size(), 1u);
  // The quick agent waits two seconds for the lock, then gives up.
  Child second = spawn(agent_argv(build, {}, home, Program::quick_agent), agent_env(build, portal, home));
  const auto status = second.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kavrel::agent::ANOTHER_AGENT_RUNS_STATUS);
  // --once takes no lock.
  Child once = spawn(agent_argv(build, {"--once"}, home), agent_env(build, portal, home));
  EXPECT_EQ(once.wait(std::chrono::seconds(60)), std::optional<int>(0));
  // The first one goes on.
  const std::size_t polls = portal.requests("/agent/tasks/pending").size();
  EXPECT_GT(portal.wait_for("/agent/tasks/pending", polls + 1, std::chrono::seconds(25)).size(), polls);
  first.kill();
  const std::string log = read_file(agent_log(build, home));
  EXPECT_NE(log.find(" ERROR Another Kavrel Agent is running in service mode"), std::string::npos) << log;
  // The records tell the two agents apart: the refusal is not the first
  // agent's.
  const auto process_of = [&](const std::string& text) {
    for (const auto& line : split_lines(log))
      if (line.find(text) != std::string::npos) {
        const auto open = line.find(" [");
        return line.substr(open + 2, line.find(']', open) - open - 2);
      }
    return std::string();
  };
  const std::string started = process_of(" INFO Kavrel Agent ");
  const std::string refused = process_of(" ERROR Another Kavrel Agent");
  EXPECT_FALSE(started.empty());
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(started, refused);
}

INSTANTIATE_TEST_SUITE_P(Builds, ServiceProgram, ::testing::Values(Build::Linux, Build::Windows), name_of);

TEST(ServiceStop, SigtermEndsTheLinuxAgentInOrder) {
  const fs::path home = fresh_dir("service-sigterm");
  Portal portal{portal_certificates()};
  Child agent = spawn(agent_argv(Build::Linux, {}, home, Program::quick_agent), agent_env(Build::Linux, portal, home));
  ASSERT_EQ(portal.wait_for("/telemetry", 1, std::chrono::seconds(25)).size(), 1u);
  ASSERT_EQ(::kill(agent.pid, SIGTERM), 0);
  EXPECT_EQ(agent.wait(std::chrono::seconds(30)), std::optional<int>(0));
  const auto lines = split_lines(read_file(agent_log(Build::Linux, home)));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" INFO Kavrel Agent stopped")) << lines.back();
}

TEST(ServiceInProcess, TelemetryAnswersAreLoggedAsTheirStatus) {
  const std::pair<Reply, std::string> cases[] = {
      {Reply::json(200, {{"status", "queued"}}), "INFO Telemetry accepted: queued"},
      {Reply{200, "", "application/json"}, "INFO Telemetry accepted: accepted"},
      {Reply::json(200, nlohmann::ordered_json::object()), "INFO Telemetry accepted: ok"},
      {Reply::json(200, {1, 2}), "ERROR Telemetry cycle failed: "},
      {Reply::json(503, {{"status", "accepted"}}), "ERROR Telemetry cycle failed: HTTP 503"},
  };
  Portal portal{portal_certificates()};
  ScopedEnv env{{"KAVREL_API_URL", portal.telemetry_url()},
                {"KAVREL_DEVICE_TOKEN", "t"},
                {"KAVREL_ORGANIZATION_CODE", "o"},
                {"KAVREL_DEVICE_NUMBER", "d"},
                {"KAVREL_CA_BUNDLE", portal_certificates().ca.cert.string()},
                {"KAVREL_HEARTBEAT_INTERVAL", std::nullopt}};
  int n = 0;
  for (const auto& [reply, logged] : cases) {
    const fs::path dir = fresh_dir("service-answer-" + std::to_string(n++)) / "logs";
    kavrel::agent::reset_logging_for_tests();
    kavrel::agent::configure_logging({dir});
    portal.clear_requests();
    portal.script("/telemetry", reply);
    auto stop = std::make_shared<kavrel::agent::StopEvent>();
    kavrel::agent::ServiceIntervals intervals;
    intervals.tasks_folder = dir.parent_path() / "tasks";
    std::thread service([stop, intervals] { kavrel::agent::run_agent(stop, intervals); });
    ASSERT_EQ(portal.wait_for("/telemetry", 1, std::chrono::seconds(20)).size(), 1u);
    // The poll of the command thread goes out at once as well.
    ASSERT_EQ(portal.wait_for("/agent/tasks/pending", 1, std::chrono::seconds(20)).size(), 1u);
    stop->set();  // the heartbeat's wait ends at once
    service.join();
    const auto lines = split_lines(read_file(dir / "agent.log"));
    ASSERT_GE(lines.size(), 3u) << logged;
    EXPECT_NE(lines[lines.size() - 2].find(logged), std::string::npos) << lines[lines.size() - 2];
    EXPECT_TRUE(lines.back().ends_with(" INFO Kavrel Agent stopped"));
  }
  kavrel::agent::reset_logging_for_tests();
}
