// The built installers under Wine, in a prefix of their own that
// installer_test.sh makes for each run (a fresh computer, with the schtasks
// double in place of the system's schtasks.exe). The cases run in order, as
// on one computer: refused first installs, the first install, an update to
// the next version with the switches of self-update, the uninstall.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "doubles/double_control.hpp"
#include "installer/installed_state.hpp"
#include "installer/setup.hpp"
#include "platform/env.hpp"
#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "platform/system_env.hpp"
#include "support/files.hpp"
#include "tray/actions.hpp"

namespace fs = std::filesystem;
namespace kp = kavrel::platform;
using kavrel::test::DoubleDir;
using kavrel::test::read_file;
using kp::VariableScope;
using namespace kavrel::test::installed;

namespace {

kp::CapturedRun run_installer(const std::string& installer, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {installer};
  argv.insert(argv.end(), args.begin(), args.end());
  return kp::run_captured(argv, std::chrono::minutes(3));
}

std::vector<std::string> enrolment_args(const fs::path& ca_bundle) { return as_switches(enrolment(ca_bundle)); }

}  // namespace

// Bad input: its message in the log, exit status 2, and the computer as it was.
TEST(Installer, BadEnrolmentIsRefusedAndChangesNothing) {
  const fs::path pem = pem_file();
  const fs::path not_pem = scratch("input") / "not-a-certificate.pem";
  kavrel::test::write_file(not_pem, "hello\n");
  auto with = [&](const std::string& name, const std::string& value) {
    auto args = enrolment_args(pem);
    for (auto& a : args)
      if (a.rfind("/" + name + "=", 0) == 0) a = "/" + name + "=" + value;
    return args;
  };
  auto without = [&](const std::string& name) {
    auto args = enrolment_args(pem);
    std::erase_if(args, [&](const std::string& a) { return a.rfind("/" + name + "=", 0) == 0; });
    return args;
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {with("API_URL", "http://portal.example/kavrel-api/api/v1/telemetry"), "KAVREL_API_URL must use HTTPS"},
      {with("API_URL", "https://portal.example/kavrel-api/api/v1"), "KAVREL_API_URL must end with /telemetry"},
      {without("DEVICE_TOKEN"), "Missing parameter /DEVICE_TOKEN="},
      {with("CA_BUNDLE", kp::from_path(not_pem)), "Invalid /CA_BUNDLE=: the file holds no PEM certificate"},
      {{}, "This computer is not enrolled yet"},
  };
  int n = 0;
  for (const auto& [args, message] : cases) {
    const DoubleDir doubles("installer-refused-" + std::to_string(++n));
    const fs::path log = doubles.dir / "setup.log";
    auto argv = args;
    argv.insert(argv.begin(), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
    const auto run = run_installer(setting("KAVREL_TEST_INSTALLER"), argv);
    EXPECT_EQ(run.exit_code, 2u) << message;
    const std::string text = utf16_file_as_utf8(log);
    EXPECT_NE(text.find(message), std::string::npos) << text;
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(program_folder())) << message;
    EXPECT_FALSE(fs::exists(data_folder())) << message;
    EXPECT_EQ(doubles.runs("schtasks"), 0) << message;
    EXPECT_FALSE(kp::system_variable(VariableScope::machine, "KAVREL_API_URL")) << message;
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN")) << message;
    EXPECT_FALSE(registry_value_exists(RUN_KEY, "KavrelTray")) << message;
  }
}

TEST(Installer, SilentFirstInstallEnrolsTheComputer) {
  const DoubleDir doubles("installer-first");
  const fs::path pem = pem_file();
  const fs::path log = doubles.dir / "setup.log";
  auto args = enrolment_args(pem);
  args.insert(args.begin(), {"/S", "/LOG=" + kp::from_path(log)});
  const auto run = run_installer(setting("KAVREL_TEST_INSTALLER"), args);
  ASSERT_EQ(run.exit_code, 0u) << utf16_file_as_utf8(log);

  expect_enrolled_install(doubles, pem, setting("KAVREL_TEST_VERSION"));
  EXPECT_TRUE(fs::is_regular_file(program_folder() / "uninstall.exe"));
  const auto setup_version = kp::file_version(kp::to_path(setting("KAVREL_TEST_INSTALLER")));
  ASSERT_TRUE(setup_version);
  EXPECT_EQ(setup_version->product_version, setting("KAVREL_TEST_VERSION"));
  EXPECT_EQ(setup_version->description, "Kavrel Agent setup");
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_EQ(text.find(TOKEN), std::string::npos);
  EXPECT_NE(text.find("Device token: given (not shown)"), std::string::npos) << text;

  // The entry administrators uninstall from.
  EXPECT_TRUE(registry_value_exists(EXE_UNINSTALL_KEY, "QuietUninstallString"));
}

// A step that fails after the agent was ended: status 1, and the task is
// run again so that an agent comes back.
TEST(Installer, AFailedStepRunsTheTaskAgain) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const DoubleDir doubles("installer-failed-step");
  kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                           R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
  const fs::path log = doubles.dir / "setup.log";
  const auto run = run_installer(setting("KAVREL_TEST_INSTALLER"), {"/VERYSILENT", "/LOG=" + kp::from_path(log)});
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_EQ(run.exit_code, 1u) << text;
  EXPECT_NE(text.find("schtasks.exe could not create the scheduled task KavrelAgent (exit status 1)"),
            std::string::npos)
      << text;
  const auto calls = schtasks_calls(doubles);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][0], "/End");
  EXPECT_EQ(calls[1][0], "/Create");
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));
}

// Enrolling again replaces the enrolment as a whole: what is not given
// any more (here the CA bundle and the interval) goes, so that the agent's
// defaults apply.
TEST(Installer, EnrollingAgainReplacesTheEnrolment) {
  ASSERT_TRUE(fs::exists(program_folder() / "portal-ca-bundle.pem")) << "needs the first install";
  const DoubleDir doubles("installer-enrol-again");
  const auto run =
      run_installer(setting("KAVREL_TEST_INSTALLER"),
                    {"/VERYSILENT", "/API_URL=https://other.example/api/telemetry", "/DEVICE_TOKEN=" + TOKEN + "-2",
                     "/ORGANIZATION_CODE=acme", "/DEVICE_NUMBER=pc-0018", "/DEVICE_LABEL=Recepci\xC3\xB3n"});
  ASSERT_EQ(run.exit_code, 0u);
  EXPECT_EQ(kavrel::tray::device_identity(public_folder()),
            (kavrel::tray::EnrolmentIdentity{"ACME", "PC-0018", "Recepci\xC3\xB3n"}));
  EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_API_URL"), "https://other.example/api/telemetry");
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), TOKEN + "-2");
  EXPECT_FALSE(kp::system_variable(VariableScope::machine, "KAVREL_CA_BUNDLE"));
  EXPECT_FALSE(kp::system_variable(VariableScope::machine, "KAVREL_HEARTBEAT_INTERVAL"));
  EXPECT_FALSE(fs::exists(program_folder() / "portal-ca-bundle.pem"));
}

// Self-update's run: the running agent is ended, the new version's files go
// in place, the task is run again, the enrolment stays.
TEST(Installer, UpdateWithTheSwitchesOfSelfUpdateKeepsTheEnrolment) {
  const fs::path folder = program_folder();
  ASSERT_TRUE(fs::exists(folder / "kavrel_agent.exe")) << "needs the first install";
  const std::string identity_json = read_file(public_folder() / "identity.json");
  const std::string identity_txt = read_file(public_folder() / "identity.txt");
  const auto label = kp::system_variable(VariableScope::machine, "KAVREL_DEVICE_LABEL");
  const auto token = kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN");

  // The installed agent runs, as it does when it takes the update task.
  kp::launch_detached({kp::from_path(folder / "kavrel_agent.exe")});
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const DoubleDir doubles("installer-update");
  fs::create_directories(data_folder() / "updates");
  const fs::path log = data_folder() / "updates" / "installer.log";
  // Where self-update downloads it to, and the switches it passes.
  const fs::path downloaded =
      data_folder() / "updates" / kp::to_path("KavrelInstaller-" + setting("KAVREL_TEST_NEXT_VERSION") + ".exe");
  fs::copy_file(kp::to_path(setting("KAVREL_TEST_NEXT_INSTALLER")), downloaded);
  const auto run = run_installer(kp::from_path(downloaded), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                             "/CLOSEAPPLICATIONS", "/LOG=" + kp::from_path(log)});
  const std::string text = utf16_file_as_utf8(log);
  ASSERT_EQ(run.exit_code, 0u) << text;

  const auto version = kp::file_version(folder / "kavrel_agent.exe");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->product_version, setting("KAVREL_TEST_NEXT_VERSION"));
  EXPECT_NE(text.find("Kavrel Agent " + setting("KAVREL_TEST_NEXT_VERSION") + " is installed"), std::string::npos)
      << text;
  EXPECT_NE(text.find("No enrolment given: the computer keeps its enrolment"), std::string::npos) << text;

  // The task was ended and the running agent closed before the files were
  // replaced; the task was run again at the end.
  const auto ending = text.find("Ending the scheduled task KavrelAgent");
  const auto closing = text.find("Closing kavrel_agent.exe");
  const auto installing = text.find("Installing the files");
  ASSERT_NE(ending, std::string::npos);
  ASSERT_NE(installing, std::string::npos);
  EXPECT_LT(ending, installing);
  EXPECT_LT(closing, installing);
  const auto agent_closed = text.find("  exit status ", text.find('\n', closing));
  EXPECT_EQ(text.substr(agent_closed, 15), "  exit status 0") << text;
  const auto calls = schtasks_calls(doubles);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls[1][0], "/Create");
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));

  EXPECT_EQ(read_file(public_folder() / "identity.json"), identity_json);
  EXPECT_EQ(read_file(public_folder() / "identity.txt"), identity_txt);
  EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_DEVICE_LABEL"), label);
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), token);
}

TEST(Installer, UninstallLeavesOnlyTheLogs) {
  const fs::path folder = program_folder();
  ASSERT_TRUE(fs::exists(folder / "uninstall.exe")) << "needs the first install";
  // A backup job folder that a cut-off backup left behind.
  fs::create_directories(data_folder() / "backup-jobs" / "job-1");
  kavrel::test::write_file(data_folder() / "backup-jobs" / "job-1" / "request.json", "{}");
  const DoubleDir doubles("installer-uninstall");
  // The uninstaller hands over to a copy of itself and returns at once.
  const auto run = kp::run_captured({kp::from_path(folder / "uninstall.exe"), "/S"}, std::chrono::minutes(1));
  EXPECT_EQ(run.exit_code, 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((fs::exists(folder) || doubles.runs("schtasks") < 2) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The copy's own last steps.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  expect_nothing_left();
  const auto calls = schtasks_calls(doubles);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"/Delete", "/TN", "KavrelAgent", "/F"}));
  // The agent that ran during the update left its log; the log stays.
  EXPECT_TRUE(fs::exists(data_folder() / "logs" / "agent.log"));
}
