// Self-update end to end, under Wine, in the prefix that
// self_update_test.sh makes for the run: the current version is installed,
// then the Windows build's update handler (through self_update_driver.exe,
// with the test portal's download prefix) takes an "update_agent" task whose
// installer is the next version's, served by the in-process test portal
// under "/downloads/" with its real SHA-256. The PowerShell double answers
// the signature check; the handler defines and runs the one-shot update
// task through the schtasks double, which runs that task as the
// Task Scheduler would, apart from the agent, and so the downloaded
// installer with the switches of self-update; afterwards the installed
// agent is the next version's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "doubles/double_control.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "support/agent_fixture.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::PortalOptions;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set (run through self_update_test.sh)";
    return {};
  }
  return value;
}

fs::path prefix_drive() { return fs::path(setting("WINEPREFIX")) / "drive_c"; }
fs::path program_folder() { return prefix_drive() / "Program Files" / "Kavrel Agent"; }
fs::path updates_folder() { return prefix_drive() / "ProgramData" / "KavrelAgent" / "updates"; }

// Whether a UTF-16LE file (the installer's log) holds the ASCII text `needle`.
bool utf16_holds(const std::string& bytes, const std::string& needle) {
  std::string wide;
  for (char c : needle) wide += std::string{c, '\0'};
  for (auto at = bytes.find(wide); at != std::string::npos; at = bytes.find(wide, at + 1))
    if (at % 2 == 0) return true;
  return false;
}

// The ASCII part of a UTF-16LE text, for failure messages.
std::string utf16_as_ascii(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == '\0' && bytes[i] != '\0') out += bytes[i];
  return out;
}

// Runs a Windows program of the prefix (run() tries once more when Wine's
// loader dies of a signal).
int run_windows(const std::vector<std::string>& args, const EnvChanges& env, bool keep_detached = false) {
  std::vector<std::string> argv = {setting("KAVREL_TEST_WINE")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env, std::chrono::minutes(5), keep_detached);
}

// `in` signed into `out` by a throw-away signer made in `dir`
// (scripts/test-signer.sh), as a release signs its installers; the
// signer certificate's SHA-256 fingerprint.
std::string sign_with_test_signer(const fs::path& in, const fs::path& out, const fs::path& dir) {
  const auto made = kavrel::platform::run_captured(
      {"bash", (fs::path(KAVREL_SOURCE_DIR) / "scripts" / "test-signer.sh").string(), dir.string()},
      std::chrono::seconds(60));
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  const auto signed_run = kavrel::platform::run_captured(
      {"osslsigncode", "sign", "-pkcs12", (dir / "signer.pfx").string(), "-readpass", (dir / "password").string(), "-h",
       "sha256", "-time", "1700000000", "-in", in.string(), "-out", out.string()},
      std::chrono::seconds(120));
  EXPECT_EQ(signed_run.exit_code, 0) << signed_run.stdout_text << signed_run.stderr_text;
  const auto x509 = kavrel::platform::run_captured(
      {"openssl", "x509", "-in", (dir / "signer.pem").string(), "-noout", "-fingerprint", "-sha256"},
      std::chrono::seconds(30));
  std::string fingerprint;
  for (char c : x509.stdout_text.substr(x509.stdout_text.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) fingerprint += static_cast<char>(std::tolower(c));
  return fingerprint;
}

}  // namespace

TEST(SelfUpdateUnderWine, UpdateTaskInstallsTheNextVersion) {
  const fs::path work = setting("KAVREL_TEST_WORK");
  const fs::path windows_bin = setting("KAVREL_TEST_WINDOWS_BIN");
  const std::string version = setting("KAVREL_TEST_VERSION");
  const std::string next_version = setting("KAVREL_TEST_NEXT_VERSION");
  const fs::path next_installer = setting("KAVREL_TEST_NEXT_INSTALLER");
  // The installers carry the stripped copies of the programs.
  const std::string current_agent =
      read_file(fs::path(setting("KAVREL_TEST_INSTALLER")).parent_path() / "ship" / "kavrel_agent.exe");
  const std::string next_agent = read_file(next_installer.parent_path() / "ship" / "kavrel_agent.exe");
  ASSERT_FALSE(current_agent.empty());
  ASSERT_FALSE(next_agent.empty());
  ASSERT_NE(current_agent, next_agent) << "the two builds of the agent must differ";
  ASSERT_NE(version, next_version);

  // The next version as a release ships it: signed by the release's signer,
  // whom the update handler pins. Beside it the same installer unsigned and
  // signed by a signer of another CA.
  const fs::path served = work / "served";
  fs::create_directories(served);
  const std::string installer_name = "kavrel-setup-" + next_version + ".exe";
  const std::string signer = sign_with_test_signer(next_installer, served / installer_name, work / "signer");
  fs::copy_file(next_installer, served / ("unsigned-" + installer_name));
  sign_with_test_signer(next_installer, served / ("foreign-" + installer_name), work / "foreign-signer");

  PortalOptions options;
  options.server = portal_certificates().server;
  options.downloads_dir = served;
  Portal portal(options);

  // The computer as an administrator sets it up: the current version,
  // enrolled with this portal, by the exe installer or, when the script
  // names one, by the Windows Installer package.
  const char* package = std::getenv("KAVREL_TEST_FIRST_MSI");
  const bool by_package = package != nullptr && *package != '\0';
  {
    const DoubleDir doubles("self-update-under-wine-install");
    const fs::path log = work / "first-install.log";
    const std::vector<std::string> enrolment = {"API_URL=" + portal.telemetry_url("localhost"),
                                                "DEVICE_TOKEN=tok-e2e-update", "ORGANIZATION_CODE=acme",
                                                "DEVICE_NUMBER=pc-001", "DEVICE_LABEL=Front desk"};
    std::vector<std::string> args;
    if (by_package) {
      args = {"msiexec", "/i", wine_path(package), "/qn", "/l*v", wine_path(log)};
      args.insert(args.end(), enrolment.begin(), enrolment.end());
    } else {
      args = {setting("KAVREL_TEST_INSTALLER"), "/S", "/LOG=" + wine_path(log)};
      for (const auto& property : enrolment) args.push_back("/" + property);
    }
    const int status = run_windows(args, {{"KAVREL_DOUBLE_DIR", wine_path(doubles.dir)}});
    ASSERT_EQ(status, 0) << (by_package ? read_file(log) : utf16_as_ascii(read_file(log)));
    ASSERT_TRUE(read_file(program_folder() / "kavrel_agent.exe") == current_agent)
        << "the first install did not put this build's agent in place";
  }

  // The update task, as the portal sends it, to a handler that pins the
  // release's signer; the double checks the signature with the system's
  // WinVerifyTrust, the signer's CA in the prefix's root store.
  const auto update = [&](const std::string& served_name, const std::string& label) {
    const ordered_json parameters = {
        {"installer_url", portal.url("/downloads/" + served_name, "localhost")},
        {"installer_sha256", kavrel::platform::sha256_hex(read_file(served / served_name))},
        {"target_version", next_version},
        {"signer_subject", "Kavrel"},
    };
    auto doubles = std::make_unique<DoubleDir>("self-update-under-wine-" + label);
    write_file(doubles->dir / "powershell.replies.json",
               json::array({{{"match", "AllSigned"},
                             {"authenticode", {{"trusted_ca", wine_path(work / "signer" / "ca.pem")}}}}})
                   .dump());
    doubles->reply("schtasks", {{"run_tasks", {"KavrelAgentUpdate"}}});
    const fs::path result = work / ("result-" + label + ".json");
    // The driver returns once the update task is defined and started; the
    // task and the installer it runs go on without it.
    EXPECT_EQ(run_windows({(windows_bin / "self_update_driver.exe").string(), wine_path(result),
                           portal.url("/downloads/", "localhost"), parameters.dump(), "",
                           ordered_json({{"pinned_signers", {signer}}}).dump()},
                          {{"KAVREL_DOUBLE_DIR", wine_path(doubles->dir)},
                           {"KAVREL_CA_BUNDLE", wine_path(portal_certificates().ca.cert)}},
                          true),
              0);
    return std::make_pair(ordered_json::parse(read_file(result)), std::move(doubles));
  };
  // Unsigned, and signed by another CA's signer: refused, nothing kept.
  // (Wine's WinVerifyTrust takes a chain to any root for valid, so there the
  // foreign signer is refused by the pin, with 22; real Windows says 21.)
  for (const std::string label : {"unsigned", "foreign"}) {
    const auto [refused, refused_doubles] = update(label + "-" + installer_name, label);
    const std::string status = label == "unsigned" ? "(21)" : refused.value("stderr", "").substr(31);
    EXPECT_TRUE(status == "(21)" || status == "(22)") << refused.dump();
    EXPECT_EQ(
        refused.dump(),
        ordered_json({{"exit_code", 1}, {"stdout", ""}, {"stderr", "Authenticode validation failed " + status}}).dump())
        << label;
    EXPECT_FALSE(fs::exists(updates_folder() / ("KavrelInstaller-" + next_version + ".exe"))) << label;
    EXPECT_EQ(refused_doubles->runs("schtasks"), 0) << label;
  }
  const std::string installer_bytes = read_file(served / installer_name);
  auto [outcome, update_doubles] = update(installer_name, "update");
  const DoubleDir& doubles = *update_doubles;
  ASSERT_EQ(outcome.dump(),
            ordered_json({{"exit_code", 0},
                          {"stdout", "Kavrel Agent update to " + next_version + " scheduled and integrity verified"},
                          {"stderr", ""}})
                .dump());

  // One anonymous download of the served installer, whole.
  const auto downloads = portal.requests("/downloads/" + installer_name);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].status, 200);
  EXPECT_EQ(downloads[0].header_count("X-Device-Token"), 0u);
  const std::string downloaded_name = "KavrelInstaller-" + next_version + ".exe";
  EXPECT_TRUE(read_file(updates_folder() / downloaded_name) == installer_bytes);

  // The signature check, the one PowerShell script of the update: a valid
  // signature by the pinned signer.
  const json check = doubles.call("powershell", 1, std::chrono::seconds(30));
  ASSERT_TRUE(check.is_object());
  EXPECT_NE(check["command_line"].get<std::string>().find("AllSigned"), std::string::npos);
  EXPECT_EQ(doubles.runs("powershell"), 1);
  const json seen = json::parse(read_file(doubles.dir / "powershell.1" / "authenticode.json"));
  EXPECT_EQ(seen["valid"], true) << seen.dump();
  EXPECT_EQ(seen["fingerprint"], signer) << seen.dump();

  // The driver defined and ran the update task; the task, apart from the
  // driver, pauses, runs the downloaded installer with its switches, then
  // removes itself.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  const fs::path task_run = doubles.dir / "schtasks.2";
  while (!fs::exists(task_run / "task-finished") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(fs::exists(task_run / "task-finished")) << "the update task did not end; the installer's log:\n"
                                                      << utf16_as_ascii(read_file(updates_folder() / "installer.log"));
  const std::string windows_updates = "C:\\ProgramData\\KavrelAgent\\updates\\";
  const std::string performed = read_file(task_run / "task-performed");
  // The pause is the system's PowerShell (a stub of Wine's here).
  const std::string pause = performed.substr(0, performed.find('\n') + 1);
  EXPECT_NE(pause.find("WindowsPowerShell\\\\v1.0\\\\powershell.exe"), std::string::npos) << performed;
  EXPECT_NE(pause.find("Start-Sleep -Seconds 8"), std::string::npos) << performed;
  const std::string after_pause = performed.substr(pause.size());
  EXPECT_EQ(after_pause.substr(0, after_pause.find('\n') + 1),
            "0\t" +
                json::array({windows_updates + downloaded_name, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                             "/CLOSEAPPLICATIONS", "/S", "/LOG=" + windows_updates + "installer.log"})
                    .dump() +
                "\n");

  // The agent's folder holds the next version; the installer's log at the
  // given path says so; the task was ended, defined again and run.
  EXPECT_TRUE(read_file(program_folder() / "kavrel_agent.exe") == next_agent)
      << "the installed agent is not the next version's";
  const std::string log = read_file(updates_folder() / "installer.log");
  EXPECT_TRUE(utf16_holds(log, "Kavrel Agent " + next_version + " is installed")) << utf16_as_ascii(log);
  EXPECT_TRUE(utf16_holds(log, "No enrolment given: the computer keeps its enrolment")) << utf16_as_ascii(log);
  // In order: the driver defines and runs the update task; inside it the
  // installer ends the agent's task, defines it again and runs it; last the
  // update task removes itself.
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_EQ(calls.size(), 6u);
  ASSERT_EQ(calls[0].size(), 6u);
  EXPECT_EQ(calls[0][0], "/Create");
  EXPECT_EQ(calls[0][2], "KavrelAgentUpdate");
  EXPECT_EQ(calls[0][4], windows_updates + "update-task.xml");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"/Run", "/TN", "KavrelAgentUpdate"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls[3][0], "/Create");
  EXPECT_EQ(calls[3][2], "KavrelAgent");
  EXPECT_EQ(calls[4], (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls[5], (std::vector<std::string>{"/Delete", "/TN", "KavrelAgentUpdate", "/F"}));
  // The task runs as SYSTEM, with no trigger of its own.
  const std::string task_xml = utf16_as_ascii(read_file(doubles.dir / "schtasks.1" / "task.xml"));
  EXPECT_NE(task_xml.find("<UserId>S-1-5-18</UserId>"), std::string::npos) << task_xml;
  EXPECT_EQ(task_xml.find("Trigger"), std::string::npos) << task_xml;

  // Over the package, the package stays the computer's one installation:
  // no uninstaller of the exe's, and the computer still removable by the
  // package's product code.
  if (by_package) {
    EXPECT_TRUE(utf16_holds(log, "installed by the Windows Installer package")) << utf16_as_ascii(log);
    EXPECT_FALSE(fs::exists(program_folder() / "uninstall.exe"));
    const DoubleDir removal("self-update-under-wine-removal");
    const fs::path removal_log = work / "removal.log";
    ASSERT_EQ(run_windows({"msiexec", "/x", setting("KAVREL_TEST_PRODUCT_CODE"), "/qn", "/l*v", wine_path(removal_log)},
                          {{"KAVREL_DOUBLE_DIR", wine_path(removal.dir)}}),
              0)
        << read_file(removal_log);
    EXPECT_FALSE(fs::exists(program_folder()));
    EXPECT_FALSE(fs::exists(updates_folder()));
    EXPECT_FALSE(fs::exists(prefix_drive() / "ProgramData" / "KavrelAgent" / "public"));
  }
}
