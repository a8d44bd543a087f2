// The development portal's page in a real browser: Debian's Chromium driven
// headless by playwright-core (device_page.mjs) against the test portal, to
// which the real Linux kavrel_agent reports in service mode. The pictures of
// the device pages land in the build tree's artifacts folder. The portal
// keeps its state in a file and is restarted in the middle, its clock ten
// minutes on, to show what survives and the stale mark.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "agent/actions/self_update_detail.hpp"
#include "platform/process.hpp"
#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::ordered_json;
using kavrel::devportal::Portal;
using kavrel::devportal::PortalOptions;

namespace {

const fs::path BROWSER_DIR = fs::path(KAVREL_SOURCE_DIR) / "tests" / "browser";
constexpr const char* ADMIN_TOKEN = "page-test-admin-token";
// Markup in the label that must show as text.
constexpr const char* LABEL = "<script>document.title='x'</script><img src=x onerror=alert(1)> Front desk & \"PC\"";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::ostringstream out;
  for (const unsigned char b : digest) out << std::hex << std::setw(2) << std::setfill('0') << int(b);
  return out.str();
}

bool on_path(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

// A Windows computer's report, with markup and quotes in its inventory.
ordered_json windows_payload(const std::string& hostile_program) {
  return {
      {"organization_code", "ACME"},
      {"device_number", "PC-002"},
      {"device_label", "Reception"},
      {"agent_version", "1.4.3"},
      {"hostname", "RECEPTION-01"},
      {"serial_number", "5CG1234XYZ"},
      {"brand", "HP"},
      {"model", "EliteDesk 800 G6"},
      {"os_info", "Windows 10 (10.0.19045)"},
      {"cpu_info", "Intel64 Family 6 Model 165 Stepping 5, GenuineIntel"},
      {"cpu_load", 12.5},
      {"ram_gb", 15.84},
      {"ram_usage_pct", 61.2},
      {"storage_total_gb", 237.87},
      {"storage_free_gb", 19.03},
      {"storage_free_pct", 8.0},
      {"alert", true},
      {"rustdesk_id", "123456789"},
      {"windows_info",
       {{"Edition", "Microsoft Windows 10 Pro"},
        {"Version", "10.0.19045"},
        {"Build", "19045"},
        {"Architecture", "64-bit"},
        {"InstallDate", "2023-02-14T09:12:55.0000000+01:00"},
        {"LastBoot", "2026-12-21T07:58:03.5000000+01:00"},
        {"Domain", "WORKGROUP"},
        {"Workgroup", "WORKGROUP"}}},
      {"installed_software",
       {{{"name", "7-Zip 23.01 (x64)"}, {"version", "23.01"}, {"publisher", "Igor Pavlov"}, {"installed_at", nullptr}},
        {{"name", hostile_program}, {"version", "1.0"}, {"publisher", "<b>bold</b>"}, {"installed_at", "20240105"}},
        {{"name", "Mozilla Firefox (x64 es-ES)"},
         {"version", "121.0"},
         {"publisher", "Mozilla"},
         {"installed_at", nullptr}}}},
      {"local_users",
       {{{"username", "Administrador"}, {"account_type", "local"}, {"active", false}},
        {{"username", "recepcion"}, {"account_type", "local"}, {"active", true}}}},
      {"licenses",
       {{{"product", "Windows(R), Professional edition"},
         {"license_type", "Windows(R) Operating System, RETAIL channel"},
         {"status", "licensed"},
         {"expires_at", nullptr}}}}};
}

}  // namespace

// One run of device_page.mjs; its printed JSON.
ordered_json run_page(const ordered_json& config) {
  const auto run = kavrel::platform::run_captured(
      {KAVREL_NODE_PROGRAM, (BROWSER_DIR / "device_page.mjs").string(), config.dump()}, std::chrono::seconds(170));
  EXPECT_EQ(run.exit_code, 0u) << run.stdout_text << run.stderr_text;
  return ordered_json::parse(run.stdout_text, nullptr, false);
}

TEST(DevicePage, ReadsTheAgentsReportsAndQueuesTasksInARealBrowser) {
  ASSERT_TRUE(fs::exists(BROWSER_DIR / "node_modules" / "playwright-core" / "package.json"))
      << "playwright-core is not installed: run scripts/setup.sh";
  ASSERT_TRUE(on_path("chromium")) << "no chromium on PATH: run scripts/setup.sh";

  const fs::path home = fresh_dir("browser-device-page");
  const fs::path downloads = home / "downloads";
  fs::create_directories(downloads);
  const std::string installer = std::string("MZ\x90\0installer of 1.4.4", 22);
  write_file(downloads / "KavrelInstaller-1.4.4.exe", installer);

  // The page is loaded from 127.0.0.1; the downloads are advertised under
  // localhost, the origin an agent is built for.
  const auto clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  PortalOptions options;
  options.server = portal_certificates().server;
  options.admin_token = ADMIN_TOKEN;
  options.downloads_dir = downloads;
  options.database = home / "portal.sqlite3";
  options.clock = [clock_offset] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset->load());
  };
  auto portal_owner = std::make_unique<Portal>(options);
  Portal& portal = *portal_owner;
  const std::string origin = portal.download_origin();
  ASSERT_EQ(origin, portal.url("", "localhost"));

  EnvChanges env = agent_env(Build::Linux, portal, home);
  env["KAVREL_DEVICE_LABEL"] = LABEL;
  Child agent = spawn(agent_argv(Build::Linux, {}, home), env);
  // The agent's first report and poll go out at once; the page then opens
  // on a device that the portal knows, and the task queued from it goes
  // out at the next poll, 30 s after the first.
  ASSERT_EQ(portal.wait_for("/telemetry", 1, std::chrono::seconds(20)).size(), 1u);
  ASSERT_EQ(portal.wait_for("/agent/tasks/pending", 1, std::chrono::seconds(20)).size(), 1u);

  const fs::path artifacts = fs::path(KAVREL_ARTIFACTS_DIR);
  fs::create_directories(artifacts);
  const fs::path screenshot = artifacts / "device-page.png";
  const fs::path screenshot_windows = artifacts / "device-page-windows.png";
  const fs::path screenshot_devices = artifacts / "devices-page.png";
  for (const auto& png : {screenshot, screenshot_windows, screenshot_devices}) fs::remove(png);
  const std::string hostile_program = "<img src=x onerror=alert(2)>Tool & \"Co\" 'x' \xC3\xB1";
  ordered_json config = {
      {"phase", "first"},
      {"url", portal.url("/device?organization_code=ACME&device_number=PC-001#token=" + std::string(ADMIN_TOKEN))},
      {"certificate", portal_certificates().server.cert.string()},
      {"screenshot", screenshot.string()},
      {"screenshot_windows", screenshot_windows.string()},
      {"screenshot_devices", screenshot_devices.string()},
      {"label", LABEL},
      {"installer",
       {{"name", "KavrelInstaller-1.4.4.exe"},
        {"sha256", sha256_hex(installer)},
        {"version", "1.4.4"},
        {"url", origin + "/downloads/KavrelInstaller-1.4.4.exe"}}},
      {"origin", origin},
      {"org", "ACME"},
      {"device", "PC-001"},
      {"windows",
       {{"url", portal.url("/device?organization_code=ACME&device_number=PC-002")},
        {"payload", windows_payload(hostile_program)},
        {"hostile_program", hostile_program}}},
  };
  const ordered_json result = run_page(config);
  agent.kill();
  ASSERT_TRUE(result.is_object());

  // What the browser saw is what the portal holds: the form's first task
  // came with the token, the refused parameters never reached it, and the
  // agent reported that task.
  const auto queued = portal.requests("/dev/queue");
  ASSERT_GE(queued.size(), 1u);
  EXPECT_EQ(queued[0].status, 200);
  EXPECT_EQ(queued[0].header("X-Dev-Admin-Token"), ADMIN_TOKEN);
  const ordered_json sent = queued[0].json();
  EXPECT_EQ(sent["task"]["action"], "scan_inventory");
  EXPECT_EQ(sent["task"]["parameters"], ordered_json::object());
  const auto reports = portal.task_reports("ACME", "PC-001");
  ASSERT_GE(reports.size(), 1u);
  EXPECT_EQ(reports[0]["task_id"], result["queued_id"].get<std::string>());
  EXPECT_EQ(reports[0]["stdout"], "Inventory refreshed: 0 programs");

  // An agent built for the advertised origin takes the form's update task;
  // one built for the page's own origin would refuse it.
  namespace update = kavrel::agent::detail;
  const auto request = update::update_request(result["update"]);
  EXPECT_EQ(update::update_refusal(request, origin + "/downloads/"), "");
  EXPECT_EQ(update::update_refusal(request, portal.url("/downloads/")), "Installer URL is not authorized");

  // A restart on the same port and file, ten minutes later on its clock.
  const int port = portal.port();
  portal_owner.reset();
  clock_offset->store(10 * 60 * 1000);
  options.port = port;
  Portal restarted(options);
  config["phase"] = "restarted";
  config["first"] = result;
  const ordered_json again = run_page(config);
  ASSERT_TRUE(again.is_object());
  EXPECT_GT(std::stoll(again["queued_id"].get<std::string>()), result["highest_id"].get<std::int64_t>());
  // The pictures are PNG files.
  for (const auto& png : {screenshot, screenshot_windows, screenshot_devices}) {
    ASSERT_TRUE(fs::exists(png)) << png;
    EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  }
}
