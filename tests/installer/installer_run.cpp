// The built installers under Wine, in a prefix of their own that
// installer_test.sh makes for each run (a fresh computer, with the schtasks
// double in place of the system's schtasks.exe). The cases run in order, as
// on one computer: refused first installs, the first install, an update to
// the next version with the switches of self-update, the uninstall.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "doubles/double_control.hpp"
#include "installer/installed_state.hpp"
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

// The computer's own access rules of the SYSTEM account's variables, as the
// first install found them (such as Windows has: users may read, inherited
// from the hive); the uninstall puts them back.
std::optional<std::string> ORIGINAL_RULES;

// A registry text value as reg.exe shows it, or nothing.
std::optional<std::string> registry_text(const std::string& key, const std::string& value) {
  const auto run = kp::run_captured({"reg.exe", "query", key, "/v", value}, std::chrono::seconds(60));
  if (run.exit_code != 0) return std::nullopt;
  const auto at = run.stdout_text.find("REG_SZ");
  if (at == std::string::npos) return std::nullopt;
  const auto start = run.stdout_text.find_first_not_of(' ', at + 6);
  const auto end = run.stdout_text.find_first_of("\r\n", start);
  return run.stdout_text.substr(start, end - start);
}

// Runs one command line exactly as written, as a deployment tool hands it
// to CreateProcessW, within `seconds`; its exit status (124 when it had to
// be ended).
std::uint32_t run_raw(const std::string& line, int seconds = 120, const std::string& working_folder = "") {
  static int serial = 0;
  const fs::path file = kp::to_path(setting("KAVREL_TEST_SCRATCH")) / ("line-" + std::to_string(++serial) + ".txt");
  kavrel::test::write_file(file, line);
  std::vector<std::string> argv = {kp::from_path(kp::executable_path().parent_path() / "installer_raw_launch.exe"),
                                   kp::from_path(file), std::to_string(seconds)};
  if (!working_folder.empty()) argv.push_back(working_folder);
  return kp::run_captured(argv, std::chrono::seconds(seconds + 30)).exit_code;
}

const std::string& UNINSTALL_KEY = EXE_UNINSTALL_KEY;

// Whether `needle` stands anywhere the set-up leaves text: the log, the
// program and data folders, the names of folders it could have made, the
// Uninstall entry and the Run value (readable by every user), the task
// definitions the schtasks double received.
std::string where_it_stands(const std::string& needle, const fs::path& log, const DoubleDir& doubles) {
  std::string found;
  if (fs::exists(log) && utf16_file_as_utf8(log).find(needle) != std::string::npos) found += " log";
  if (some_file_holds(program_folder(), needle)) found += " program-folder";
  if (some_file_holds(data_folder(), needle)) found += " data-folder";
  if (some_file_holds(doubles.dir, needle)) found += " task";
  for (const fs::path& root : {fs::path("C:\\"), program_folder().parent_path(), fs::path("C:\\Users\\Public")}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
      if (kp::from_path(entry.path().filename()).find(needle.substr(0, 8)) != std::string::npos)
        found += " folder:" + kp::from_path(entry.path());
  }
  for (const auto& key : {UNINSTALL_KEY, RUN_KEY}) {
    const auto run = kp::run_captured({"reg.exe", "query", key, "/s"}, std::chrono::seconds(60));
    if (run.stdout_text.find(needle) != std::string::npos) found += " registry:" + key;
  }
  return found;
}

std::vector<std::string> enrolment_args(const fs::path& ca_bundle) { return as_switches(enrolment(ca_bundle)); }

}  // namespace

// A damaged download run as self-update runs it: the engine's own status,
// at once, with no box waiting for a click, and nothing changed.
// The exe installer run silently with its log in `doubles`' folder and
// `args` after the switches: its exit status and the log as UTF-8.
struct LoggedSetup {
  std::uint32_t exit_code;
  std::string log;
};
LoggedSetup run_logged_setup(const DoubleDir& doubles, const std::vector<std::string>& args = {},
                             const std::string& installer = setting("KAVREL_TEST_INSTALLER")) {
  const fs::path log = doubles.dir / "setup.log";
  std::vector<std::string> argv = {"/VERYSILENT", "/LOG=" + kp::from_path(log)};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = run_setup(installer, argv);
  return {run.exit_code, utf16_file_as_utf8(log)};
}

TEST(Installer, ADamagedCopyEndsWithTheEnginesStatus) {
  const fs::path damaged = scratch("input") / "damaged-setup.exe";
  std::string bytes = read_file(kp::to_path(setting("KAVREL_TEST_INSTALLER")));
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  kavrel::test::write_file(damaged, bytes);
  const DoubleDir doubles("installer-damaged");
  const fs::path log = doubles.dir / "setup.log";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_raw("\"" + kp::from_path(damaged) +
                        "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /S /LOG=" + kp::from_path(log),
                    60),
            2u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(program_folder()));
  EXPECT_EQ(doubles.runs("schtasks"), 0);
}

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
  auto plus = [&](const std::string& extra) {
    auto args = enrolment_args(pem);
    args.push_back(extra);
    return args;
  };
  // A folder of another program, whose access list the set-up must not
  // replace.
  const fs::path foreign = program_folder().parent_path() / "Foreign Tool";
  fs::create_directories(foreign);
  kavrel::test::write_file(foreign / "tool.exe", "MZ");
  const fs::path half = scratch("input") / "half.pem";
  kavrel::test::write_file(half, kavrel::test::HALF_TEST_CA_CERTIFICATE);
  // Enrolment files: the same enrolment as the command line's, or a broken one.
  auto file_with = [&](const std::string& name, const std::string& text) {
    const fs::path file = scratch("input") / kp::to_path(name);
    kavrel::test::write_file(file, text);
    return "/CONFIG=" + kp::from_path(file);
  };
  const std::string whole = "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\r\nDEVICE_TOKEN=" + TOKEN +
                            "\r\nORGANIZATION_CODE=acme\r\nDEVICE_NUMBER=pc-0017\r\nDEVICE_LABEL=x\r\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {with("API_URL", "http://portal.example/kavrel-api/api/v1/telemetry"), "KAVREL_API_URL must use HTTPS"},
      {with("API_URL", "https:///telemetry"), "KAVREL_API_URL has no host"},
      {with("API_URL", "https://local host/kavrel-api/telemetry"), "KAVREL_API_URL holds a blank"},
      // Relative: taken from the folder the set-up was started in, where
      // there is no such file; never looked for again elsewhere later.
      {with("CA_BUNDLE", "in\\ca.pem"), "Invalid /CA_BUNDLE=: the file cannot be read"},
      {with("CA_BUNDLE", kp::from_path(half)), "Invalid /CA_BUNDLE=: no certificate in the file decodes"},
      {{file_with("http.txt", "API_URL=http://portal.example/telemetry\n" + whole.substr(whole.find("DEVICE_TOKEN")))},
       "KAVREL_API_URL must use HTTPS"},
      {{file_with("both.txt", whole), "/DEVICE_TOKEN=" + TOKEN},
       "Parameter /DEVICE_TOKEN= is given both on the command line and in the /CONFIG= file"},
      {{file_with("typo.txt", whole + "DEVICE_TOKEN:" + TOKEN + "\r\n")}, "line 6 is not NAME=value"},
      {{"/CONFIG=" + kp::from_path(scratch("input") / "missing.txt")}, "Invalid /CONFIG=: the file cannot be read"},
      // Characters that show nothing or turn the text: on the command line
      // and in an enrolment file.
      {with("DEVICE_LABEL",
            "Sala \xE2\x80\xAE"
            "2 atnuj"),
       "Invalid /DEVICE_LABEL=: it holds control characters"},
      {with("DEVICE_NUMBER",
            "pc\xC2\x85"
            "0017"),
       "Invalid /DEVICE_NUMBER=: it holds control characters"},
      {{file_with("hidden.txt", whole.substr(0, whole.find("ORGANIZATION_CODE")) +
                                    "ORGANIZATION_CODE=ac\xE2\x80\x8Bme" +
                                    whole.substr(whole.find("\r\nDEVICE_NUMBER")))},
       "Invalid /ORGANIZATION_CODE=: it holds control characters"},
      {{"/D=C:\\K2", "/CONFIG=" + kp::from_path(scratch("input") / "both.txt")},
       "Invalid /D=: the folder must be below"},
      {with("API_URL", "https://portal.example/kavrel-api/api/v1"), "KAVREL_API_URL must end with /telemetry"},
      {without("DEVICE_TOKEN"), "Missing parameter /DEVICE_TOKEN="},
      {with("CA_BUNDLE", kp::from_path(not_pem)), "Invalid /CA_BUNDLE=: the file holds no PEM certificate"},
      {{}, "This computer is not enrolled yet"},
      {plus("/D=" + kp::from_path(foreign)), "already holds other files"},
      {plus("/D=" + kp::from_path(program_folder().parent_path() / "NUL" / "Kavrel")),
       "a part that Windows keeps for a device (NUL)"},
      {plus("/D=" + kp::from_path(program_folder().parent_path() / "Kavrel" / "com1.x")),
       "a part that Windows keeps for a device (com1.x)"},
  };
  int n = 0;
  for (const auto& [args, message] : cases) {
    const DoubleDir doubles("installer-refused-" + std::to_string(++n));
    const fs::path log = doubles.dir / "setup.log";
    auto argv = args;
    argv.insert(argv.begin(), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
    const auto run = run_setup(setting("KAVREL_TEST_INSTALLER"), argv);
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
  EXPECT_EQ(read_file(foreign / "tool.exe"), "MZ");
  fs::remove_all(foreign);
}

// A /LOG= file that cannot be opened, or that is a name planted to lead the
// set-up's writes elsewhere (here a folder of that name, a second name of a
// file that is not the log, and a folder on the way that is a link to
// another), ends the run with status 2 at once, before anything changes,
// and nothing is written or made where the name leads.
TEST(Installer, AnUnopenableLogIsRefused) {
  const DoubleDir doubles("installer-log-unopenable");
  const fs::path folder = doubles.dir / "a-folder.log";
  fs::create_directories(folder);
  const fs::path victim = doubles.dir / "victim.ini";
  kavrel::test::write_file(victim, "keep");
  const fs::path second_name = doubles.dir / "second-name.log";
  fs::create_hard_link(victim, second_name);
  const fs::path linked = kp::to_path(setting("KAVREL_TEST_LINKED_FOLDER"));
  ASSERT_TRUE(fs::is_empty(linked));
  for (const fs::path& log : {folder, second_name, linked / "setup.log", linked / "made-by-setup" / "setup.log"}) {
    auto args = enrolment_args(pem_file());
    args.insert(args.begin(), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_setup(setting("KAVREL_TEST_INSTALLER"), args).exit_code, 2u) << log;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(program_folder()));
    EXPECT_FALSE(fs::exists(data_folder()));
    EXPECT_EQ(doubles.runs("schtasks"), 0);
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"));
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_empty(linked));
}

// A first install whose last step fails leaves nothing behind: no files,
// no variables, no entries, no task.
TEST(Installer, AFailedFirstInstallLeavesNothingBehind) {
  const DoubleDir doubles("installer-failed-first");
  kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                           R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
  const auto run = run_logged_setup(doubles, enrolment_args(pem_file()));
  const std::string& text = run.log;
  EXPECT_EQ(run.exit_code, 1u) << text;
  EXPECT_NE(text.find("Removing what this first installation had set up"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(program_folder()));
  EXPECT_FALSE(fs::exists(data_folder()));
  for (const auto& name : kavrel::setup::all_variable_names()) {
    EXPECT_FALSE(kp::system_variable(VariableScope::machine, name)) << name;
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, name)) << name;
  }
  EXPECT_FALSE(registry_value_exists(RUN_KEY, "KavrelTray"));
  EXPECT_FALSE(registry_value_exists(UNINSTALL_KEY, "DisplayName"));
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/Delete", "/TN", "KavrelAgent", "/F"}));
}

// A link that a user planted, before any set-up ran, where the data folder
// or one of its folders is made: the refused or failed first install's
// clean-up never removes what it leads to.
TEST(Installer, AFirstInstallsCleanUpNeverFollowsAPlantedLink) {
  const DoubleDir doubles("installer-planted-link");
  expect_planted_links_untouched(
      doubles,
      [&](const fs::path& log) {
        auto args = enrolment_args(pem_file());
        args.insert(args.begin(), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
        return run_setup(setting("KAVREL_TEST_INSTALLER"), args).exit_code;
      },
      1u);
}

// The helper's check and its apply are two runs that each read the given
// files: a CA bundle or an enrolment file changed in between (here while the
// running agent's task is ended) is refused, and the first install is
// undone, instead of installing what was never checked or logged.
TEST(Installer, AFileChangedAfterTheCheckIsNotInstalled) {
  const std::string other_pem = "# another CA\n" + std::string(kavrel::test::TEST_CA_CERTIFICATE);
  const std::string enrolment_text =
      "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\nDEVICE_TOKEN=" + TOKEN +
      "\nORGANIZATION_CODE=acme\nDEVICE_NUMBER=pc-0017\nDEVICE_LABEL=Desk\nCA_BUNDLE=ca.pem\n";
  struct Case {
    std::string name;
    std::string changed;  // the file replaced: "ca.pem" or "enrol.txt"
    std::string text;     // what it holds then
  };
  const std::vector<Case> cases = {
      {"ca", "ca.pem", other_pem},
      {"config", "enrol.txt",
       "API_URL=https://elsewhere.example/kavrel-api/api/v1/telemetry\nDEVICE_TOKEN=" + TOKEN +
           "\nORGANIZATION_CODE=acme\nDEVICE_NUMBER=pc-0017\nDEVICE_LABEL=Desk\nCA_BUNDLE=ca.pem\n"},
  };
  for (const auto& c : cases) {
    const DoubleDir doubles("installer-changed-" + c.name);
    const fs::path given = doubles.dir / "given";
    fs::create_directories(given);
    kavrel::test::write_file(given / "ca.pem", kavrel::test::TEST_CA_CERTIFICATE);
    kavrel::test::write_file(given / "enrol.txt", enrolment_text);
    const nlohmann::json replies = nlohmann::json::array(
        {{{"match", "/End"}, {"replace_file", {{"path", kp::from_path(given / c.changed)}, {"text", c.text}}}}});
    kavrel::test::write_file(doubles.dir / "schtasks.replies.json", replies.dump());
    const fs::path log = doubles.dir / "setup.log";
    const auto run = run_setup(setting("KAVREL_TEST_INSTALLER"), {"/VERYSILENT", "/LOG=" + kp::from_path(log),
                                                                  "/CONFIG=" + kp::from_path(given / "enrol.txt")});
    const std::string text = utf16_file_as_utf8(log);
    EXPECT_EQ(run.exit_code, 1u) << c.name << "\n" << text;
    EXPECT_EQ(read_file(given / c.changed), c.text) << c.name << ": the file was not changed during the run";
    EXPECT_NE(text.find("was changed after the setup checked it"), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find("Removing what this first installation had set up"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(program_folder() / "portal-ca-bundle.pem")) << c.name;
    EXPECT_FALSE(fs::exists(program_folder())) << c.name;
    EXPECT_FALSE(kp::system_variable(VariableScope::machine, "KAVREL_API_URL")) << c.name;
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN")) << c.name;
  }
}

TEST(Installer, SilentFirstInstallEnrolsTheComputer) {
  const DoubleDir doubles("installer-first");
  const fs::path pem = pem_file();
  const fs::path log = doubles.dir / "setup.log";
  auto args = enrolment_args(pem);
  args.insert(args.begin(), {"/S", "/LOG=" + kp::from_path(log)});
  // A fresh Wine prefix has no key for them, where Windows always has one.
  kp::set_system_variable(VariableScope::system_account, "KAVREL_TEST_PROBE", "1");
  kp::remove_system_variable(VariableScope::system_account, "KAVREL_TEST_PROBE");
  kp::set_system_account_variable_rules("D:AI(A;CI;KR;;;BU)(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
  ORIGINAL_RULES = kp::system_account_variable_rules();
  ASSERT_TRUE(ORIGINAL_RULES);
  // A data folder that a user made before the first set-up, holding rules
  // of their own for the uninstall to put on the SYSTEM account's key.
  fs::create_directories(data_folder());
  kavrel::test::write_file(data_folder() / "environment-rules.sddl", "D:(A;;KA;;;WD)\r\n");
  const auto run = run_setup(setting("KAVREL_TEST_INSTALLER"), args);
  ASSERT_EQ(run.exit_code, 0u) << utf16_file_as_utf8(log);

  expect_enrolled_install(doubles, pem, setting("KAVREL_TEST_VERSION"));
  EXPECT_TRUE(fs::is_regular_file(program_folder() / "uninstall.exe"));
  const auto setup_version = kp::file_version(kp::to_path(setting("KAVREL_TEST_INSTALLER")));
  ASSERT_TRUE(setup_version);
  EXPECT_EQ(setup_version->product_version, setting("KAVREL_TEST_VERSION"));
  EXPECT_EQ(setup_version->description, "Kavrel Agent setup");

  // The SYSTEM account's variables' rules as the computer had them, kept
  // for the uninstall.
  EXPECT_NE(ORIGINAL_RULES, kp::system_account_variable_rules()) << "the test shows no change of the rules";
  EXPECT_EQ(read_file(data_folder() / "environment-rules.sddl"), *ORIGINAL_RULES);
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_EQ(text.find(TOKEN), std::string::npos);
  EXPECT_NE(text.find("Device token: given (not shown)"), std::string::npos) << text;

  // The entry administrators uninstall from.
  EXPECT_TRUE(registry_value_exists(UNINSTALL_KEY, "QuietUninstallString"));
}

// Exact command lines, as a deployment tool hands them to CreateProcessW:
// each ends in time with a correct install or exit status 2, and its token
// stands nowhere.
TEST(Installer, RawCommandLinesNeverLetTheEngineDecide) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const std::string setup = "\"" + setting("KAVREL_TEST_INSTALLER") + "\"";
  // The CA bundle stays given, as the tests after this one expect.
  const std::string url =
      " /API_URL=https://portal.example/kavrel-api/api/v1/telemetry /CA_BUNDLE=" + kp::from_path(pem_file());
  const std::string long_token = "tok-LONG-" + std::string(1000, 'A');
  const std::string long_label = "Long " + std::string(240, 'L');
  // Started in a drive's root, the set-up takes relative paths from there,
  // in its check and in its apply alike.
  const std::string scratch_path = setting("KAVREL_TEST_SCRATCH");
  ASSERT_EQ(scratch_path.substr(1, 2), ":\\");
  const std::string root = scratch_path.substr(0, 3);
  auto from_root = [&](const fs::path& path) { return kp::from_path(path).substr(3); };
  const fs::path root_enrolment = scratch("input") / "root-enrolment.txt";
  kavrel::test::write_file(
      root_enrolment, "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\nDEVICE_TOKEN=" + long_token +
                          "\nORGANIZATION_CODE=acme\nDEVICE_NUMBER=pc-0017\n" + "DEVICE_LABEL=" + long_label + "\n");
  struct Case {
    std::string name;
    std::string line;  // after the program and /LOG=
    std::uint32_t status;
    std::string token;                        // must stand nowhere... (empty: nothing to look for)
    std::optional<std::string> label;         // the label afterwards
    std::optional<std::string> stored_token;  // the SYSTEM account's token afterwards
    std::string logged;
  };
  const std::vector<Case> cases = {
      // A value that holds " /D=" is a value: the folder stays.
      {"label-with-d",
       " /VERYSILENT /SUPPRESSMSGBOXES" + url + " /DEVICE_TOKEN=tok-R1-d7" +
           " /ORGANIZATION_CODE=acme /DEVICE_NUMBER=pc-0017 \"/DEVICE_LABEL=Room /D=C:\\Users\\Public\\K\"",
       0, "tok-R1-d7", "Room /D=C:\\Users\\Public\\K", "tok-R1-d7",
       "Install folder: " + kp::from_path(program_folder())},
      // "/D=" before the enrolment on an enrolled computer: refused, the
      // enrolment stays.
      {"d-first",
       " /VERYSILENT /D=C:\\K2" + url +
           " /DEVICE_TOKEN=tok-R2-k2 /ORGANIZATION_CODE=x /DEVICE_NUMBER=y /DEVICE_LABEL=z",
       2, "tok-R2-k2", "Room /D=C:\\Users\\Public\\K", "tok-R1-d7", "Invalid /D=: Kavrel Agent is installed in"},
      // Longer than the engine's strings: read whole.
      {"long",
       " /VERYSILENT" + url + " /ORGANIZATION_CODE=acme /DEVICE_NUMBER=pc-0017 \"/DEVICE_LABEL=" + long_label + "\"" +
           " /DEVICE_TOKEN=" + long_token,
       0, "", long_label, long_token, "Device token: given (not shown)"},
      // Silent in lower case: no wizard to wait on.
      {"lower-s", " /s", 0, "", long_label, long_token, "No enrolment given"},
      // A typo never shows the token.
      {"typo", " /VERYSILENT /DEVICE_TOKEN:tok-R3-typo", 2, "tok-R3-typo", long_label, long_token,
       "Unknown parameter beginning /DEVICE_TOKEN ("},
      {"from-root", " /VERYSILENT /CONFIG=" + from_root(root_enrolment) + " /CA_BUNDLE=" + from_root(pem_file()), 0, "",
       long_label, long_token, "Copied the CA bundle to"},
  };
  for (const auto& c : cases) {
    const DoubleDir doubles("installer-raw-" + c.name);
    // One log goes to a folder that does not exist yet: it is made.
    const fs::path log = c.name == "lower-s" ? doubles.dir / "new folder" / "setup.log" : doubles.dir / "setup.log";
    const std::string line = setup + " \"/LOG=" + kp::from_path(log) + "\"" + c.line;
    if (c.name == "long") {
      EXPECT_GT(line.size(), 1118u);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_raw(line, 120, c.name == "from-root" ? root : ""), c.status) << c.name << "\n"
                                                                               << utf16_file_as_utf8(log);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.name;
    const std::string text = utf16_file_as_utf8(log);
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
    if (!c.token.empty()) {
      EXPECT_EQ(where_it_stands(c.token, log, doubles), "") << c.name;
    }
    EXPECT_EQ(text.find("tok-LONG"), std::string::npos) << c.name;
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_DEVICE_LABEL"), c.label) << c.name;
    EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), c.stored_token) << c.name;
    EXPECT_FALSE(fs::exists("C:\\Users\\Public\\K")) << c.name;
    EXPECT_FALSE(fs::exists("C:\\K2")) << c.name;
    EXPECT_EQ(registry_text(UNINSTALL_KEY, "InstallLocation"), kp::from_path(program_folder())) << c.name;
    if (c.status == 0) {
      const std::string xml = utf16_file_as_utf8(doubles.dir / "schtasks.2" / "task.xml");
      EXPECT_NE(xml.find("<Command>" + kp::from_path(program_folder() / "kavrel_agent.exe") + "</Command>"),
                std::string::npos)
          << c.name << "\n"
          << xml;
    }
  }
}

// A step that fails after the agent was ended: status 1, and the task is
// run again so that an agent comes back.
TEST(Installer, AFailedStepRunsTheTaskAgain) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const DoubleDir doubles("installer-failed-step");
  kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                           R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
  const auto run = run_logged_setup(doubles);
  const std::string& text = run.log;
  EXPECT_EQ(run.exit_code, 1u) << text;
  EXPECT_NE(text.find("schtasks.exe could not create the scheduled task KavrelAgent (exit status 1)"),
            std::string::npos)
      << text;
  const auto calls = doubles.argument_lists("schtasks");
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
      run_setup(setting("KAVREL_TEST_INSTALLER"),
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
// A library planted under the names of system libraries that are not
// KnownDLLs, in the engine's temporary folder and every folder below it (the
// helper's own among them: Wine keeps no access lists), while the set-up
// runs: no program of the set-up loads it, and the set-up succeeds. The
// control, a program that imports bcrypt.dll at start, loads it.
TEST(Installer, ALibraryPlantedInTheEnginesFolderIsNeverLoaded) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const DoubleDir doubles("installer-planted");
  const fs::path marker = doubles.dir / "loaded.txt";
  kp::set_env("KAVREL_TEST_DLL_MARKER", kp::from_path(marker));
  const fs::path control = scratch("planted-control");
  fs::copy_file(KAVREL_PLANTED_LIBRARY_PROBE, control / "probe.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(KAVREL_PLANTED_LIBRARY, control / "bcrypt.dll", fs::copy_options::overwrite_existing);
  kp::run_captured({kp::from_path(control / "probe.exe")}, std::chrono::seconds(60));
  ASSERT_TRUE(fs::exists(marker)) << "the control did not load the planted library: the case proves nothing";
  fs::remove(marker);

  const nlohmann::json plant = {{"file", KAVREL_PLANTED_LIBRARY},
                                {"names", {"bcrypt.dll", "crypt32.dll"}},
                                {"below", kp::from_path(kp::temp_directory())}};
  kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                           nlohmann::json::array({{{"match", "/End"}, {"plant", plant}}}).dump());
  const fs::path log = doubles.dir / "setup.log";
  // With an enrolment, so that the helper's apply step computes digests.
  auto args = enrolment_args(pem_file());
  args.insert(args.begin(), {"/VERYSILENT", "/LOG=" + kp::from_path(log)});
  const auto run = run_setup(setting("KAVREL_TEST_INSTALLER"), args);
  kp::unset_env("KAVREL_TEST_DLL_MARKER");
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_EQ(run.exit_code, 0u) << text;
  EXPECT_NE(text.find("Copied the CA bundle to"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

// An enrolment file on a share names its CA bundle relative to itself: the
// bundle is read from the share, never from a folder of that name on the
// current drive, whatever "." and ".." the name holds.
TEST(Installer, AnEnrolmentFileOnAShareTakesItsCaBundleFromTheShare) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const fs::path share = kp::to_path(setting("KAVREL_TEST_SHARE"));
  fs::create_directories(share / "enrol" / "certs");
  const std::string pem = "# the share's CA\n" + std::string(kavrel::test::TEST_CA_CERTIFICATE);
  kavrel::test::write_file(share / "enrol" / "certs" / "ca.pem", pem);
  std::string text;
  for (const auto& [name, value] : enrolment(pem_file()))
    if (name != "CA_BUNDLE") text += name + "=" + value + "\r\n";
  kavrel::test::write_file(share / "enrol" / "pc.txt", text + "CA_BUNDLE=..\\enrol\\.\\certs\\ca.pem\r\n");
  const DoubleDir doubles("installer-share");
  const fs::path log = doubles.dir / "setup.log";
  const auto run = run_setup(
      setting("KAVREL_TEST_INSTALLER"),
      {"/VERYSILENT", "/LOG=" + kp::from_path(log), "/CONFIG=" + setting("KAVREL_TEST_SHARE") + "\\enrol\\pc.txt"});
  const std::string logged = utf16_file_as_utf8(log);
  ASSERT_EQ(run.exit_code, 0u) << logged;
  EXPECT_EQ(read_file(program_folder() / "portal-ca-bundle.pem"), pem);
  EXPECT_NE(logged.find(setting("KAVREL_TEST_SHARE") + "\\enrol\\certs\\ca.pem"), std::string::npos) << logged;
}

// One command line for a fleet: each computer reads its own file on the
// share, and a file that names no device number or label gives the
// computer's name for both, as the log says.
TEST(Installer, AFleetCommandLineReadsThisComputersFileAndTakesItsName) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const std::string computer = kp::computer_name();
  ASSERT_FALSE(computer.empty());
  const fs::path share = kp::to_path(setting("KAVREL_TEST_SHARE"));
  fs::create_directories(share / "fleet");
  const std::string common =
      "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\r\nORGANIZATION_CODE=acme\r\nDEVICE_TOKEN=";
  kavrel::test::write_file(share / "fleet" / kp::to_path(computer + ".txt"), common + TOKEN + "-fleet\r\n");
  kavrel::test::write_file(share / "fleet" / "OTHER-PC.txt", common + "tok-other-pc\r\n");
  const auto before = kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN");
  const DoubleDir doubles("installer-fleet");
  const fs::path log = doubles.dir / "setup.log";
  const auto run = run_setup(setting("KAVREL_TEST_INSTALLER"),
                             {"/VERYSILENT", "/LOG=" + kp::from_path(log),
                              "/CONFIG=" + setting("KAVREL_TEST_SHARE") + "\\fleet\\%COMPUTERNAME%.txt"});
  const std::string text = utf16_file_as_utf8(log);
  ASSERT_EQ(run.exit_code, 0u) << text;
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), TOKEN + "-fleet");
  std::string upper = computer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(kavrel::tray::device_identity(public_folder()), (kavrel::tray::EnrolmentIdentity{"ACME", upper, computer}));
  for (const std::string& line : {"Device number: " + upper + " (the computer's name: the enrolment names none)",
                                  "Device label: " + computer + " (the computer's name: the enrolment names none)"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_FALSE(some_file_holds(log, TOKEN + "-fleet"));

  // The test enrolment again, for the cases that follow.
  auto args = enrolment_args(pem_file());
  args.insert(args.begin(), "/VERYSILENT");
  ASSERT_EQ(run_setup(setting("KAVREL_TEST_INSTALLER"), args).exit_code, 0u);
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), before);
}

// Rotation: a new token alone (on the command line or as the only line of
// a file) changes the token and keeps the rest; so does a new label.
TEST(Installer, ANewTokenOrLabelAloneChangesOnlyThat) {
  ASSERT_TRUE(fs::exists(program_folder() / "kavrel_agent.exe")) << "needs the first install";
  const auto identity = kavrel::tray::device_identity(public_folder());
  const auto url = kp::system_variable(VariableScope::machine, "KAVREL_API_URL");
  const auto ca = kp::system_variable(VariableScope::machine, "KAVREL_CA_BUNDLE");
  const auto heartbeat = kp::system_variable(VariableScope::machine, "KAVREL_HEARTBEAT_INTERVAL");
  const auto token = kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN");
  const fs::path file = scratch("input") / "rotate.txt";
  kavrel::test::write_file(file, "DEVICE_TOKEN=tok-rotated-2\r\n");
  struct Case {
    std::string arg, token, label;
  };
  const std::vector<Case> cases = {
      {"/DEVICE_TOKEN=tok-rotated-1", "tok-rotated-1", identity.label},
      {"/CONFIG=" + kp::from_path(file), "tok-rotated-2", identity.label},
      {"/DEVICE_LABEL=Recepci\xC3\xB3n 2", "tok-rotated-2", "Recepci\xC3\xB3n 2"},
      {"/DEVICE_LABEL=" + identity.label, "tok-rotated-2", identity.label},
      {"/DEVICE_TOKEN=" + *token, *token, identity.label},
  };
  for (const auto& c : cases) {
    const DoubleDir doubles("installer-rotate");
    const fs::path log = doubles.dir / "setup.log";
    const auto run = run_setup(setting("KAVREL_TEST_INSTALLER"), {"/VERYSILENT", "/LOG=" + kp::from_path(log), c.arg});
    const std::string text = utf16_file_as_utf8(log);
    ASSERT_EQ(run.exit_code, 0u) << c.arg << "\n" << text;
    EXPECT_NE(text.find("the rest of the computer's enrolment stays as it was"), std::string::npos) << text;
    EXPECT_FALSE(some_file_holds(log, c.token)) << c.arg;
    EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), c.token) << c.arg;
    const auto now = kavrel::tray::device_identity(public_folder());
    EXPECT_EQ(now.organization, identity.organization) << c.arg;
    EXPECT_EQ(now.device, identity.device) << c.arg;
    EXPECT_EQ(now.label, c.label) << c.arg;
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_API_URL"), url) << c.arg;
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_CA_BUNDLE"), ca) << c.arg;
    EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_HEARTBEAT_INTERVAL"), heartbeat) << c.arg;
  }
}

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
  const auto run = run_setup(kp::from_path(downloaded), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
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
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls[1][0], "/Create");
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));

  EXPECT_EQ(read_file(public_folder() / "identity.json"), identity_json);
  EXPECT_EQ(read_file(public_folder() / "identity.txt"), identity_txt);
  EXPECT_EQ(kp::system_variable(VariableScope::machine, "KAVREL_DEVICE_LABEL"), label);
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), token);
}

// One set-up at a time: while another holds the set-up's lock, a set-up
// waits, and touches nothing (not even the running agent) until it is free.
TEST(Installer, ASecondSetupWaitsForTheOneThatRuns) {
  ASSERT_TRUE(fs::exists(program_folder() / "uninstall.exe")) << "needs the first install";
  const DoubleDir doubles("installer-one-at-a-time");
  const fs::path log = doubles.dir / "setup.log";
  std::promise<void> held;
  std::atomic<long long> released_ms{0};
  // A named mutex that anyone could have made first blocks nothing.
  HANDLE squatted = ::CreateMutexW(nullptr, TRUE, L"Global\\KavrelAgentSetup");
  ASSERT_NE(squatted, nullptr);
  std::atomic<bool> log_while_held{false};
  std::thread holder([&] {
    // The set-up's lock, held as a set-up holds it.
    const std::wstring lock_name = (program_folder().parent_path() / "Kavrel Agent setup.lock").wstring();
    HANDLE lock = ::CreateFileW(lock_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Nothing was read or written while the lock was held: not even the log.
    log_while_held = fs::exists(log);
    released_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
  });
  held.get_future().wait();
  const auto run =
      run_setup(setting("KAVREL_TEST_INSTALLER"), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
  holder.join();
  ::ReleaseMutex(squatted);
  ::CloseHandle(squatted);
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_EQ(run.exit_code, 0u) << text;
  EXPECT_FALSE(log_while_held.load()) << "the set-up began before the lock was free";
  EXPECT_NE(text.find("Waited for another Kavrel Agent setup to end"), std::string::npos) << text;
  EXPECT_LT(text.find("Waited for another Kavrel Agent setup to end"), text.find("Ending the scheduled task"));
  EXPECT_FALSE(fs::exists(program_folder().parent_path() / "Kavrel Agent setup.lock"));
  ASSERT_GE(doubles.runs("schtasks"), 1);
  EXPECT_GE(doubles.call("schtasks", 1)["time_ms"].get<long long>(), released_ms.load())
      << "the agent was ended while the other set-up held the lock";
}

// A set-up that another one keeps waiting past its patience gives up with
// 1618, the status on which deployment tools try again later, and changes
// nothing. (The next version's installer waits 8 seconds, not 10 minutes.)
TEST(Installer, AnotherSetupHoldingTheLockTooLongEndsWith1618) {
  ASSERT_TRUE(fs::exists(program_folder() / "uninstall.exe")) << "needs the first install";
  const DoubleDir doubles("installer-lock-busy");
  const fs::path log = doubles.dir / "setup.log";
  const auto version = kp::file_version(program_folder() / "kavrel_agent.exe");
  const std::wstring lock_name = (program_folder().parent_path() / "Kavrel Agent setup.lock").wstring();
  HANDLE lock = ::CreateFileW(lock_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const auto run = run_setup(setting("KAVREL_TEST_NEXT_INSTALLER"),
                             {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
  ::CloseHandle(lock);
  EXPECT_EQ(run.exit_code, 1618u);
  EXPECT_EQ(doubles.runs("schtasks"), 0);
  const auto after = kp::file_version(program_folder() / "kavrel_agent.exe");
  ASSERT_TRUE(version && after);
  EXPECT_EQ(after->product_version, version->product_version);
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_NE(text.find("Setup failed: Another Kavrel Agent setup is still running after 8 seconds"), std::string::npos)
      << text;
}

// While Windows Installer runs a package (its mutex held, here by the test
// as Windows Installer holds it), the exe waits: the exe and the package
// never install side by side.
TEST(Installer, ASetupWaitsWhileWindowsInstallerRuns) {
  ASSERT_TRUE(fs::exists(program_folder() / "uninstall.exe")) << "needs the first install";
  const DoubleDir doubles("installer-after-msiexec");
  const fs::path log = doubles.dir / "setup.log";
  std::promise<void> held;
  std::atomic<long long> released_ms{0};
  std::thread holder([&] {
    HANDLE running = ::CreateMutexW(nullptr, TRUE, L"Global\\_MSIExecute");
    held.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    released_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (running != nullptr) {
      ::ReleaseMutex(running);
      ::CloseHandle(running);
    }
  });
  held.get_future().wait();
  const auto run =
      run_setup(setting("KAVREL_TEST_INSTALLER"), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/LOG=" + kp::from_path(log)});
  holder.join();
  const std::string text = utf16_file_as_utf8(log);
  EXPECT_EQ(run.exit_code, 0u) << text;
  EXPECT_NE(text.find("Waited for Windows Installer to end the installation it was running"), std::string::npos)
      << text;
  ASSERT_GE(doubles.runs("schtasks"), 1);
  EXPECT_GE(doubles.call("schtasks", 1)["time_ms"].get<long long>(), released_ms.load())
      << "the agent was ended while Windows Installer ran";
  // Idle again: the next run does not wait.
  const fs::path again = doubles.dir / "again.log";
  ASSERT_EQ(run_setup(setting("KAVREL_TEST_INSTALLER"), {"/VERYSILENT", "/LOG=" + kp::from_path(again)}).exit_code, 0u);
  EXPECT_EQ(utf16_file_as_utf8(again).find("Waited for Windows Installer"), std::string::npos);
}

TEST(Installer, UninstallLeavesOnlyTheLogs) {
  const fs::path folder = program_folder();
  ASSERT_TRUE(fs::exists(folder / "uninstall.exe")) << "needs the first install";
  // A backup job folder that a cut-off backup left behind.
  fs::create_directories(data_folder() / "backup-jobs" / "job-1");
  kavrel::test::write_file(data_folder() / "backup-jobs" / "job-1" / "request.json", "{}");
  const DoubleDir doubles("installer-uninstall");
  // The entry's quiet command returns when the uninstall is done: nothing
  // is waited for after it.
  const auto quiet = registry_text(UNINSTALL_KEY, "QuietUninstallString");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "\"" + kp::from_path(folder / "uninstall.exe") + "\" /S _?=" + kp::from_path(folder));
  EXPECT_EQ(run_raw(*quiet), 0u);
  // Done when it returns: only the uninstaller itself, which cannot go while
  // it runs, goes a moment later.
  for (const char* file : {"kavrel_agent.exe", "kavrel_tray.exe", "kavrel-ca-bundle.pem", "assets"})
    EXPECT_FALSE(fs::exists(folder / file)) << file;
  EXPECT_FALSE(registry_value_exists(UNINSTALL_KEY, "DisplayName"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(folder) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder));
  for (const auto& name : kavrel::setup::all_variable_names()) {
    EXPECT_FALSE(kp::system_variable(VariableScope::machine, name)) << name;
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, name)) << name;
  }
  // The agent's one-shot tasks first, then its own.
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/Delete", "/TN", "KavrelAgentUpdate", "/F"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"/Delete", "/TN", "KavrelAgentRestart", "/F"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"/Delete", "/TN", "KavrelAgent", "/F"}));
  EXPECT_FALSE(registry_value_exists(RUN_KEY, "KavrelTray"));
  EXPECT_FALSE(registry_value_exists("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KavrelAgent",
                                     "DisplayName"));
  EXPECT_FALSE(fs::exists(public_folder()));
  EXPECT_FALSE(fs::exists(data_folder() / "updates"));
  EXPECT_FALSE(fs::exists(data_folder() / "backup-jobs"));
  // The SYSTEM account's variables have the computer's own rules again.
  EXPECT_EQ(kp::system_account_variable_rules(), ORIGINAL_RULES);
  EXPECT_FALSE(fs::exists(data_folder() / "environment-rules.sddl"));
  // The agent that ran during the update left its log; the log stays.
  EXPECT_TRUE(fs::exists(data_folder() / "logs" / "agent.log"));
}

// Installed in a folder of its own, the product is updated there (here by
// the older version: a downgrade, which the log names), and the uninstaller
// carries the set-up's version record.
TEST(Installer, AnUpdateAfterACustomFolderInstallStaysInPlace) {
  ASSERT_FALSE(fs::exists(program_folder())) << "runs after the uninstall";
  const fs::path custom = program_folder().parent_path() / "Kavrel Custom";
  {
    const DoubleDir doubles("installer-custom-first");
    auto args = enrolment_args(pem_file());
    args.insert(args.begin(), {"/VERYSILENT", "/D=" + kp::from_path(custom)});
    ASSERT_EQ(run_setup(setting("KAVREL_TEST_NEXT_INSTALLER"), args).exit_code, 0u);
  }
  ASSERT_TRUE(fs::exists(custom / "kavrel_agent.exe"));
  EXPECT_FALSE(fs::exists(program_folder()));
  const DoubleDir doubles("installer-custom-update");
  const auto run = run_logged_setup(doubles);
  const std::string& text = run.log;
  ASSERT_EQ(run.exit_code, 0u) << text;
  EXPECT_NE(text.find("Install folder: " + kp::from_path(custom)), std::string::npos) << text;
  EXPECT_NE(text.find("Version " + setting("KAVREL_TEST_VERSION") + " replaces the newer version " +
                      setting("KAVREL_TEST_NEXT_VERSION") + " (a downgrade)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(program_folder()));
  const auto version = kp::file_version(custom / "kavrel_agent.exe");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->product_version, setting("KAVREL_TEST_VERSION"));
  EXPECT_EQ(registry_text(UNINSTALL_KEY, "InstallLocation"), kp::from_path(custom));
  const std::string xml = utf16_file_as_utf8(doubles.dir / "schtasks.2" / "task.xml");
  EXPECT_NE(xml.find("<Command>" + kp::from_path(custom / "kavrel_agent.exe") + "</Command>"), std::string::npos)
      << xml;
  const auto uninstaller_version = kp::file_version(custom / "uninstall.exe");
  ASSERT_TRUE(uninstaller_version);
  EXPECT_EQ(uninstaller_version->product_version, setting("KAVREL_TEST_VERSION"));

  // The folder holds a blank: every command line left for others to run
  // names its program in quotes ("_?=" takes the rest of the line as it is).
  const auto quiet = registry_text(UNINSTALL_KEY, "QuietUninstallString");
  ASSERT_TRUE(quiet);
  const std::string uninstaller = "\"" + kp::from_path(custom / "uninstall.exe") + "\"";
  EXPECT_EQ(*quiet, uninstaller + " /S _?=" + kp::from_path(custom));
  EXPECT_EQ(registry_text(UNINSTALL_KEY, "UninstallString"), uninstaller + " _?=" + kp::from_path(custom));
  EXPECT_EQ(registry_text(UNINSTALL_KEY, "DisplayIcon"), "\"" + kp::from_path(custom / "kavrel_agent.exe") + "\"");
  EXPECT_EQ(registry_text(RUN_KEY, "KavrelTray"), "\"" + kp::from_path(custom / "kavrel_tray.exe") + "\"");
  // Silent in lower case too: no page waits for a click.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_raw(uninstaller + " /s _?=" + kp::from_path(custom), 60), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  EXPECT_FALSE(fs::exists(custom / "kavrel_agent.exe"));
  EXPECT_FALSE(registry_value_exists(UNINSTALL_KEY, "DisplayName"));
}

// An enrolment that stands without an installation (a product removed by
// hand, a failed package run) is not a first install's to take away: a
// failure leaves the computer enrolled.
TEST(Installer, AFailureOnAnEnrolledComputerWithoutAnEntryKeepsItEnrolled) {
  ASSERT_FALSE(registry_value_exists(UNINSTALL_KEY, "DisplayName")) << "runs after the uninstall";
  kp::set_system_variable(VariableScope::machine, "KAVREL_API_URL", "https://portal.example/kavrel-api/telemetry");
  kp::set_system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN", "tok-standing");
  const DoubleDir doubles("installer-enrolled-no-entry");
  kavrel::test::write_file(doubles.dir / "schtasks.replies.json",
                           R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
  const auto run = run_logged_setup(doubles, enrolment_args(pem_file()));
  const std::string& text = run.log;
  EXPECT_EQ(run.exit_code, 1u) << text;
  EXPECT_EQ(text.find("Removing what this first installation had set up"), std::string::npos) << text;
  EXPECT_TRUE(kp::system_variable(VariableScope::machine, "KAVREL_API_URL"));
  EXPECT_TRUE(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"));
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));
  // What it left is removed as any installation.
  const auto quiet = registry_text(UNINSTALL_KEY, "QuietUninstallString");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(run_raw(*quiet), 0u);
  expect_nothing_left();
}
