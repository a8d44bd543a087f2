// The real agent (both builds) against the development portal, which takes
// gzip bodies and says so: the first report goes plain, the later ones and
// the task report compressed, and what the portal saves is the same either
// way.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::ordered_json;
using kavrel::devportal::Portal;
using kavrel::devportal::PortalOptions;

namespace {

class AgentGzip : public ::testing::TestWithParam<Build> {};

std::string name_of(const ::testing::TestParamInfo<Build>& info) { return build_name(info.param); }

std::vector<fs::path> saved(const fs::path& dir, const std::string& kind) {
  std::vector<fs::path> files;
  if (fs::exists(dir))
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().filename().string().starts_with(kind + "-"))
        files.push_back(entry.path());
  // Named by time stamp and then a running number, which can differ in width.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const auto seq = [](const fs::path& p) {
      const std::string stem = p.stem().string();
      return std::stoul(stem.substr(stem.rfind('-') + 1));
    };
    return seq(a) < seq(b);
  });
  return files;
}

// A report without the figures that change from one cycle to the next.
ordered_json steady_part(ordered_json report) {
  for (const char* key : {"cpu_load", "ram_usage_pct", "storage_free_gb", "storage_free_pct", "alert"})
    report.erase(key);
  return report;
}

}  // namespace

TEST_P(AgentGzip, LaterReportsGoCompressedAndAreSavedAlike) {
  const Build build = GetParam();
  KAVREL_REQUIRE_BUILD(build);
  const fs::path home = fresh_dir("agent-gzip-" + build_name(build));
  const fs::path reports = home / "reports";
  PortalOptions options;
  options.server = portal_certificates().server;
  options.reports_dir = reports;
  Portal portal{options};
  // Reported after the first poll, whose answer announced gzip; its text
  // makes the report long enough to be compressed.
  portal.queue_task("ACME", "PC-001", {{"id", 7}, {"action", "no_such_action_" + std::string(300, 'x')}});
  EnvChanges env = agent_env(build, portal, home);
  env["KAVREL_HEARTBEAT_INTERVAL"] = "1";
  Child agent = spawn(agent_argv(build, {}, home, Program::quick_agent), env);
  // The fourth report's arrival shows the third one answered and saved.
  ASSERT_GE(portal.wait_for("/telemetry", 4, std::chrono::seconds(60)).size(), 4u);
  const auto task_reports = portal.wait_for("/agent/tasks/report", 1, std::chrono::seconds(30));
  agent.kill();
  const auto telemetry = portal.requests("/telemetry");
  ASSERT_EQ(task_reports.size(), 1u);

  EXPECT_FALSE(telemetry[0].header("Content-Encoding").has_value()) << "nothing was announced yet";
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(telemetry[i].header("Content-Encoding"), "gzip") << "report " << i;
    EXPECT_EQ(telemetry[i].status, 200);
    EXPECT_LT(std::stoul(telemetry[i].header("Content-Length").value_or("0")), telemetry[i].body.size());
  }
  EXPECT_EQ(task_reports[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(task_reports[0].json()["stderr"], "Unsupported agent task: no_such_action_" + std::string(300, 'x'));

  // The saved files hold exactly what arrived, and the plain and the
  // compressed reports are the same report.
  const auto files = saved(reports, "telemetry");
  ASSERT_GE(files.size(), 3u);
  std::vector<ordered_json> saved_reports;
  for (std::size_t i = 0; i < 3; ++i) {
    std::ifstream in(files[i], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text, telemetry[i].json().dump(2) + "\n") << files[i];
    saved_reports.push_back(ordered_json::parse(text));
  }
  EXPECT_EQ(steady_part(saved_reports[0]), steady_part(saved_reports[1]));
  EXPECT_EQ(steady_part(saved_reports[1]), steady_part(saved_reports[2]));
  std::vector<std::string> keys0, keys1;
  for (const auto& [k, v] : saved_reports[0].items()) keys0.push_back(k);
  for (const auto& [k, v] : saved_reports[1].items()) keys1.push_back(k);
  EXPECT_EQ(keys0, keys1) << "the same keys in the same order";
  const auto task_files = saved(reports, "task");
  ASSERT_EQ(task_files.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Builds, AgentGzip, ::testing::Values(Build::Linux, Build::Windows), name_of);
