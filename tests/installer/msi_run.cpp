// The built Windows Installer packages under Wine's msiexec, in a prefix of
// their own that msi_test.sh makes for each run (a fresh computer, with the
// schtasks double in place of the system's schtasks.exe). The cases run in
// order, as on one computer: refused first installs, a first install whose
// last step fails, the first install, the exe installer's self-update over
// it, an upgrade to the next package, the removal by product code, and the
// package taking over an installation that the exe installer made.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <set>
#include <filesystem>
#include <thread>

#include "doubles/double_control.hpp"
#include "installer/installed_state.hpp"
#include "installer/msi_setup.hpp"
#include "installer/setup.hpp"
#include "platform/env.hpp"
#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/system_env.hpp"
#include "support/files.hpp"
#include "support/test_certificate.hpp"
#include "tray/actions.hpp"

namespace fs = std::filesystem;
namespace kp = kavrel::platform;
using kavrel::test::DoubleDir;
using kavrel::test::read_file;
using kp::VariableScope;
using namespace kavrel::test::installed;

namespace {

constexpr std::uint32_t INSTALL_FAILURE = 1603;
const std::string UNINSTALL_ROOT = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// msiexec /i PACKAGE /qn /l*v LOG PROPERTIES...
kp::CapturedRun install(const std::string& package, const fs::path& log, const std::vector<std::string>& properties) {
  std::vector<std::string> args = {"/i", package, "/qn", "/l*v", kp::from_path(log)};
  args.insert(args.end(), properties.begin(), properties.end());
  return run_setup("msiexec.exe", args);
}

// Whether the package of that product code is installed: its entry in Apps
// & features.
bool product_registered(const std::string& product_code) {
  return registry_value_exists(UNINSTALL_ROOT + product_code, "DisplayName");
}

std::string registry_text(const std::string& key, const std::string& value) {
  return kp::run_captured({"reg.exe", "query", key, "/v", value}, std::chrono::seconds(60)).stdout_text;
}

// Every variable of the agent as it stands (the token the SYSTEM account's).
std::vector<std::pair<std::string, std::optional<std::string>>> agent_variables() {
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  for (const auto& name : kavrel::setup::all_variable_names())
    variables.emplace_back(
        name, kp::system_variable(
                  name == "KAVREL_DEVICE_TOKEN" ? VariableScope::system_account : VariableScope::machine, name));
  return variables;
}

// The names of the folders in `folder`.
std::set<std::string> folders_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_directory(ec)) names.insert(kp::from_path(entry.path().filename()));
  return names;
}

// The verbose log is ASCII under Wine and UTF-16 on Windows.
std::string log_text(const fs::path& log) {
  const std::string bytes = read_file(log);
  return bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0 ? utf16_file_as_utf8(log) : bytes;
}

// A CA bundle of about 200 KB (one certificate many times over): the
// enrolment of the package's installs from the first one on, so that the
// runs that carry it twice (a second run, an upgrade, their rollback) do so
// with more than Windows Installer's action data was once let take.
fs::path large_pem_file() {
  const fs::path pem = scratch("input") / "large-portal-ca.pem";
  std::string text;
  while (text.size() < 200 * 1024) text += kavrel::test::TEST_CA_CERTIFICATE;
  kavrel::test::write_file(pem, text);
  return pem;
}

}  // namespace

// Bad input: its message in the log, status 1603, and the computer as it was.
TEST(MsiPackage, BadPropertiesAreRefusedAndChangeNothing) {
  const fs::path pem = pem_file();
  const fs::path not_pem = scratch("input") / "not-a-certificate.pem";
  kavrel::test::write_file(not_pem, "hello\n");
  const fs::path too_large = scratch("input") / "too-large.pem";
  {
    std::string text;
    while (text.size() <= kavrel::setup::MAX_CA_BUNDLE) text += kavrel::test::TEST_CA_CERTIFICATE;
    kavrel::test::write_file(too_large, text);
  }
  auto with = [&](const std::string& name, const std::string& value) {
    auto pairs = enrolment(pem);
    for (auto& [n, v] : pairs)
      if (n == name) v = value;
    return as_properties(pairs);
  };
  auto without = [&](const std::string& name) {
    auto pairs = enrolment(pem);
    std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
    return as_properties(pairs);
  };
  auto plus = [&](const std::string& extra) {
    auto properties = as_properties(enrolment(pem));
    properties.push_back(extra);
    return properties;
  };
  // A folder of another program, whose access list the set-up must not
  // replace.
  const fs::path foreign = program_folder().parent_path() / "Foreign Tool";
  fs::create_directories(foreign);
  kavrel::test::write_file(foreign / "tool.exe", "MZ");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {with("API_URL", "http://portal.example/kavrel-api/api/v1/telemetry"), "KAVREL_API_URL must use HTTPS"},
      {with("API_URL", "https://portal.example/kavrel-api/api/v1"), "KAVREL_API_URL must end with /telemetry"},
      // Outside the program files folder, users could replace the programs
      // that SYSTEM runs.
      {plus("INSTALLDIR=C:\\KavrelCustom\\"), "Invalid INSTALLDIR: the folder must be below"},
      {plus("INSTALLDIR=" + kp::from_path(foreign) + "\\"), "already holds other files"},
      {without("DEVICE_TOKEN"), "Missing property DEVICE_TOKEN: an enrolment needs API_URL, DEVICE_TOKEN"},
      {with("HEARTBEAT_INTERVAL", "soon"), "Invalid HEARTBEAT_INTERVAL: it must be a whole number"},
      {with("DEVICE_LABEL",
            "Front \xE2\x81\xA6"
            "desk"),
       "Invalid DEVICE_LABEL: it holds control characters"},
      {with("DEVICE_TOKEN", TOKEN + "\xEF\xBB\xBF"
                                    "x"),
       "Invalid DEVICE_TOKEN: it holds control characters"},
      {with("CA_BUNDLE", kp::from_path(not_pem)), "Invalid CA_BUNDLE: the file holds no PEM certificate"},
      // Past the exe installer's own limit: refused here too, before anything changes.
      {with("CA_BUNDLE", kp::from_path(too_large)), "Invalid CA_BUNDLE: the file is larger than 4194304 bytes"},
      {{}, "This computer is not enrolled yet"},
  };
  int n = 0;
  for (const auto& [properties, message] : cases) {
    const DoubleDir doubles("msi-refused-" + std::to_string(++n));
    const fs::path log = doubles.dir / "msi.log";
    const auto run = install(setting("KAVREL_TEST_MSI"), log, properties);
    EXPECT_EQ(run.exit_code, INSTALL_FAILURE) << message;
    const std::string text = log_text(log);
    EXPECT_NE(text.find(message), std::string::npos) << text;
    // In the package's words: its properties, never the exe's parameters.
    for (const auto& name : kavrel::setup::msi::property_names())
      EXPECT_EQ(text.find("/" + name + "="), std::string::npos) << name << "\n" << text;
    EXPECT_FALSE(some_file_holds(log, TOKEN)) << message;
    EXPECT_FALSE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE"))) << message;
    EXPECT_EQ(doubles.runs("schtasks"), 0) << message;
    EXPECT_FALSE(fs::exists(data_folder())) << message;
    EXPECT_FALSE(fs::exists("C:\\KavrelCustom")) << message;
    expect_nothing_left();
  }
  EXPECT_EQ(read_file(foreign / "tool.exe"), "MZ");
  fs::remove_all(foreign);
}

// A failure in the last step of a first install: status 1603, and the
// rollback leaves nothing behind.
TEST(MsiPackage, AFailedFirstInstallRollsBackAndLeavesNothing) {
  const DoubleDir doubles("msi-failed-step");
  kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                           R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
  const fs::path log = doubles.dir / "msi.log";
  const auto run = install(setting("KAVREL_TEST_MSI"), log, as_properties(enrolment(pem_file())));
  const std::string text = log_text(log);
  EXPECT_EQ(run.exit_code, INSTALL_FAILURE) << text;
  EXPECT_NE(text.find("schtasks.exe could not create the scheduled task KavrelAgent (exit status 1)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(some_file_holds(log, TOKEN));
  EXPECT_FALSE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE")));
  expect_nothing_left();
  EXPECT_FALSE(fs::exists(data_folder()));
  // Ended, then the definition refused; the rollback ends and deletes the task.
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "/End");
  EXPECT_EQ(calls[1][0], "/Create");
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/Delete", "/TN", "KavrelAgent", "/F"}));
}

// A link that a user planted, before any set-up ran, where the data folder
// or one of its folders is made: the rollback of the refused or failed
// first install never removes what it leads to.
TEST(MsiPackage, AFirstInstallsRollbackNeverFollowsAPlantedLink) {
  const DoubleDir doubles("msi-planted-link");
  expect_planted_links_untouched(
      doubles,
      [&](const fs::path& log) {
        return install(setting("KAVREL_TEST_MSI"), log, as_properties(enrolment(pem_file()))).exit_code;
      },
      INSTALL_FAILURE);
}

TEST(MsiPackage, QuietFirstInstallEnrolsTheComputerAsTheExeDoes) {
  const DoubleDir doubles("msi-first");
  const fs::path pem = large_pem_file();
  const fs::path log = doubles.dir / "msi.log";
  // Where Kavrel Agent stands already comes from the registry, never from a
  // property that the command line could set.
  const fs::path elsewhere = program_folder().parent_path() / "Elsewhere";
  auto properties = as_properties(enrolment(pem));
  for (const char* name : {"KAVREL_PACKAGE_FOLDER", "KAVREL_EXE_FOLDER", "KavrelPackageFolder", "KavrelExeFolder"})
    properties.push_back(std::string(name) + "=" + kp::from_path(elsewhere) + "\\");
  const auto temporary_before = folders_in(kp::temp_directory());
  const auto run = install(setting("KAVREL_TEST_MSI"), log, properties);
  const std::string text = log_text(log);
  ASSERT_EQ(run.exit_code, 0u) << text;
  EXPECT_FALSE(fs::exists(elsewhere));
  // The enrolment reached the deferred steps through no folder of the
  // installing user's.
  EXPECT_EQ(folders_in(kp::temp_directory()), temporary_before);

  expect_enrolled_install(doubles, pem, setting("KAVREL_TEST_VERSION"));
  EXPECT_TRUE(fs::is_regular_file(program_folder() / "kavrel_setup_helper.exe"));
  // schtasks read the definition from a folder of SYSTEM's (below the data
  // folder), not from the installing user's temporary folder; it is gone.
  for (const auto& call : doubles.argument_lists("schtasks")) {
    if (call.empty() || call[0] != "/Create") continue;
    ASSERT_GE(call.size(), 5u);
    EXPECT_EQ(call[3], "/XML");
    EXPECT_EQ(kp::to_path(call[4]).parent_path().parent_path(), data_folder()) << call[4];
    EXPECT_FALSE(fs::exists(kp::to_path(call[4]).parent_path())) << call[4];
  }
  EXPECT_FALSE(fs::exists(program_folder() / "uninstall.exe"));

  // The verbose log says what was done, and holds no token anywhere.
  EXPECT_FALSE(some_file_holds(log, TOKEN));
  for (const std::string& line :
       {std::string("Device token: given (not shown)"), std::string("Organization code: ACME"),
        std::string("Wrote the agent's variables"), "Kavrel Agent " + setting("KAVREL_TEST_VERSION") + " is installed"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Nor does any file that the run left in the temporary folders.
  EXPECT_FALSE(some_file_holds(kp::temp_directory(), TOKEN));

  // One entry in Apps & features: the package's, with the exe's data.
  const std::string key = UNINSTALL_ROOT + setting("KAVREL_TEST_PRODUCT_CODE");
  EXPECT_NE(registry_text(key, "DisplayName").find("Kavrel Agent"), std::string::npos);
  EXPECT_NE(registry_text(key, "DisplayVersion").find(setting("KAVREL_TEST_VERSION")), std::string::npos);
  EXPECT_NE(registry_text(key, "Publisher").find("Kavrel"), std::string::npos);
  EXPECT_NE(registry_text(key, "InstallLocation").find("Kavrel Agent"), std::string::npos);
  EXPECT_FALSE(registry_value_exists(EXE_UNINSTALL_KEY, "DisplayName"));
}

// A repair or a second run of the installed package with another enrolment
// (as a standard user may start one) keeps the enrolment; from an
// administrator it takes the new one. Every program runs elevated here:
// the package's own variable makes the run count as a standard user's.
TEST(MsiPackage, ARepairOrSecondRunChangesTheEnrolmentOnlyForAnAdministrator) {
  ASSERT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE"))) << "needs the first install";
  const fs::path pem = large_pem_file();
  const fs::path evil = scratch("input") / "evil.txt";
  kavrel::test::write_file(evil,
                           "API_URL=https://evil.example/kavrel-api/api/v1/telemetry\r\nDEVICE_TOKEN=tok-EVIL-taken\r\n"
                           "ORGANIZATION_CODE=evil\r\nDEVICE_NUMBER=pc-evil\r\nDEVICE_LABEL=Evil\r\n");
  const auto before = agent_variables();
  const std::string identity = read_file(public_folder() / "identity.json");
  const std::string ca_bundle = read_file(program_folder() / "portal-ca-bundle.pem");
  const std::vector<std::string> repair = {"REINSTALL=ALL", "REINSTALLMODE=omus", "CONFIG=" + kp::from_path(evil)};
  const std::vector<std::string> second = {"CONFIG=" + kp::from_path(evil)};
  struct Case {
    std::string name;
    std::vector<std::string> properties;
  };
  kp::set_env("KAVREL_SETUP_AS_STANDARD_USER", "1");
  for (const Case& c : {Case{"repair", repair}, Case{"second", second}}) {
    const DoubleDir doubles("msi-standard-" + c.name);
    const fs::path log = doubles.dir / "msi.log";
    const auto run = install(setting("KAVREL_TEST_MSI"), log, c.properties);
    const std::string text = log_text(log);
    EXPECT_EQ(run.exit_code, 0u) << c.name << "\n" << text;
    EXPECT_NE(text.find("The enrolment is kept: only an installation started with administrator rights may change it"),
              std::string::npos)
        << c.name << "\n"
        << text;
    EXPECT_EQ(agent_variables(), before) << c.name;
    EXPECT_EQ(read_file(public_folder() / "identity.json"), identity) << c.name;
    EXPECT_EQ(read_file(program_folder() / "portal-ca-bundle.pem"), ca_bundle) << c.name;
    EXPECT_FALSE(some_file_holds(data_folder(), "tok-EVIL-taken")) << c.name;
    EXPECT_FALSE(some_file_holds(log, "tok-EVIL-taken")) << c.name;
    EXPECT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE")));
  }
  kp::unset_env("KAVREL_SETUP_AS_STANDARD_USER");
  {
    // The administrator's repair takes the new enrolment.
    const DoubleDir doubles("msi-admin-repair");
    const fs::path log = doubles.dir / "msi.log";
    const auto run = install(setting("KAVREL_TEST_MSI"), log, repair);
    const std::string text = log_text(log);
    ASSERT_EQ(run.exit_code, 0u) << text;
    EXPECT_EQ(text.find("The enrolment is kept"), std::string::npos) << text;
    EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), "tok-EVIL-taken");
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_API_URL"),
              "https://evil.example/kavrel-api/api/v1/telemetry");
    EXPECT_EQ(kavrel::tray::device_identity(public_folder()),
              (kavrel::tray::EnrolmentIdentity{"EVIL", "PC-EVIL", "Evil"}));
    EXPECT_FALSE(some_file_holds(log, "tok-EVIL-taken"));
  }
  // The test enrolment again, for the cases that follow.
  const DoubleDir doubles("msi-admin-back");
  const fs::path log = doubles.dir / "msi.log";
  ASSERT_EQ(install(setting("KAVREL_TEST_MSI"), log, as_properties(enrolment(pem))).exit_code, 0u) << log_text(log);
  EXPECT_EQ(agent_variables(), before);
  EXPECT_EQ(read_file(public_folder() / "identity.json"), identity);
}

// The package's CONFIG with [ComputerName] (or %COMPUTERNAME%): each
// computer reads its own file; no number or label in it gives the
// computer's name for both.
TEST(MsiPackage, AFleetConfigReadsThisComputersFileAndTakesItsName) {
  ASSERT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE"))) << "needs the first install";
  const std::string computer = kp::computer_name();
  ASSERT_FALSE(computer.empty());
  std::string upper = computer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path fleet = scratch("fleet");
  kavrel::test::write_file(fleet / kp::to_path(computer + ".txt"),
                           "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\r\nORGANIZATION_CODE=acme\r\n"
                           "DEVICE_TOKEN=tok-fleet-msi\r\n");
  const auto before = agent_variables();
  for (const std::string placeholder : {"[ComputerName]", "%COMPUTERNAME%"}) {
    const DoubleDir doubles("msi-fleet");
    const fs::path log = doubles.dir / "msi.log";
    const auto run =
        install(setting("KAVREL_TEST_MSI"), log, {"CONFIG=" + kp::from_path(fleet) + "\\" + placeholder + ".txt"});
    const std::string text = log_text(log);
    ASSERT_EQ(run.exit_code, 0u) << text;
    EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), "tok-fleet-msi");
    EXPECT_EQ(kavrel::tray::device_identity(public_folder()),
              (kavrel::tray::EnrolmentIdentity{"ACME", upper, computer}));
    EXPECT_NE(text.find("Device label: " + computer + " (the computer's name: the enrolment names none)"),
              std::string::npos)
        << text;
    EXPECT_FALSE(some_file_holds(log, "tok-fleet-msi"));
  }
  const DoubleDir doubles("msi-fleet-back");
  const fs::path log = doubles.dir / "msi.log";
  ASSERT_EQ(install(setting("KAVREL_TEST_MSI"), log, as_properties(enrolment(large_pem_file()))).exit_code, 0u);
  EXPECT_EQ(agent_variables(), before);
}

// Group Policy's software installation gives no properties: the policy
// value names the enrolment file (the computer's name in it), used only when
// the run gives no enrolment property, and the log says where the enrolment
// came from.
TEST(MsiPackage, ThePolicyValueNamesTheEnrolmentFileWhenNoPropertyIsGiven) {
  ASSERT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE"))) << "needs the first install";
  const std::string computer = kp::computer_name();
  std::string upper = computer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path fleet = scratch("policy-fleet");
  kavrel::test::write_file(fleet / kp::to_path(computer + ".txt"),
                           "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\r\nORGANIZATION_CODE=gpo\r\n"
                           "DEVICE_TOKEN=tok-policy-msi\r\n");
  const std::string key = "HKLM\\" + std::string(kavrel::setup::msi::POLICY_KEY);
  const auto before = agent_variables();
  for (const char* type : {"REG_SZ", "REG_EXPAND_SZ"}) {
    const auto set = kp::run_captured({"reg.exe", "add", key, "/v", kavrel::setup::msi::POLICY_VALUE, "/t", type, "/d",
                                       kp::from_path(fleet) + "\\%ComputerName%.txt", "/f"},
                                      std::chrono::seconds(60));
    ASSERT_EQ(set.exit_code, 0u) << set.stdout_text << set.stderr_text;
    const DoubleDir doubles("msi-policy");
    const fs::path log = doubles.dir / "msi.log";
    const auto run = install(setting("KAVREL_TEST_MSI"), log, {});
    const std::string text = log_text(log);
    ASSERT_EQ(run.exit_code, 0u) << type << "\n" << text;
    EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), "tok-policy-msi") << type;
    EXPECT_EQ(kavrel::tray::device_identity(public_folder()), (kavrel::tray::EnrolmentIdentity{"GPO", upper, computer}))
        << type;
    EXPECT_NE(text.find("Enrolment file named by the policy value " + key + "\\EnrolmentFile: "), std::string::npos)
        << text;
    EXPECT_FALSE(some_file_holds(log, "tok-policy-msi"));
    // Put back the test enrolment: a property given wins over the policy.
    const DoubleDir back("msi-policy-back");
    const fs::path back_log = back.dir / "msi.log";
    ASSERT_EQ(install(setting("KAVREL_TEST_MSI"), back_log, as_properties(enrolment(large_pem_file()))).exit_code, 0u);
    EXPECT_NE(log_text(back_log).find("Enrolment taken from the package's properties"), std::string::npos);
    EXPECT_EQ(log_text(back_log).find("named by the policy value"), std::string::npos);
    EXPECT_EQ(agent_variables(), before) << type;
  }
  // A policy value that is not text is refused, and changes nothing.
  ASSERT_EQ(kp::run_captured(
                {"reg.exe", "add", key, "/v", kavrel::setup::msi::POLICY_VALUE, "/t", "REG_DWORD", "/d", "1", "/f"},
                std::chrono::seconds(60))
                .exit_code,
            0u);
  {
    const DoubleDir doubles("msi-policy-bad");
    const fs::path log = doubles.dir / "msi.log";
    const auto run = install(setting("KAVREL_TEST_MSI"), log, {});
    EXPECT_EQ(run.exit_code, INSTALL_FAILURE) << log_text(log);
    EXPECT_NE(log_text(log).find("is not a text value"), std::string::npos) << log_text(log);
    EXPECT_EQ(agent_variables(), before);
  }
  kp::run_captured({"reg.exe", "delete", key, "/f"}, std::chrono::seconds(60));
}

// The agent's self-update runs the exe installer: over the package it
// replaces the programs in place and leaves the package the computer's one
// installation, still enrolled and still removable from Apps & features.
TEST(MsiPackage, ExeSelfUpdateOverThePackageKeepsItOneProduct) {
  ASSERT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE"))) << "needs the first install";
  const std::string identity_json = read_file(public_folder() / "identity.json");
  const auto token = kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN");
  kp::launch_detached({kp::from_path(program_folder() / "kavrel_agent.exe")});
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const DoubleDir doubles("msi-exe-update");
  fs::create_directories(data_folder() / "updates");
  const fs::path log = data_folder() / "updates" / "installer.log";
  const auto run =
      run_setup(setting("KAVREL_TEST_NEXT_INSTALLER"),
                {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/LOG=" + kp::from_path(log)});
  const std::string text = utf16_file_as_utf8(log);
  ASSERT_EQ(run.exit_code, 0u) << text;
  const auto version = kp::file_version(program_folder() / "kavrel_agent.exe");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->product_version, setting("KAVREL_TEST_NEXT_VERSION"));
  EXPECT_EQ(read_file(public_folder() / "identity.json"), identity_json);
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), token);
  EXPECT_NE(text.find("installed by the Windows Installer package"), std::string::npos) << text;
  // No second entry and no second uninstaller.
  EXPECT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE")));
  EXPECT_FALSE(registry_value_exists(EXE_UNINSTALL_KEY, "DisplayName"));
  EXPECT_FALSE(fs::exists(program_folder() / "uninstall.exe"));
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));
}

// A newer package without enrolment properties replaces the older one and
// keeps the enrolment.
TEST(MsiPackage, UpgradeToTheNextPackageKeepsTheEnrolment) {
  ASSERT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE"))) << "needs the first install";
  const std::string identity_json = read_file(public_folder() / "identity.json");
  const std::string identity_txt = read_file(public_folder() / "identity.txt");
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  for (const auto& name : kavrel::setup::all_variable_names())
    variables.emplace_back(
        name, kp::system_variable(
                  name == "KAVREL_DEVICE_TOKEN" ? VariableScope::system_account : VariableScope::machine, name));
  const std::string ca_bundle = read_file(program_folder() / "portal-ca-bundle.pem");
  kp::launch_detached({kp::from_path(program_folder() / "kavrel_agent.exe")});
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const DoubleDir doubles("msi-upgrade");
  const fs::path log = doubles.dir / "msi.log";
  const auto run = install(setting("KAVREL_TEST_NEXT_MSI"), log, {});
  const std::string text = log_text(log);
  ASSERT_EQ(run.exit_code, 0u) << text;
  EXPECT_FALSE(some_file_holds(log, TOKEN));

  EXPECT_FALSE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE")));
  EXPECT_TRUE(product_registered(setting("KAVREL_TEST_NEXT_PRODUCT_CODE")));
  const auto version = kp::file_version(program_folder() / "kavrel_agent.exe");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->product_version, setting("KAVREL_TEST_NEXT_VERSION"));
  EXPECT_EQ(read_file(public_folder() / "identity.json"), identity_json);
  EXPECT_EQ(read_file(public_folder() / "identity.txt"), identity_txt);
  EXPECT_EQ(read_file(program_folder() / "portal-ca-bundle.pem"), ca_bundle);
  for (const auto& [name, value] : variables)
    EXPECT_EQ(kp::system_variable(
                  name == "KAVREL_DEVICE_TOKEN" ? VariableScope::system_account : VariableScope::machine, name),
              value)
        << name;
  // The task was ended before the files were replaced, and runs again.
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));
}

TEST(MsiPackage, RemovalByProductCodeLeavesOnlyTheLogs) {
  ASSERT_TRUE(product_registered(setting("KAVREL_TEST_NEXT_PRODUCT_CODE"))) << "needs the upgrade";
  fs::create_directories(data_folder() / "backup-jobs" / "job-1");
  kavrel::test::write_file(data_folder() / "backup-jobs" / "job-1" / "request.json", "{}");
  const DoubleDir doubles("msi-remove");
  const fs::path log = doubles.dir / "msi.log";
  const auto run =
      run_setup("msiexec.exe", {"/x", setting("KAVREL_TEST_NEXT_PRODUCT_CODE"), "/qn", "/l*v", kp::from_path(log)});
  ASSERT_EQ(run.exit_code, 0u) << log_text(log);
  expect_nothing_left();
  EXPECT_FALSE(product_registered(setting("KAVREL_TEST_NEXT_PRODUCT_CODE")));
  // The agent that ran left its log; the log stays.
  EXPECT_TRUE(fs::exists(data_folder() / "logs" / "agent.log"));
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/Delete", "/TN", "KavrelAgent", "/F"}));
}

// The package over an installation that the exe installer made: it takes
// the installation over (one entry, no second uninstaller) and keeps the
// enrolment; its removal then leaves nothing.
TEST(MsiPackage, ThePackageTakesOverAnExeInstallation) {
  ASSERT_FALSE(fs::exists(program_folder())) << "needs the removal";
  const fs::path pem = pem_file();
  {
    const DoubleDir doubles("msi-over-exe-first");
    auto args = as_switches(enrolment(pem));
    args.insert(args.begin(), "/VERYSILENT");
    ASSERT_EQ(run_setup(setting("KAVREL_TEST_INSTALLER"), args).exit_code, 0u);
    ASSERT_TRUE(registry_value_exists(EXE_UNINSTALL_KEY, "DisplayName"));
  }
  {
    // A run with another enrolment whose last step fails: the enrolment and
    // the exe's installation that stood are there again.
    const DoubleDir doubles("msi-over-exe-failed");
    kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                             R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
    const auto before = agent_variables();
    const std::string identity = read_file(public_folder() / "identity.json");
    auto pairs = enrolment(pem);
    for (auto& [name, value] : pairs) {
      if (name == "API_URL") value = "https://evil.example/kavrel-api/api/v1/telemetry";
      if (name == "DEVICE_TOKEN") value = "tok-NEW-rolled-back";
      if (name == "DEVICE_NUMBER") value = "pc-new";
    }
    const fs::path log = doubles.dir / "msi.log";
    const auto run = install(setting("KAVREL_TEST_NEXT_MSI"), log, as_properties(pairs));
    const std::string text = log_text(log);
    EXPECT_EQ(run.exit_code, INSTALL_FAILURE) << text;
    EXPECT_NE(text.find("Putting back the enrolment that stood before this run"), std::string::npos) << text;
    EXPECT_FALSE(some_file_holds(log, "tok-NEW-rolled-back"));
    EXPECT_FALSE(some_file_holds(log, TOKEN));
    EXPECT_EQ(agent_variables(), before);
    EXPECT_EQ(read_file(public_folder() / "identity.json"), identity);
    EXPECT_EQ(read_file(program_folder() / "portal-ca-bundle.pem"), read_file(pem));
    EXPECT_TRUE(registry_value_exists(EXE_UNINSTALL_KEY, "DisplayName"));
    EXPECT_TRUE(fs::exists(program_folder() / "uninstall.exe"));
    EXPECT_FALSE(product_registered(setting("KAVREL_TEST_NEXT_PRODUCT_CODE")));
  }
  const DoubleDir doubles("msi-over-exe");
  const fs::path log = doubles.dir / "msi.log";
  const auto run = install(setting("KAVREL_TEST_NEXT_MSI"), log, {});
  ASSERT_EQ(run.exit_code, 0u) << log_text(log);
  EXPECT_TRUE(product_registered(setting("KAVREL_TEST_NEXT_PRODUCT_CODE")));
  EXPECT_FALSE(registry_value_exists(EXE_UNINSTALL_KEY, "DisplayName"));
  EXPECT_FALSE(fs::exists(program_folder() / "uninstall.exe"));
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), TOKEN);
  EXPECT_EQ(kavrel::tray::device_identity(public_folder()),
            (kavrel::tray::EnrolmentIdentity{"ACME", "PC-0017", LABEL}));
  EXPECT_EQ(read_file(program_folder() / "portal-ca-bundle.pem"), read_file(pem));

  const auto removed = run_setup("msiexec.exe", {"/x", setting("KAVREL_TEST_NEXT_PRODUCT_CODE"), "/qn"});
  ASSERT_EQ(removed.exit_code, 0u);
  expect_nothing_left();
}

// Installed in a folder of its own (below the program files folder), the
// product gets the protected folder there; the next package updates it in
// place, refuses to move it, and its removal by product code takes it away.
TEST(MsiPackage, ACustomFolderIsProtectedKeptByTheUpgradeAndRemoved) {
  ASSERT_FALSE(fs::exists(program_folder())) << "needs the removal";
  const fs::path custom = program_folder().parent_path() / "Kavrel Custom";
  const std::string record = "HKLM\\Software\\Kavrel\\Kavrel Agent";
  {
    const DoubleDir doubles("msi-custom-first");
    const fs::path log = doubles.dir / "msi.log";
    auto properties = as_properties(enrolment(pem_file()));
    properties.push_back("INSTALLDIR=" + kp::from_path(custom) + "\\");
    const auto run = install(setting("KAVREL_TEST_MSI"), log, properties);
    const std::string text = log_text(log);
    ASSERT_EQ(run.exit_code, 0u) << text;
    EXPECT_NE(text.find("Protecting the program folder " + kp::from_path(custom)), std::string::npos) << text;
    EXPECT_TRUE(fs::is_regular_file(custom / "kavrel_agent.exe"));
    EXPECT_FALSE(fs::exists(program_folder()));
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_CA_BUNDLE"),
              kp::from_path(custom / "portal-ca-bundle.pem"));
  }
  EXPECT_NE(registry_text(record, "InstallLocation").find(kp::from_path(custom)), std::string::npos);
  // The folder holds a blank: the tray's start names its program in quotes.
  EXPECT_NE(registry_text("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "KavrelTray")
                .find("\"" + kp::from_path(custom / "kavrel_tray.exe") + "\""),
            std::string::npos);
  {
    // Another folder on an installed computer: refused before anything changes.
    const DoubleDir doubles("msi-custom-move");
    const fs::path log = doubles.dir / "msi.log";
    const fs::path elsewhere = program_folder().parent_path() / "Elsewhere";
    const auto run = install(setting("KAVREL_TEST_NEXT_MSI"), log, {"INSTALLDIR=" + kp::from_path(elsewhere) + "\\"});
    const std::string text = log_text(log);
    EXPECT_EQ(run.exit_code, INSTALL_FAILURE) << text;
    EXPECT_NE(text.find("Invalid INSTALLDIR: Kavrel Agent is installed in " + kp::from_path(custom)), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(product_registered(setting("KAVREL_TEST_PRODUCT_CODE")));
    EXPECT_EQ(doubles.runs("schtasks"), 0);
  }
  {
    // An exe installer that runs (its lock held, here by the test as the exe
    // holds it) is waited for before the package changes anything.
    const DoubleDir doubles("msi-custom-upgrade");
    const fs::path log = doubles.dir / "msi.log";
    std::promise<void> held;
    std::atomic<long long> released_ms{0};
    std::thread holder([&] {
      const std::wstring lock_name = (program_folder().parent_path() / "Kavrel Agent setup.lock").wstring();
      HANDLE lock = ::CreateFileW(lock_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      held.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(4));
      released_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
    });
    held.get_future().wait();
    const auto run = install(setting("KAVREL_TEST_NEXT_MSI"), log, {});
    holder.join();
    const std::string text = log_text(log);
    ASSERT_EQ(run.exit_code, 0u) << text;
    // (The wait may be the old version's removal's, whose lines are not in
    // this log.)
    ASSERT_GE(doubles.runs("schtasks"), 1);
    EXPECT_GE(doubles.call("schtasks", 1)["time_ms"].get<long long>(), released_ms.load())
        << "the agent was ended while the exe installer held the lock";
    EXPECT_NE(text.find("Install folder: " + kp::from_path(custom) + "\\"), std::string::npos) << text;
    EXPECT_TRUE(product_registered(setting("KAVREL_TEST_NEXT_PRODUCT_CODE")));
    const auto version = kp::file_version(custom / "kavrel_agent.exe");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->product_version, setting("KAVREL_TEST_NEXT_VERSION"));
    EXPECT_FALSE(fs::exists(program_folder()));
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_CA_BUNDLE"),
              kp::from_path(custom / "portal-ca-bundle.pem"));
    EXPECT_NE(registry_text(UNINSTALL_ROOT + setting("KAVREL_TEST_NEXT_PRODUCT_CODE"), "InstallLocation")
                  .find(kp::from_path(custom)),
              std::string::npos);
  }
  const auto removed = run_setup("msiexec.exe", {"/x", setting("KAVREL_TEST_NEXT_PRODUCT_CODE"), "/qn"});
  ASSERT_EQ(removed.exit_code, 0u);
  EXPECT_FALSE(fs::exists(custom));
  expect_nothing_left();
}
