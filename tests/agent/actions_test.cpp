// The maintenance actions: silent uninstall, the Windows Update tasks and
// the agent restart. Off Windows each is refused before any process starts;
// on Windows (under Wine) the PowerShell double stands in for PowerShell and
// answers as each outcome would.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/actions/detail.hpp"
#include "agent/actions/restart.hpp"
#include "agent/actions/uninstall.hpp"
#include "agent/actions/windows_update.hpp"
#include "agent/tasks.hpp"
#include "doubles/double_control.hpp"
#include "platform/crypto.hpp"
#include "platform/system.hpp"
#include "support/hostile_values.hpp"

namespace ka = kavrel::agent;
namespace kd = kavrel::agent::detail;
namespace kp = kavrel::platform;
using kavrel::test::DoubleDir;
using kavrel::test::hostile_values;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string powershell() { return kavrel::test::powershell_program(); }

// The Base64 literal of an uninstall script, and the script with that
// literal taken out.
struct Literal {
  std::string base64;
  std::string rest;
};
Literal name_literal(const std::string& script) {
  const std::string open = "FromBase64String('";
  const size_t start = script.find(open);
  if (start == std::string::npos) return {};
  const size_t from = start + open.size();
  const size_t end = script.find('\'', from);
  if (end == std::string::npos) return {};
  return {script.substr(from, end - from), script.substr(0, from) + script.substr(end)};
}

// A name of `count` copies of `character`.
std::string repeated(const std::string& character, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += character;
  return out;
}

void expect_result(const ka::TaskResult& got, std::uint32_t code, const std::string& out, const std::string& err,
                   const std::string& label) {
  EXPECT_EQ(got.exit_code, code) << label;
  EXPECT_EQ(got.stdout_text, out) << label;
  EXPECT_EQ(got.stderr_text, err) << label;
}

}  // namespace

// Each refusal off Windows, with the program that would have run being the
// PowerShell double: it never starts.
TEST(Actions, RefusedOffWindowsWithoutAnyProcess) {
  if (kp::is_windows()) GTEST_SKIP() << "the refusals are for other systems";
  DoubleDir doubles("actions_refused");
  expect_result(kd::uninstall_windows_software("7-Zip", powershell(), 300), 1, "",
                "Software uninstall is only supported on Windows", "uninstall");
  expect_result(kd::uninstall_windows_software("", powershell(), 300), 1, "",
                "Software uninstall is only supported on Windows", "the system is tested before the name");
  expect_result(kd::run_windows_update_task(false, powershell(), 300), 1, "",
                "Windows Update tasks are only supported on Windows", "scan");
  expect_result(kd::run_windows_update_task(true, powershell(), 3600), 1, "",
                "Windows Update tasks are only supported on Windows", "install");
  expect_result(kd::schedule_agent_restart(powershell()), 1, "", "Service restart is only supported on Windows",
                "restart");
  EXPECT_EQ(doubles.runs("powershell"), 0);

  // The dispatch table's rows reach the same handlers.
  const std::pair<std::string, std::string> rows[] = {
      {"uninstall_software", "Software uninstall is only supported on Windows"},
      {"scan_updates", "Windows Update tasks are only supported on Windows"},
      {"install_updates", "Windows Update tasks are only supported on Windows"},
      {"restart_service", "Service restart is only supported on Windows"},
  };
  for (const auto& [action, message] : rows) {
    const ordered_json task = {{"id", 1}, {"action", action}, {"parameters", {{"software_name", "x"}}}};
    expect_result(ka::execute_agent_task(task), 1, "", message, action);
  }
  EXPECT_EQ(doubles.runs("powershell"), 0);
}

TEST(Uninstall, NameLengthCountsCharacters) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {"a", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      // Two, three and four bytes per character: still one character each.
      {repeated("\xC3\xB1", 255), true},
      {repeated("\xC3\xB1", 256), false},
      {repeated("\xE6\xBC\xA2", 255), true},
      {repeated("\xF0\x9F\x98\x80", 255), true},
      {repeated("\xF0\x9F\x98\x80", 256), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kd::valid_software_name(c.name), c.valid) << c.name.size() << " bytes";
  }
}

// Whatever the name holds, it enters the script only as a Base64 literal
// that decodes to its exact bytes, and the rest of the script is the same
// for every name.
TEST(Uninstall, NameEntersTheScriptOnlyAsBase64) {
  const std::string plain = kd::uninstall_script(kd::script_value("plain"));
  const Literal plain_literal = name_literal(plain);
  ASSERT_FALSE(plain_literal.base64.empty()) << plain;
  for (const auto& [label, name] : hostile_values()) {
    const std::string script = kd::uninstall_script(kd::script_value(name));
    const Literal literal = name_literal(script);
    EXPECT_EQ(kp::base64_decode(literal.base64), name) << label;
    EXPECT_EQ(literal.base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << label;
    EXPECT_EQ(literal.rest, plain_literal.rest) << label;
  }
}

// The script's structure where order decides: the three locations, the
// stop messages, the quiet command's test before its expansion, the
// product-code path only without a quiet command, the result line.
TEST(Uninstall, ScriptStepsInTheirOrder) {
  const std::string script = kd::uninstall_script(kd::script_value("x"));
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop';")) << script;
  const char* in_order[] = {
      R"(HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\*)",
      R"(HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*)",
      "'Registry::HKEY_USERS'",
      "'^S-1-5-21-.+'",
      R"(\Software\Microsoft\Windows\CurrentVersion\Uninstall\*)",
      "OrdinalIgnoreCase",
      "if($null -ne $entry){$fromUser=($i -ge 2);break}",
      "'Program not found in current registry inventory'",
      "GetValue('QuietUninstallString',$null,'DoNotExpandEnvironmentNames')",
      "GetValue('UninstallString',$null,'DoNotExpandEnvironmentNames')",
      "if($quiet -ne ''){",
      "@(38,124,60,62,94,96,13,10)",
      "'Unsafe characters in uninstall command'",
      "ExpandEnvironmentVariables($quiet)",
      R"x('^"([^"]+)"\s*(.*)$')x",
      R"x('^(\S+)\s*(.*)$')x",
      "'Invalid silent uninstall command'",
      "'.msi'",
      "if($fromUser){throw 'Uninstall entry of a user account names an MSI package",
      "'/x \"'+$program+'\" /qn /norestart'",
      "'.exe'",
      "'Uninstaller path must be absolute'",
      "'Uninstaller executable was not found'",
      "if($fromUser){$full=[System.IO.Path]::GetFullPath($program)",
      "GetFolderPath('ProgramFiles'),[System.Environment]::GetFolderPath('ProgramFilesX86')",
      "'Uninstall entry of a user account names a program outside the program folders'",
      "-notcontains $owner",
      "$program=$full",
      "'Uninstaller type is not allowed'",
      "Wait=$true",
      R"(elseif($plain -match '\{[0-9A-Fa-f-]{36}\}'))",
      "@('/x',$Matches[0],'/qn','/norestart')",
      "'The application does not expose a verified silent uninstall command'",
      "$code -eq 1641 -or $code -eq 3010",
      "[ordered]@{program=$name;exit_code=$code;reboot_required=$reboot}",
      "-Compress",
      "exit $code",
  };
  size_t at = 0;
  for (const char* piece : in_order) {
    const size_t found = script.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + 1;
  }
}

TEST(WindowsUpdate, ScriptsSearchTheSameSoftwareUpdates) {
  const std::string criterion = "Search(\"IsInstalled=0 and IsHidden=0 and Type='Software'\")";
  for (const std::string& script : {kd::windows_update_scan_script(), kd::windows_update_install_script()}) {
    EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop';")) << script;
    EXPECT_NE(script.find("New-Object -ComObject 'Microsoft.Update.Session'"), std::string::npos);
    EXPECT_NE(script.find(criterion), std::string::npos) << script;
    EXPECT_NE(script.find("-Compress -Depth 4"), std::string::npos) << script;
  }
  const std::string scan = kd::windows_update_scan_script();
  EXPECT_NE(scan.find("[ordered]@{pending=[int]$found.Count;updates=$updates}"), std::string::npos) << scan;
  EXPECT_NE(scan.find("[ordered]@{title=[string]$update.Title;kb=(@($update.KBArticleIDs) -join ',');"
                      "severity=[string]$update.MsrcSeverity;downloaded=[bool]$update.IsDownloaded}"),
            std::string::npos)
      << scan;
  EXPECT_EQ(scan.find("CreateUpdateInstaller"), std::string::npos) << "a scan installs nothing";

  const std::string install = kd::windows_update_install_script();
  const char* in_order[] = {
      "'Microsoft.Update.UpdateColl'",
      "if(-not $update.EulaAccepted){$update.AcceptEula()};",
      "if(-not $update.InstallationBehavior.CanRequestUserInput){[void]$selected.Add($update)}",
      "if($selected.Count -eq 0){Write-Output '{\"installed\":0,\"reboot_required\":false}';exit 0}",
      "CreateUpdateDownloader()",
      ".Download()",
      "CreateUpdateInstaller()",
      ".Install()",
      "GetUpdateResult($i)",
      "[ordered]@{title=[string]$selected.Item($i).Title;result_code=[int]$one.ResultCode;hresult=[int]$one.HResult}",
      "[ordered]@{attempted=[int]$selected.Count;result_code=$code;reboot_required=[bool]$outcome.RebootRequired;"
      "hresult=[int]$outcome.HResult;updates=$updates}",
      "if($code -ne 2 -and $code -ne 3){exit 20}",
  };
  size_t at = 0;
  for (const char* piece : in_order) {
    const size_t found = install.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + 1;
  }
}

TEST(Restart, ScriptEndsAndRunsTheScheduledTask) {
  EXPECT_EQ(kd::restart_script(),
            "Start-Sleep -Seconds 5;schtasks.exe /End /TN KavrelAgent | Out-Null;"
            "Start-Sleep -Seconds 2;schtasks.exe /Run /TN KavrelAgent | Out-Null");
}

// ---- Windows: the handlers against the PowerShell double -------------------

class OnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kp::is_windows()) GTEST_SKIP() << "runs PowerShell";
  }
};

// The double gets the script on its command line exactly as built, and its
// Base64 decodes to the exact name, whatever the name holds.
TEST_F(OnWindows, UninstallScriptReachesPowerShellWithTheExactName) {
  DoubleDir doubles("uninstall_exact_name");
  int run = 0;
  for (const auto& [label, name] : hostile_values()) {
    const auto result = kd::uninstall_windows_software(name, powershell(), 300);
    ASSERT_EQ(doubles.runs("powershell"), ++run) << label;
    EXPECT_EQ(result.exit_code, 0u) << label;
    const json call = doubles.call("powershell", run);
    EXPECT_EQ(call["script"], kd::uninstall_script(kd::script_value(name))) << label;
    EXPECT_EQ(kp::base64_decode(name_literal(call["script"].get<std::string>()).base64), name) << label;
    const auto& argv = call["argv"];
    ASSERT_GE(argv.size(), 7u);
    EXPECT_EQ(argv[5], "Bypass");
    EXPECT_EQ(argv[argv.size() - 2], "-Command");
  }
  // The longest name still runs; one character more does not.
  EXPECT_EQ(kd::uninstall_windows_software(repeated("\xC3\xB1", 255), powershell(), 300).exit_code, 0u);
  EXPECT_EQ(doubles.runs("powershell"), ++run);
  expect_result(kd::uninstall_windows_software(repeated("\xC3\xB1", 256), powershell(), 300), 1, "",
                "Invalid software name", "256 characters");
  expect_result(kd::uninstall_windows_software("", powershell(), 300), 1, "", "Invalid software name", "empty");
  EXPECT_EQ(doubles.runs("powershell"), run);
}

// What the script reports is the task's outcome, passed through.
TEST_F(OnWindows, UninstallOutcomes) {
  DoubleDir doubles("uninstall_outcomes");
  const std::string line0 = R"({"program":"App","exit_code":0,"reboot_required":false})";
  const std::string line3010 = R"({"program":"App","exit_code":3010,"reboot_required":true})";
  const std::string line1641 = R"({"program":"App","exit_code":1641,"reboot_required":true})";
  const std::string line1 = R"({"program":"App","exit_code":1,"reboot_required":false})";
  const std::string line1603 = R"({"program":"App","exit_code":1603,"reboot_required":false})";
  const std::string stop = "Program not found in current registry inventory\r\nAt line:1 char:1\r\n";
  const struct {
    json reply;
    std::uint32_t code;
    std::string out, err;
  } cases[] = {
      {{{"stdout", line0 + "\r\n"}}, 0, line0 + "\n", ""},
      {{{"stdout", line3010 + "\r\n"}, {"stderr", "note\r\n"}}, 0, line3010 + "\n", "note\n"},
      {{{"stdout", line1641 + "\r\n"}}, 0, line1641 + "\n", ""},
      {{{"stdout", line1 + "\r\n"}, {"exit_code", 1}}, 1, line1 + "\n", ""},
      {{{"stdout", line1603 + "\r\n"}, {"stderr", "kept\r\n"}, {"exit_code", 1603}}, 1603, line1603 + "\n", "kept\n"},
      {{{"stderr", stop}, {"exit_code", 1}},
       1,
       "",
       "Program not found in current registry inventory\nAt line:1 char:1\n"},
      {{{"stdout", "x"}, {"exit_code", 20}}, 20, "x", ""},
  };
  for (const auto& c : cases) {
    doubles.reply("powershell", c.reply);
    expect_result(kd::uninstall_windows_software("App", powershell(), 300), c.code, c.out, c.err, c.reply.dump());
  }
  doubles.reply("powershell", {{"stdout", "partial\r\n"}, {"sleep_ms", 5000}});
  expect_result(kd::uninstall_windows_software("App", powershell(), 1), 124, "",
                "Silent uninstall exceeded the 300 second timeout", "time-out");
  const auto missing = kd::uninstall_windows_software("App", kavrel::test::double_program("no-such-powershell"), 300);
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_FALSE(missing.stderr_text.empty());
}

TEST_F(OnWindows, WindowsUpdateOutcomesPassThroughUnchanged) {
  DoubleDir doubles("windows_update_outcomes");
  const std::string scan =
      R"({"pending":1,"updates":[{"title":"Actualizaci\u00f3n KB5034441","kb":"5034441,5034440","severity":"Important","downloaded":false}]})";
  const std::string nothing = R"({"installed":0,"reboot_required":false})";
  const std::string summary =
      R"({"attempted":1,"result_code":3,"reboot_required":true,"hresult":0,"updates":[{"title":"U","result_code":3,"hresult":-2145124329}]})";
  const std::string failed =
      R"({"attempted":1,"result_code":4,"reboot_required":false,"hresult":-2145124329,"updates":[{"title":"U","result_code":4,"hresult":-2145124329}]})";
  const struct {
    bool install;
    json reply;
    std::uint32_t code;
    std::string out, err;
  } cases[] = {
      {false, {{"stdout", scan + "\r\n"}}, 0, scan + "\n", ""},
      {false,
       {{"stdout", R"({"pending":0,"updates":[]})"}, {"stderr", "warn"}},
       0,
       R"({"pending":0,"updates":[]})",
       "warn"},
      {true, {{"stdout", nothing + "\r\n"}}, 0, nothing + "\n", ""},
      {true, {{"stdout", summary + "\r\n"}}, 0, summary + "\n", ""},
      {true, {{"stdout", failed + "\r\n"}, {"exit_code", 20}}, 20, failed + "\n", ""},
      {true,
       {{"stderr", "Exception from HRESULT: 0x8024402C\r\n"}, {"exit_code", 1}},
       1,
       "",
       "Exception from HRESULT: 0x8024402C\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    doubles.reply("powershell", c.reply);
    expect_result(kd::run_windows_update_task(c.install, powershell(), 300), c.code, c.out, c.err, c.reply.dump());
    const json call = doubles.call("powershell", ++run);
    EXPECT_EQ(call["script"], c.install ? kd::windows_update_install_script() : kd::windows_update_scan_script());
  }
  // The time-out message carries the run's own limit.
  doubles.reply("powershell", {{"stdout", "partial"}, {"sleep_ms", 6000}});
  expect_result(kd::run_windows_update_task(false, powershell(), 1), 124, "",
                "Windows Update exceeded the 1 second timeout", "scan time-out");
  expect_result(kd::run_windows_update_task(true, powershell(), 2), 124, "",
                "Windows Update exceeded the 2 second timeout", "install time-out");
}

// The dispatch table hands each action its handler and parameters.
TEST_F(OnWindows, DispatchRowsReachTheirScripts) {
  DoubleDir doubles("actions_dispatch");
  auto task = [](const std::string& action, const ordered_json& parameters) {
    return ordered_json{{"id", 1}, {"action", action}, {"parameters", parameters}};
  };
  EXPECT_EQ(ka::execute_agent_task(task("uninstall_software", {{"software_name", " \t7-Zip 23.01\n "}})).exit_code, 0u);
  EXPECT_EQ(kp::base64_decode(name_literal(doubles.call("powershell", 1)["script"].get<std::string>()).base64),
            "7-Zip 23.01");
  expect_result(ka::execute_agent_task(task("uninstall_software", ordered_json::object())), 1, "",
                "Invalid software name", "no name");
  expect_result(ka::execute_agent_task(task("uninstall_software", {{"software_name", "   "}})), 1, "",
                "Invalid software name", "blank name");
  EXPECT_EQ(doubles.runs("powershell"), 1);
  ka::execute_agent_task(task("scan_updates", ordered_json::object()));
  ka::execute_agent_task(task("install_updates", ordered_json::object()));
  EXPECT_EQ(doubles.call("powershell", 2)["script"], kd::windows_update_scan_script());
  EXPECT_EQ(doubles.call("powershell", 3)["script"], kd::windows_update_install_script());
}

// The handler returns at once; the detached script then ends the scheduled
// task and, after its wait, runs it again.
TEST_F(OnWindows, RestartReturnsAtOnceAndTheScriptEndsThenRunsTheTask) {
  DoubleDir doubles("restart");
  doubles.reply("powershell", {{"perform", true}});
  const auto before = std::chrono::steady_clock::now();
  const auto result = kd::schedule_agent_restart(powershell());
  const auto took = std::chrono::steady_clock::now() - before;
  expect_result(result, 0, "Kavrel Agent restart scheduled in 5 seconds", "", "restart");
  // Back before the script's first wait is over, however slow the start.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(doubles.runs("schtasks"), 0) << "nothing is ended before the first wait";

  const json launch = doubles.call("powershell", 1, std::chrono::seconds(10));
  ASSERT_TRUE(launch.is_object());
  EXPECT_EQ(launch["script"], kd::restart_script());
  EXPECT_EQ(launch["argv"][6], "-WindowStyle");
  EXPECT_EQ(launch["argv"][7], "Hidden");
  const json end = doubles.call("schtasks", 1, std::chrono::seconds(20));
  const json again = doubles.call("schtasks", 2, std::chrono::seconds(20));
  ASSERT_TRUE(end.is_object());
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(end["argv"], json::array({end["argv"][0], "/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(again["argv"], json::array({again["argv"][0], "/Run", "/TN", "KavrelAgent"}));
  // The waits: 5 seconds before the end, 2 between end and run (a little
  // slack for the clock's granularity).
  const auto launched = launch["time_ms"].get<long long>();
  const auto ended = end["time_ms"].get<long long>();
  const auto ran = again["time_ms"].get<long long>();
  EXPECT_GE(ended - launched, 4900);
  EXPECT_GE(ran - ended, 1900);
  for (int i = 0; i < 100 && !doubles.finished("powershell", 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(doubles.finished("powershell", 1));
  EXPECT_EQ(doubles.runs("schtasks"), 2);
}

TEST_F(OnWindows, RestartWithoutPowerShellGivesTheSystemsText) {
  const auto result = kd::schedule_agent_restart(kavrel::test::double_program("no-such-powershell"));
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_FALSE(result.stderr_text.empty());
}
