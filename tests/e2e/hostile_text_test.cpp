// The real agent in service mode (both builds) against a portal whose
// answers are nested far too deep for any stack or carry text made to look
// like log lines: each ends as an ordinary logged failure or an escaped
// line, the process lives on, and both loops keep reporting afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::Reply;

namespace {

class HostileText : public ::testing::TestWithParam<Build> {};

std::string name_of(const ::testing::TestParamInfo<Build>& info) { return build_name(info.param); }

const std::string FORGED = "\n2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0";
const std::string FORGED_SHOWN = "\\n2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0";

}  // namespace

TEST_P(HostileText, DeepAnswersFailTheCycleAndForgedTextStaysOnItsLine) {
  const Build build = GetParam();
  KAVREL_REQUIRE_BUILD(build);
  const fs::path home = fresh_dir("hostile-text-" + build_name(build));
  Portal portal{portal_certificates()};
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  portal.script("/telemetry",
                std::vector<Reply>{Reply{200, deep}, Reply::json(200, {{"status", "queued" + FORGED + "\r\x01"}})});
  portal.script("/agent/tasks/pending", std::vector<Reply>{Reply{200, "[{\"id\":1,\"x\":" + deep + "}]"}});
  portal.queue_task("ACME", "PC-001", {{"id", "7" + FORGED}, {"action", "scan_inventory"}});

  EnvChanges env = agent_env(build, portal, home);
  env["KAVREL_HEARTBEAT_INTERVAL"] = "1";
  Child agent = spawn(agent_argv(build, {}, home, Program::quick_agent), env);
  // The second poll and the second report come one interval later.
  const auto reports = portal.wait_for("/agent/tasks/report", 1, std::chrono::seconds(80));
  const auto telemetry = portal.wait_for("/telemetry", 2, std::chrono::seconds(80));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(telemetry.size(), 2u);
  const auto logged = [&](const std::string& tail) {
    for (const auto& line : split_lines(read_file(agent_log(build, home))))
      if (line.ends_with(tail)) return true;
    return false;
  };
  const std::string accepted = " INFO Telemetry accepted: queued" + FORGED_SHOWN + "\\r\\x01";
  const std::string reported = " INFO Task 7" + FORGED_SHOWN + " reported with exit code 0";
  for (int i = 0; i < 100 && !(logged(accepted) && logged(reported)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(agent.wait(std::chrono::milliseconds(0)).has_value()) << "the agent ended";
  agent.kill();

  const std::string too_deep = "nested deeper than 64 arrays and objects";
  EXPECT_TRUE(logged(" ERROR Telemetry cycle failed: Malformed telemetry answer: " + too_deep));
  EXPECT_TRUE(logged(" ERROR Command polling failed: Malformed pending-task answer: " + too_deep));
  EXPECT_TRUE(logged(accepted));
  EXPECT_TRUE(logged(reported));
  for (const auto& line : split_lines(read_file(agent_log(build, home))))
    EXPECT_FALSE(line.starts_with("2030-")) << line;
}

INSTANTIATE_TEST_SUITE_P(Builds, HostileText, ::testing::Values(Build::Linux, Build::Windows), name_of);
