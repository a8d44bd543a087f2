// The maintenance actions: silent uninstall, the Windows Update tasks and
// the agent restart. Off Windows each is refused before any process starts;
// on Windows (under Wine) the PowerShell double stands in for PowerShell and
// answers as each outcome would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/actions/detail.hpp"
#include "agent/powershell.hpp"
#include "agent/actions/restart.hpp"
#include "agent/actions/uninstall.hpp"
#include "agent/actions/windows_update.hpp"
#include "agent/tasks.hpp"
#include "doubles/double_control.hpp"
#include "platform/crypto.hpp"
#include "platform/system.hpp"
#include "support/hostile_values.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"

namespace ka = kavrel::agent;
namespace kd = kavrel::agent::detail;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::DoubleDir;
using kavrel::test::hostile_values;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string powershell() { return kavrel::test::powershell_program(); }

// The Base64 literal of an uninstall script, and the script with that
// literal taken out.
struct Literal {
  // Empty when no literal was found. Base64 text of a non-empty name is never empty, so callers
  // can tell a miss from a hit.
  std::string base64;
  std::string rest;
};
// Looks at the first literal in the script only, which in the query script is the name. The first
// single quote after the opening ends it, because the Base64 alphabet has no quote.
Literal name_literal(const std::string& script) {
  const std::string open = "FromBase64String('";
  const size_t start = script.find(open);
  if (start == std::string::npos) return {};
  const size_t from = start + open.size();
  const size_t end = script.find('\'', from);
  if (end == std::string::npos) return {};
  // The rest keeps both quotes: the first part ends just behind the opening one and the last part
  // starts at the closing one. From "a FromBase64String('eA==')b" come "eA==" and "a
  // FromBase64String('')b".
  return {script.substr(from, end - from), script.substr(0, from) + script.substr(end)};
}

// A name of `count` copies of `character`.
std::string repeated(const std::string& character, size_t count) {
  // The count is of whole characters, not bytes: 255 copies of a two-byte character make a string
  // of 510 bytes.
  std::string out;
  for (size_t i = 0; i < count; ++i) out += character;
  return out;
}

// The Base64 literal that script assigns to `variable`, decoded.
std::string script_literal(const std::string& script, const std::string& variable) {
  // The match needs the whole assignment, from the variable's name to the opening quote, so a
  // script that merely uses the variable, or sets it in some other way, counts as not assigning
  // it.
  const std::string open =
      "$" + variable + "=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
  const size_t start = script.find(open);
  // A marker instead of an empty string: a literal that decodes to nothing, such as an empty
  // argument text, stays distinct from a variable that is not assigned. Tests compare with it to
  // show that an assignment is absent.
  if (start == std::string::npos) return "<none>";
  const size_t from = start + open.size();
  return kp::base64_decode(script.substr(from, script.find('\'', from) - from));
}

// The query's report of an entry, as the double writes it.
std::string entry_line(const std::string& key, bool user, const std::string& quiet, const std::string& plain = "",
                       const std::string& location = "") {
  // The quiet command stands for its expanded form too, so these entries behave as commands
  // without environment variables. The account's SID is filled in for user entries only, and the
  // line ends in CRLF as PowerShell would end it.
  return json{{"key", key},          {"user", user},      {"sid", user ? "S-1-5-21-11-22-33-1001" : ""},
              {"quiet", quiet},      {"expanded", quiet}, {"plain", plain},
              {"location", location}}
             .dump() +
         "\r\n";
}

// A file's UTF-16LE text with its ASCII characters only.
std::string utf16_ascii(const std::filesystem::path& path) {
  // Opened as binary so that no byte of the two-byte units is changed by newline translation on
  // Windows.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  // Starts at 2 to pass over the byte order mark, then reads the low byte first. A unit is kept
  // when its high byte is zero, so "A" stored as 41 00 gives "A". The bound i + 1 drops an odd
  // last byte.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == 0) out += bytes[i];
  return out;
}

// Uses the non-fatal checks, so one failing case reports exit code, output and error text together
// and a table loop goes on to its next case. The label says which case it was.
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
  // The skip macro returns from the test body, so nothing below it runs on Windows, where these
  // calls would get past the system test.
  if (kp::is_windows()) GTEST_SKIP() << "the refusals are for other systems";
  DoubleDir doubles("actions_refused");
  expect_result(kd::uninstall_windows_software("7-Zip", powershell(), 300), 1, "",
                "Software uninstall is only supported on Windows", "uninstall");
  // On Windows an empty name gives "Invalid software name". Getting the system's refusal here
  // shows which of the two tests comes first.
  expect_result(kd::uninstall_windows_software("", powershell(), 300), 1, "",
                "Software uninstall is only supported on Windows", "the system is tested before the name");
  expect_result(kd::run_windows_update_task(false, powershell(), 300), 1, "",
                "Windows Update tasks are only supported on Windows", "scan");
  expect_result(kd::run_windows_update_task(true, powershell(), 3600), 1, "",
                "Windows Update tasks are only supported on Windows", "install");
  // The launcher is the program the agent starts to define and run tasks. Pointing it at the
  // double means that a start would be counted below rather than pass unseen.
  kd::RestartSetup restart;
  restart.tasks.launcher = kavrel::test::double_program("schtasks");
  expect_result(kd::schedule_agent_restart(restart), 1, "", "Service restart is only supported on Windows", "restart");
  // The messages alone would not show that nothing was started; the zero counts of both doubles
  // do.
  EXPECT_EQ(doubles.runs("schtasks"), 0);
  EXPECT_EQ(doubles.runs("powershell"), 0);

  // The dispatch table's rows reach the same handlers.
  const std::pair<std::string, std::string> rows[] = {
      {"uninstall_software", "Software uninstall is only supported on Windows"},
      {"scan_updates", "Windows Update tasks are only supported on Windows"},
      {"install_updates", "Windows Update tasks are only supported on Windows"},
      {"restart_service", "Service restart is only supported on Windows"},
  };
  // The same texts are expected through the public entry point. The software name is passed with
  // every action, but only the uninstall row has a use for it.
  for (const auto& [action, message] : rows) {
    const ordered_json task = {{"id", 1}, {"action", action}, {"parameters", {{"software_name", "x"}}}};
    expect_result(ka::execute_agent_task(task), 1, "", message, action);
  }
  EXPECT_EQ(doubles.runs("powershell"), 0);
}

// A valid name has 1 to 255 characters, counted as UTF-8 characters and not as bytes. 255
// four-byte characters are 1020 bytes and pass, while 256 times "a" is only 256 bytes and fails.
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
    // The label gives the byte count instead of the name, which can be a thousand bytes long and
    // hard to read in a report.
    EXPECT_EQ(kd::valid_software_name(c.name), c.valid) << c.name.size() << " bytes";
  }
}

// Whatever the name holds, it enters the script only as a Base64 literal
// that decodes to its exact bytes, and the rest of the script is the same
// for every name.
TEST(Uninstall, NameEntersTheScriptOnlyAsBase64) {
  // The script for a harmless name serves as the reference that the script of each other name is
  // compared with.
  const std::string plain = kd::uninstall_entry_script(kd::script_value("plain"));
  const Literal plain_literal = name_literal(plain);
  // Must stop here on a miss: name_literal returns two empty strings when it finds nothing, and
  // then the comparison of the remaining text below would hold for scripts that contain no literal
  // at all.
  ASSERT_FALSE(plain_literal.base64.empty()) << plain;
  for (const auto& [label, name] : hostile_values()) {
    const std::string script = kd::uninstall_entry_script(kd::script_value(name));
    const Literal literal = name_literal(script);
    // Compares bytes, so a name that was trimmed, re-encoded or cut at a control character on its
    // way into the script would fail.
    EXPECT_EQ(kp::base64_decode(literal.base64), name) << label;
    // With only these characters between the quotes, no part of a name can close the PowerShell
    // string and be read as code.
    EXPECT_EQ(literal.base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << label;
    // Together with the two checks above, this shows that the name changes nothing but the
    // literal: no second copy of it, plain or escaped, appears elsewhere in the script.
    EXPECT_EQ(literal.rest, plain_literal.rest) << label;
  }
}

// Each piece of `script` found after the one before.
void expect_in_order(const std::string& script, const std::vector<std::string>& pieces) {
  // The place from which the next piece is searched. It only moves forward, so a piece listed
  // twice must occur twice in the script.
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = script.find(piece, at);
    // A fatal check in a helper returns from the helper only. The calling test goes on after it,
    // with the remaining pieces unchecked.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << script;
    // Steps one character past the start of the match, not past its end, so neighbouring pieces
    // may overlap but each must start later than the one before.
    at = found + 1;
  }
}

// The query's structure where order decides: the three locations, the
// first match, the commands read as stored and expanded once, the report.
TEST(Uninstall, EntryQueryStepsInTheirOrder) {
  const std::string script = kd::uninstall_entry_script(kd::script_value("x"));
  // With this preference set first, an error that PowerShell would otherwise print and pass over
  // ends the script instead, and that holds for each statement behind it.
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop';")) << script;
  // The list of SIDs begins with two empty strings for the two machine locations, and each user
  // hive adds its own, so index $i fits both locations and SIDs. Hence $i -ge 2 marks a user's
  // entry: index 0 or 1 is the machine, 2 the first user. The break keeps the first match, so a
  // machine entry wins over a user's. Commands are read unexpanded and then expanded once, which
  // gives the agent both forms to check.
  expect_in_order(script, {
                              R"(HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\*)",
                              R"(HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*)",
                              "$sids=@('','')",
                              "'Registry::HKEY_USERS'",
                              "'^S-1-5-21-.+'",
                              R"(\Software\Microsoft\Windows\CurrentVersion\Uninstall\*)",
                              "$sids+=[string]$hive.PSChildName",
                              "OrdinalIgnoreCase",
                              "if($null -ne $entry){$fromUser=($i -ge 2);$sid=$sids[$i];break}",
                              "'Program not found in current registry inventory'",
                              "GetValue('QuietUninstallString',$null,'DoNotExpandEnvironmentNames')",
                              "GetValue('UninstallString',$null,'DoNotExpandEnvironmentNames')",
                              "GetValue('InstallLocation',$null)",
                              "[ordered]@{key=[string]$entry.PSChildName;user=$fromUser;sid=$sid;quiet=$quiet;"
                              "expanded=[System.Environment]::ExpandEnvironmentVariables($quiet);plain=$plain;"
                              "location=$location}",
                              "-Compress",
                          });
  // The query runs nothing.
  EXPECT_EQ(script.find("Start-Process"), std::string::npos);
}

// The run script: the checks the plan asks for, then the program with its
// argument text, the result line and the exit status.
TEST(Uninstall, RunScriptChecksThenRunsThePlan) {
  // A plan for an ordinary program file: check_exists asks the script to test for the file itself,
  // and no registry check is asked for.
  kd::UninstallPlan plan;
  plan.program = "C:\\Program Files\\App\\uninst.exe";
  plan.arguments = "/S /norestart";
  plan.check_exists = true;
  const std::string run = kd::uninstall_run_script(kd::script_value("App"), plan);
  // Name, program and arguments travel as Base64 and are decoded into variables, so none of them
  // is parsed as PowerShell. Empty arguments leave ArgumentList out. The status line reads the
  // exit code's four bytes as unsigned, so a 32-bit -1 is reported as 4294967295. 1641 and 3010
  // are Windows Installer's codes for a restart begun and a restart needed, which set
  // reboot_required.
  expect_in_order(run, {
                           "$ErrorActionPreference='Stop';",
                           "$name=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
                               kd::script_value("App") + "'));",
                           "$program=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
                               kd::script_value(plan.program) + "'));",
                           "$arguments=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
                               kd::script_value(plan.arguments) + "'));",
                           "if(-not(Test-Path -LiteralPath $program -PathType Leaf)){throw 'Uninstaller executable "
                           "was not found'}",
                           "Wait=$true",
                           "if($arguments -ne ''){$start['ArgumentList']=$arguments}",
                           "$process=Start-Process @start",
                           "$status=[System.BitConverter]::ToUInt32([System.BitConverter]::GetBytes($code),0)",
                           "$code -eq 1641 -or $code -eq 3010",
                           "[ordered]@{program=$name;exit_code=$status;reboot_required=$reboot}",
                           "-Compress",
                           "exit $code",
                       });
  // The plan names no registry record, so the script must not hold the check for one.
  EXPECT_EQ(run.find("$installed"), std::string::npos);

  // A plan with the registry checks: installed_for is a key that must exist, and the computer_wide
  // keys must not exist. check_exists keeps its default.
  kd::UninstallPlan product;
  product.program = "msiexec.exe";
  product.arguments = "/x {12345678-ABCD-EF01-2345-6789ABCDEF01} /qn /norestart";
  product.installed_for = "HKLM:\\SOFTWARE\\x";
  product.computer_wide = {"HKLM:\\SOFTWARE\\y", "HKLM:\\SOFTWARE\\z"};
  const std::string msi = kd::uninstall_run_script(kd::script_value("App"), product);
  // The program here is not a full path to a file, so testing for it as a file would refuse each
  // Windows Installer removal.
  EXPECT_EQ(msi.find("Test-Path -LiteralPath $program"), std::string::npos);
  // Listed for the user, and listed for the whole computer under neither
  // record, before anything starts.
  expect_in_order(msi, {"$installed=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
                            kd::script_value(product.installed_for) + "'));",
                        "if(-not(Test-Path -LiteralPath $installed)){throw",
                        "$computer0=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
                            kd::script_value("HKLM:\\SOFTWARE\\y") + "'));",
                        "if(Test-Path -LiteralPath $computer0){throw 'Uninstall entry of a user account names a "
                        "product that Windows Installer lists as installed for the whole computer",
                        "$computer1=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
                            kd::script_value("HKLM:\\SOFTWARE\\z") + "'));",
                        "if(Test-Path -LiteralPath $computer1){throw", "$process=Start-Process @start"});
}

TEST(Uninstall, ProductCodesAreCheckedStrictly) {
  // The bad codes each break one rule: missing braces, text after or before, a hyphen moved, no
  // digits at all, a letter beyond F. The moved hyphen and the code with 7 digits in its first
  // part and 13 in its last keep the full 38 characters, so a test of length alone would let them
  // through.
  const std::pair<std::string, bool> codes[] = {
      {"{12345678-ABCD-EF01-2345-6789ABCDEF01}", true},   {"{12345678-abcd-ef01-2345-6789abcdef01}", true},
      {"12345678-ABCD-EF01-2345-6789ABCDEF01", false},    {"{12345678-ABCD-EF01-2345-6789ABCDEF01}x", false},
      {"x{12345678-ABCD-EF01-2345-6789ABCDEF01}", false}, {"{12345678ABCD-EF01-2345-6789ABCDEF01-}", false},
      {"{------------------------------------}", false},  {"{12345678-ABCD-EF01-2345-6789ABCDEFG1}", false},
      {"{1234567-ABCD-EF01-2345-6789ABCDEF012}", false},  {"", false},
  };
  for (const auto& [code, valid] : codes) EXPECT_EQ(kd::is_product_code(code), valid) << code;
  // Windows Installer's registry names: each of the first three parts read
  // backwards, then the digits of each byte swapped.
  EXPECT_EQ(kd::packed_product_code("{12345678-ABCD-EF01-2345-6789ABCDEF01}"), "87654321DCBA10FE32547698BADCFE10");
  // Lower-case input comes out in upper case. Traced: 90160000 reversed is 00006109, 008c is C800,
  // 0000 stays; then byte by byte 10 00 becomes 01 00, and 0f f1 ce becomes F0 1F EC. The 32
  // digits carry no braces or hyphens.
  EXPECT_EQ(kd::packed_product_code("{90160000-008c-0000-1000-0000000ff1ce}"), "00006109C80000000100000000F01FEC");
}

// What an entry may run. A machine entry follows its quiet command, else
// its product code; an entry in a user's own hive runs nothing: what is not
// Windows Installer's removal of its own product is refused as such, what is
// as installed for one user only; what lies in the agent's own folder
// removes the agent.
TEST(Uninstall, WhatAnEntryMayRun) {
  const std::string code = "{12345678-ABCD-EF01-2345-6789ABCDEF01}";
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string agent = "C:\\Program Files\\Kavrel Agent";
  // Builds an entry of the machine's registry. An empty third argument means that expansion
  // changed nothing, so the stored command is used for both forms; the rows about expansion pass
  // their own.
  auto machine = [](const std::string& quiet, const std::string& plain = "", std::string expanded = "") {
    kd::UninstallEntry entry;
    entry.key = "App";
    entry.quiet = quiet;
    entry.expanded = expanded.empty() ? quiet : expanded;
    entry.plain = plain;
    return entry;
  };
  // Builds an entry of a user's hive. The key is a parameter because the plan compares it with the
  // product code in the command. The quiet command comes last because most of these rows do not
  // need it.
  auto user = [&](const std::string& key, const std::string& plain, const std::string& quiet = "") {
    kd::UninstallEntry entry;
    entry.key = key;
    entry.from_user = true;
    entry.sid = sid;
    entry.quiet = entry.expanded = quiet;
    entry.plain = plain;
    return entry;
  };
  // One row of the table. The defaults let a refused entry list its refusal only, while an entry
  // that may run leaves the refusal empty and gives what the plan must hold.
  struct Case {
    std::string label;
    kd::UninstallEntry entry;
    std::string refusal = "", program = "", arguments = "";
    bool check_exists = false;
    std::string installed_for = "";
    bool removes_agent = false;
  };
  // Stored with a variable and expanded without it. The expected program is the expanded path,
  // which shows that the plan runs the expanded form.
  kd::UninstallEntry expanded =
      machine("\"%ProgramFiles%\\App\\u.exe\" /S", "", "\"C:\\Program Files\\App\\u.exe\" /S");
  // Neither the command nor the product code says that this is the agent; only the install
  // location does.
  kd::UninstallEntry installed_agent = machine("", "MsiExec.exe /X" + code);
  // The trailing backslash must not matter: the location still has to count as the agent's folder,
  // which is given without one.
  installed_agent.location = agent + "\\";
  // Points at the agent's folder as well, but from a user's hive. The user's refusal has to win
  // over the agent's removal.
  kd::UninstallEntry user_agent = user(code, "MsiExec.exe /X" + code);
  user_agent.location = agent;
  // Apart from its SID this entry equals the accepted form of a user's product. The SID holds
  // backslashes and a step upwards, which would lead to another key if it were used in a registry
  // path.
  kd::UninstallEntry bad_sid = user(code, "MsiExec.exe /X" + code);
  bad_sid.sid = "S-1-5-21-1\\..\\S-1-5-18";
  const Case cases[] = {
      // Machine entries.
      {"quoted exe", machine("\"C:\\Program Files\\App\\u.exe\"  /S /x=1"), "", "C:\\Program Files\\App\\u.exe",
       "/S /x=1", true},
      {"bare exe", machine("C:\\App\\u.exe /S"), "", "C:\\App\\u.exe", "/S", true},
      {"exe alone", machine("\\\\server\\share\\u.EXE"), "", "\\\\server\\share\\u.EXE", "", true},
      {"expanded once", expanded, "", "C:\\Program Files\\App\\u.exe", "/S", true},
      {"unquoted blank", machine("C:\\Program Files\\App\\u.exe /S"), "Uninstaller type is not allowed"},
      {"msiexec bare", machine("msiexec.exe /x " + code, "MsiExec.exe /X" + code), "Uninstaller path must be absolute"},
      {"msi package", machine("\"C:\\Pkg\\app.msi\" /quiet TRANSFORMS=x"), "", "msiexec.exe",
       "/x \"C:\\Pkg\\app.msi\" /qn /norestart"},
      {"script", machine("C:\\App\\u.cmd /S"), "Uninstaller type is not allowed"},
      {"leading blank", machine(" C:\\App\\u.exe"), "Invalid silent uninstall command"},
      {"unsafe as stored", machine("C:\\App\\u.exe /S & calc", "", "C:\\App\\u.exe /S & calc"),
       "Unsafe characters in uninstall command"},
      {"unsafe before expansion", machine("C:\\App\\u.exe %A^B%", "", "C:\\App\\u.exe x"),
       "Unsafe characters in uninstall command"},
      {"line break brought in", machine("C:\\App\\u.exe %X%", "", "C:\\App\\u.exe a\r\nb"),
       "Unsafe characters in uninstall command"},
      {"too long", machine("C:\\App\\u.exe " + std::string(5000, 'a')), "Uninstall command is too long"},
      {"product code", machine("", "MsiExec.exe /I" + code + " REBOOT=x"), "", "msiexec.exe",
       "/x " + code + " /qn /norestart"},
      {"nothing usable", machine("", "C:\\App\\u.exe"),
       "The application does not expose a verified silent uninstall command"},
      {"no well-formed product code", machine("", "x {------------------------------------} {12345678-ABCD}"),
       "The application does not expose a verified silent uninstall command"},
      {"the first well-formed code of several", machine("", "x {gggggggg-ABCD-EF01-2345-6789ABCDEF01} /X" + code), "",
       "msiexec.exe", "/x " + code + " /qn /norestart"},
      // A user's own entries.
      // Windows Installer's removal of a product installed for one user
      // only: Windows Installer runs it only in that user's contexts.
      {"user product", user(code, "MsiExec.exe /X" + code), kd::USER_PRODUCT_REFUSAL},
      {"user product, quoted path, /I, lower case",
       user("{12345678-abcd-ef01-2345-6789abcdef01}",
            "\"C:\\Windows\\System32\\msiexec.exe\" /i {12345678-ABCD-EF01-2345-6789ABCDEF01}"),
       kd::USER_PRODUCT_REFUSAL},
      {"user product, its quiet command unused", user(code, "MsiExec.exe /X" + code, "C:\\Users\\u\\evil.exe /S"),
       kd::USER_PRODUCT_REFUSAL},
      {"user exe", user("App", "", "C:\\Users\\u\\AppData\\Local\\App\\u.exe /S"),
       "Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted there"},
      {"user system program",
       user("Defender", "", "\"C:\\Program Files\\Windows Defender\\MpCmdRun.exe\" -DownloadFile -url x -path y"),
       "Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted there"},
      {"user msi package", user("App", "", "\"C:\\Users\\u\\app.msi\""),
       "Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted there"},
      {"user key with extra text", user(code + "x", "MsiExec.exe /X" + code),
       "Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted there"},
      {"user command with extra text", user(code, "MsiExec.exe /X" + code + " TRANSFORMS=C:\\u\\t.mst"),
       "Uninstall entry of a user account does not name Windows Installer with its own product code"},
      {"user command with another code", user(code, "MsiExec.exe /X{12345678-ABCD-EF01-2345-6789ABCDEF02}"),
       "Uninstall entry of a user account does not name Windows Installer with its own product code"},
      {"user command of another program", user(code, "C:\\Users\\u\\msiexec.cmd /X" + code),
       "Uninstall entry of a user account does not name Windows Installer with its own product code"},
      {"user without a valid account", bad_sid, "Uninstall entry of a user account names no valid account"},
      // The agent's own removal.
      {"agent's uninstaller",
       machine("\"C:\\Program Files\\Kavrel Agent\\uninstall.exe\" /S _?=C:\\Program Files\\Kavrel Agent"), "",
       "C:\\Program Files\\Kavrel Agent\\uninstall.exe", "/S _?=C:\\Program Files\\Kavrel Agent", true, "", true},
      {"agent's uninstaller, other spelling", machine("\"c:/program files/kavrel agent/UNINSTALL.exe\" /S"), "",
       "c:/program files/kavrel agent/UNINSTALL.exe", "/S", true, "", true},
      {"agent's package", installed_agent, "", "msiexec.exe", "/x " + code + " /qn /norestart", false, "", true},
      {"a sibling folder", machine("\"C:\\Program Files\\Kavrel Agent2\\u.exe\""), "",
       "C:\\Program Files\\Kavrel Agent2\\u.exe", "", true},
      {"a user's entry never removes the agent", user_agent, kd::USER_PRODUCT_REFUSAL},
  };
  for (const Case& c : cases) {
    // The plan is worked out from the entry and the folder alone; nothing is started, so the table
    // runs on each system.
    const kd::UninstallPlan plan = kd::uninstall_plan(c.entry, agent);
    EXPECT_EQ(plan.refusal, c.refusal) << c.label;
    // A refused plan runs nothing, so its other fields carry no meaning and are not compared.
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(plan.program, c.program) << c.label;
    EXPECT_EQ(plan.arguments, c.arguments) << c.label;
    EXPECT_EQ(plan.check_exists, c.check_exists) << c.label;
    EXPECT_EQ(plan.installed_for, c.installed_for) << c.label;
    // A user's product is refused where Windows Installer also lists its
    // code as installed for the whole computer.
    std::vector<std::string> computer_wide;
    if (!c.installed_for.empty()) {
      const std::string packed = c.installed_for.substr(c.installed_for.size() - 32);
      computer_wide = {
          "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\" + packed,
          "HKLM:\\SOFTWARE\\Classes\\Installer\\Products\\" + packed};
    }
    EXPECT_EQ(plan.computer_wide, computer_wide) << c.label;
    // This flag decides whether the removal is handed to a scheduled task of its own instead of
    // being run by the second script.
    EXPECT_EQ(plan.removes_agent, c.removes_agent) << c.label;
  }
}

// The report must be one JSON object in which each expected field is present once and has its
// expected type. Whatever breaks this gives no entry at all, instead of an entry with some fields
// left empty.
TEST(Uninstall, EntryReportIsReadStrictly) {
  const std::string good =
      R"({"key":"App","user":true,"sid":"S-1-5-21-1","quiet":"%X%\\u.exe","expanded":"C:\\u.exe","plain":"p","location":"C:\\A\u00f1"})";
  // The line end that follows the report is accepted as part of the text.
  const auto entry = kd::parse_uninstall_entry(good + "\n");
  // Fatal, because the lines below read through the optional, which must not be done when it is
  // empty.
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->key, "App");
  EXPECT_TRUE(entry->from_user);
  EXPECT_EQ(entry->sid, "S-1-5-21-1");
  EXPECT_EQ(entry->quiet, "%X%\\u.exe");
  EXPECT_EQ(entry->expanded, "C:\\u.exe");
  EXPECT_EQ(entry->plain, "p");
  EXPECT_EQ(entry->location, "C:\\A\xC3\xB1");
  // In order: no text, an array, an object without its closing brace, "user" as a string instead
  // of a boolean, a null command, a missing "expanded", and two reports with a repeated name. A
  // usual JSON parser silently keeps one of two equal names, so repetition needs a check of its
  // own.
  for (
      const std::string& bad :
      {std::string(""), std::string("[]"), good.substr(0, good.size() - 1),
       std::string(R"({"key":"App","user":"true","sid":"","quiet":"","expanded":"","plain":"","location":""})"),
       std::string(R"({"key":"App","user":false,"sid":"","quiet":null,"expanded":"","plain":"","location":""})"),
       std::string(R"({"key":"App","user":false,"sid":"","quiet":"","plain":"","location":""})"),
       // A name given twice: a user's value after the machine's, or the
       // other way round, decides nothing.
       std::string(
           R"({"key":"App","user":true,"sid":"S-1-5-21-1","quiet":"","expanded":"","plain":"","location":"","user":false})"),
       std::string(
           R"({"key":"App","key":"{12345678-ABCD-EF01-2345-6789ABCDEF01}","user":false,"sid":"","quiet":"","expanded":"","plain":"","location":""})")})
    EXPECT_FALSE(kd::parse_uninstall_entry(bad).has_value()) << bad;
  // The same name in two different objects is no repetition (a nested
  // value is refused for its type, not for its names).
  EXPECT_TRUE(kd::parse_uninstall_entry(good.substr(0, good.size() - 1) + R"(,"extra":{"key":"x"}})").has_value());
}

TEST(WindowsUpdate, ScriptsSearchTheSameSoftwareUpdates) {
  // Both scripts must hold this same text, or the install could act on updates that the scan never
  // listed, or leave out ones that it did.
  const std::string criterion = "Search(\"IsInstalled=0 and IsHidden=0 and Type='Software'\")";
  for (const std::string& script : {kd::windows_update_scan_script(), kd::windows_update_install_script()}) {
    EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop';")) << script;
    EXPECT_NE(script.find("New-Object -ComObject 'Microsoft.Update.Session'"), std::string::npos);
    EXPECT_NE(script.find(criterion), std::string::npos) << script;
    // One line of JSON, with depth enough for the report object, its list of updates and the
    // objects in that list.
    EXPECT_NE(script.find("-Compress -Depth 4"), std::string::npos) << script;
  }
  const std::string scan = kd::windows_update_scan_script();
  EXPECT_NE(scan.find("[ordered]@{pending=[int]$found.Count;updates=$updates}"), std::string::npos) << scan;
  // An update can have several article numbers; they are joined into one string with commas, as in
  // "5034441,5034440".
  EXPECT_NE(scan.find("[ordered]@{title=[string]$update.Title;kb=(@($update.KBArticleIDs) -join ',');"
                      "severity=[string]$update.MsrcSeverity;downloaded=[bool]$update.IsDownloaded}"),
            std::string::npos)
      << scan;
  EXPECT_EQ(scan.find("CreateUpdateInstaller"), std::string::npos) << "a scan installs nothing";

  const std::string install = kd::windows_update_install_script();
  // Licence terms are accepted before an update joins the collection, and one that may ask the
  // user for input is not added. With nothing selected the script prints a fixed line and ends
  // with 0 before any download. Otherwise download comes before install, and the results are read
  // afterwards by index. Result codes 2 and 3 are Windows Update's success and success with
  // errors; any other code ends the script with 20.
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
    // The next search starts behind the start of this match, so each step must begin later in the
    // script than the step before it.
    at = found + 1;
  }
}

// The restart is handed to a task of its own; that task waits (so that the
// report leaves first), ends the agent's task, pauses, runs it again and
// deletes itself.
TEST(Restart, ATaskOfItsOwnEndsAndRunsTheAgentsTask) {
  // A default setup names the programs by their system paths and gives waits of 5 and 2 seconds;
  // the tests with doubles replace the paths.
  const std::string xml = kd::restart_task_xml(kd::RestartSetup{});
  // PowerShell's path is listed twice and that of schtasks three times, and each must be found
  // again further down, which fixes the five actions in their order. S-1-5-18 is the local system
  // account. IgnoreNew drops a second start while the task is still running. The quotes around the
  // sleep command are escaped because the text stands in XML.
  expect_in_order(xml, {
                           "<URI>\\KavrelAgentRestart</URI>",
                           "<UserId>S-1-5-18</UserId>",
                           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                           "<Command>%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe</Command>",
                           "<Arguments>-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden "
                           "-Command &quot;Start-Sleep -Seconds 5&quot;</Arguments>",
                           "<Command>%SystemRoot%\\System32\\schtasks.exe</Command>",
                           "<Arguments>/End /TN KavrelAgent</Arguments>",
                           "<Command>%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe</Command>",
                           "<Arguments>-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden "
                           "-Command &quot;Start-Sleep -Seconds 2&quot;</Arguments>",
                           "<Command>%SystemRoot%\\System32\\schtasks.exe</Command>",
                           "<Arguments>/Run /TN KavrelAgent</Arguments>",
                           "<Command>%SystemRoot%\\System32\\schtasks.exe</Command>",
                           "<Arguments>/Delete /TN KavrelAgentRestart /F</Arguments>",
                       });
  // Without a trigger the task has no start time of its own; it starts when it is told to run.
  EXPECT_EQ(xml.find("Trigger"), std::string::npos);
  EXPECT_EQ(xml.find("WorkingDirectory"), std::string::npos);
}

// The agent's own removal: its uninstaller, or Windows Installer by its
// place, then the task deletes itself.
TEST(Uninstall, TheAgentsRemovalRunsInATaskOfItsOwn) {
  kd::UninstallPlan own;
  own.program = "C:\\Program Files\\Kavrel Agent\\uninstall.exe";
  own.arguments = "/S _?=C:\\Program Files\\Kavrel Agent";
  kd::TaskPrograms programs;
  programs.schtasks = "S.exe";
  programs.powershell = "P.exe";
  // The delay of 8 appears as the seconds of the first action. The uninstaller's path and its
  // argument text go into separate elements, so the blanks in the path need no quotes.
  expect_in_order(kd::agent_uninstall_task_xml(own, 8, programs),
                  {"<URI>\\KavrelAgentUninstall</URI>", "<UserId>S-1-5-18</UserId>", "<Command>P.exe</Command>",
                   "-Command &quot;Start-Sleep -Seconds 8&quot;</Arguments>",
                   "<Command>C:\\Program Files\\Kavrel Agent\\uninstall.exe</Command>",
                   "<Arguments>/S _?=C:\\Program Files\\Kavrel Agent</Arguments>", "<Command>S.exe</Command>",
                   "<Arguments>/Delete /TN KavrelAgentUninstall /F</Arguments>"});
  kd::UninstallPlan package;
  package.program = "msiexec.exe";
  package.arguments = "/x {12345678-ABCD-EF01-2345-6789ABCDEF01} /qn /norestart";
  // A delay of 0 leaves the wait out altogether, instead of writing a sleep of 0 seconds.
  const std::string xml = kd::agent_uninstall_task_xml(package, 0, programs);
  EXPECT_EQ(xml.find("Start-Sleep"), std::string::npos) << "no pause asked for";
  // The plan says just "msiexec.exe"; the task gets the full path below the system folder, so the
  // program is not looked up by its name.
  expect_in_order(xml, {"<Command>%SystemRoot%\\System32\\msiexec.exe</Command>",
                        "<Arguments>/x {12345678-ABCD-EF01-2345-6789ABCDEF01} /qn /norestart</Arguments>",
                        "<Command>S.exe</Command>"});
  // The uninstaller removes the agent's folders: no working folder in them.
  EXPECT_EQ(xml.find("WorkingDirectory"), std::string::npos);
}

// ---- Windows: the handlers against the PowerShell double -------------------

class OnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
    // check of their own.
    if (!kp::is_windows()) GTEST_SKIP() << "runs PowerShell";
  }
};

// The double gets both scripts on its command line exactly as built, and
// their Base64 decodes to the exact name, whatever the name holds.
TEST_F(OnWindows, UninstallScriptsReachPowerShellWithTheExactName) {
  DoubleDir doubles("uninstall_exact_name");
  // Given without a run number, the reply serves each start. The second script therefore prints
  // the entry line as well, which is harmless here because only the scripts and the exit code are
  // looked at.
  doubles.reply("powershell", {{"stdout", entry_line("App", false, "\"C:\\App\\u.exe\" /S")}});
  // The number of PowerShell starts so far. Calls are numbered from 1, and each uninstall that is
  // carried out takes two: the query and the run.
  int run = 0;
  for (const auto& [label, name] : hostile_values()) {
    const auto result = kd::uninstall_windows_software(name, powershell(), 300);
    // Fatal, since the recorded calls run + 1 and run + 2 are read next and would not be there.
    ASSERT_EQ(doubles.runs("powershell"), run + 2) << label;
    EXPECT_EQ(result.exit_code, 0u) << label;
    const json query = doubles.call("powershell", ++run);
    // Compares the whole text: the error trap in front, then the query script. A change made by
    // command-line quoting on the way would show here.
    EXPECT_EQ(query["script"], ka::task_error_trap() + kd::uninstall_entry_script(kd::script_value(name))) << label;
    EXPECT_EQ(kp::base64_decode(name_literal(query["script"].get<std::string>()).base64), name) << label;
    const json call = doubles.call("powershell", ++run);
    // The run script holds several literals, so the name is looked up by its variable rather than
    // taken as the first literal.
    EXPECT_EQ(script_literal(call["script"].get<std::string>(), "name"), name) << label;
    for (const json& one : {query, call}) {
      const auto& argv = one["argv"];
      // With the program at index 0, the switches -NoLogo, -NoProfile, -NonInteractive and
      // -ExecutionPolicy fill 1 to 4 and "Bypass" is 5. "-Command" in the last place but one means
      // that the script arrives as a single argument.
      ASSERT_GE(argv.size(), 7u);
      EXPECT_EQ(argv[5], "Bypass");
      EXPECT_EQ(argv[argv.size() - 2], "-Command");
    }
  }
  // The longest name still runs; one character more does not.
  EXPECT_EQ(kd::uninstall_windows_software(repeated("\xC3\xB1", 255), powershell(), 300).exit_code, 0u);
  // Keeps the count in step with the two starts just made, so that the refusals below can be shown
  // to add none.
  run += 2;
  EXPECT_EQ(doubles.runs("powershell"), run);
  // 256 characters are 512 bytes here. The longest valid name has 510, so this tests the limit
  // with multi-byte text through the whole handler.
  expect_result(kd::uninstall_windows_software(repeated("\xC3\xB1", 256), powershell(), 300), 1, "",
                "Invalid software name", "256 characters");
  expect_result(kd::uninstall_windows_software("", powershell(), 300), 1, "", "Invalid software name", "empty");
  EXPECT_EQ(doubles.runs("powershell"), run);
}

// What the scripts report is the task's outcome, passed through: the
// query's stop, or the run's result line and status.
TEST_F(OnWindows, UninstallOutcomes) {
  DoubleDir doubles("uninstall_outcomes");
  const std::string line0 = R"({"program":"App","exit_code":0,"reboot_required":false})";
  const std::string line3010 = R"({"program":"App","exit_code":3010,"reboot_required":true})";
  const std::string line1641 = R"({"program":"App","exit_code":1641,"reboot_required":true})";
  const std::string line1 = R"({"program":"App","exit_code":1,"reboot_required":false})";
  const std::string line1603 = R"({"program":"App","exit_code":1603,"reboot_required":false})";
  const std::string stop = "Uninstaller executable was not found\r\nAt line:1 char:1\r\n";
  // A good answer of the query, used by the rows that test the second stage.
  const json found = {{"stdout", entry_line("App", false, "\"C:\\App\\u.exe\" /S")}};
  // A null "run" means that the second script must not start. The expected texts show that CRLF is
  // turned into LF, and that restarts reported as 3010 and 1641 count as success because the
  // script itself ended with 0. The number in the result line does not set the task's exit code;
  // the status of the process does.
  const struct {
    json query, run;
    std::uint32_t code;
    std::string out, err;
  } cases[] = {
      {found, {{"stdout", line0 + "\r\n"}}, 0, line0 + "\n", ""},
      {found, {{"stdout", line3010 + "\r\n"}, {"stderr", "note\r\n"}}, 0, line3010 + "\n", "note\n"},
      {found, {{"stdout", line1641 + "\r\n"}}, 0, line1641 + "\n", ""},
      {found, {{"stdout", line1 + "\r\n"}, {"exit_code", 1}}, 1, line1 + "\n", ""},
      {found,
       {{"stdout", line1603 + "\r\n"}, {"stderr", "kept\r\n"}, {"exit_code", 1603}},
       1603,
       line1603 + "\n",
       "kept\n"},
      {found, {{"stderr", stop}, {"exit_code", 1}}, 1, "", "Uninstaller executable was not found\nAt line:1 char:1\n"},
      {found, {{"stdout", "x"}, {"exit_code", 20}}, 20, "x", ""},
      // The query's own stop ends the task before anything runs.
      {{{"stderr", "Program not found in current registry inventory\r\nAt line:1 char:1\r\n"}, {"exit_code", 1}},
       nullptr,
       1,
       "",
       "Program not found in current registry inventory\nAt line:1 char:1\n"},
      {{{"stdout", "{\"key\":\"App\"}"}}, nullptr, 1, "", "The uninstall entry could not be read"},
      {{{"stdout", "partial\r\n"}, {"exit_code", 3}}, nullptr, 3, "partial\n", ""},
      // The scripts' own error trap writes ASCII whatever the console's code
      // page: read back, the text is the system's own.
      {found,
       {{"stderr", "Excepci\\u00f3n al llamar a Start-Process: C:\\\\App\\\\u.exe\r\n"}, {"exit_code", 1}},
       1,
       "",
       "Excepci\u00f3n al llamar a Start-Process: C:\\App\\u.exe\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    // Replies are tied to their run number, so the query and the run of one case get different
    // answers.
    doubles.reply("powershell", c.query, ++run);
    // Where no run is expected, the counter stays behind as well, and the count below fails if a
    // second process was started.
    if (!c.run.is_null()) doubles.reply("powershell", c.run, ++run);
    expect_result(kd::uninstall_windows_software("App", powershell(), 300), c.code, c.out, c.err, c.run.dump());
    EXPECT_EQ(doubles.runs("powershell"), run) << c.query.dump();
  }
  // Both stages share the one limit.
  doubles.reply("powershell", {{"stdout", "partial\r\n"}, {"sleep_ms", 5000}}, ++run);
  // The double sleeps 5 seconds against a limit of 1. A time-out gives exit code 124 and drops the
  // partial output. The message says 300 whatever limit was passed, unlike the message of the
  // Windows Update task.
  expect_result(kd::uninstall_windows_software("App", powershell(), 1), 124, "",
                "Silent uninstall exceeded the 300 second timeout", "time-out of the query");
  doubles.reply("powershell", found, ++run);
  doubles.reply("powershell", {{"stdout", "partial\r\n"}, {"sleep_ms", 20000}}, ++run);
  // The query answers at once, so nearly all of the 6 seconds are left for the run, which sleeps
  // 20 and is stopped.
  expect_result(kd::uninstall_windows_software("App", powershell(), 6), 124, "",
                "Silent uninstall exceeded the 300 second timeout", "time-out of the run");
  // The text comes from the system and can differ between systems, so the test asks only that
  // there is some.
  const auto missing = kd::uninstall_windows_software("App", kavrel::test::double_program("no-such-powershell"), 300);
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_FALSE(missing.stderr_text.empty());
}

// From the entry the query reports, the agent alone decides what runs: the
// second script carries that program and argument text, or nothing runs.
TEST_F(OnWindows, UninstallRunsOnlyWhatTheEntryAllows) {
  DoubleDir doubles("uninstall_plans");
  const std::string code = "{12345678-ABCD-EF01-2345-6789ABCDEF01}";
  const std::string not_msi =
      "Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted there";
  // An empty refusal marks a row that must run; its program and arguments are what the second
  // script has to carry.
  const struct {
    std::string label, entry;
    std::string refusal = "", program = "", arguments = "";
    bool user_product = false;
  } cases[] = {
      {"machine exe", entry_line("App", false, "\"C:\\Program Files\\App\\u.exe\" /S /log=\"C:\\l x\""), "",
       "C:\\Program Files\\App\\u.exe", "/S /log=\"C:\\l x\""},
      {"machine product code", entry_line(code, false, "", "MsiExec.exe /X" + code), "", "msiexec.exe",
       "/x " + code + " /qn /norestart"},
      {"machine exe, unsafe", entry_line("App", false, "C:\\App\\u.exe | calc"),
       "Unsafe characters in uninstall command"},
      {"user product code", entry_line(code, true, "", "MsiExec.exe /X" + code), kd::USER_PRODUCT_REFUSAL},
      {"user exe below Program Files",
       entry_line("Defender", true, "\"C:\\Program Files\\Windows Defender\\MpCmdRun.exe\" -DownloadFile -url x"),
       not_msi},
      {"user exe", entry_line("App", true, "C:\\Users\\u\\AppData\\Local\\App\\u.exe /S"), not_msi},
      {"user product code with extra text", entry_line(code, true, "", "MsiExec.exe /X" + code + " /qb"),
       "Uninstall entry of a user account does not name Windows Installer with its own product code"},
      {"user key with extra text", entry_line(code + " (x)", true, "", "MsiExec.exe /X" + code), not_msi},
  };
  int run = 0;
  for (const auto& c : cases) {
    // Only the query's reply is set. For a refused entry this is the last start; for an accepted
    // one the second start gets the double's default answer, which ends with 0.
    doubles.reply("powershell", {{"stdout", c.entry}}, ++run);
    const auto result = kd::uninstall_windows_software("App", powershell(), 300);
    if (!c.refusal.empty()) {
      expect_result(result, 1, "", c.refusal, c.label);
      // The counter was raised for the query alone, so equality shows that the refusal came
      // between the two scripts.
      EXPECT_EQ(doubles.runs("powershell"), run) << c.label << ": nothing runs";
      continue;
    }
    EXPECT_EQ(result.exit_code, 0u) << c.label;
    // Raises the counter for the second script, whose recorded call is read next.
    ASSERT_EQ(doubles.runs("powershell"), ++run) << c.label;
    const std::string script = doubles.call("powershell", run)["script"].get<std::string>();
    // Windows Installer runs from the system folder, never found along the PATH.
    if (c.program == "msiexec.exe") {
      // For Windows Installer the script does not assign $program from a Base64 literal; a fixed
      // piece of script sets it instead.
      EXPECT_EQ(script_literal(script, "program"), "<none>") << c.label;
      EXPECT_NE(script.find(kd::SYSTEM_MSIEXEC_SCRIPT), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(script_literal(script, "program"), c.program) << c.label;
    }
    // The inner quotes of an argument such as /log="C:\l x" must arrive unchanged, as the text is
    // passed on whole and not split.
    EXPECT_EQ(script_literal(script, "arguments"), c.arguments) << c.label;
    // The registry checks belong to a user's product, so the script for a machine entry must
    // assign neither this variable nor the one below.
    EXPECT_EQ(script_literal(script, "installed"),
              c.user_product ? "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\"
                               "S-1-5-21-11-22-33-1001\\Products\\87654321DCBA10FE32547698BADCFE10"
                             : "<none>")
        << c.label;
    EXPECT_EQ(script_literal(script, "computer0"),
              c.user_product ? "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\"
                               "S-1-5-18\\Products\\87654321DCBA10FE32547698BADCFE10"
                             : "<none>")
        << c.label;
  }
}

// The agent's own uninstaller is handed to a task of its own: the agent
// defines and runs that task at once and reports "scheduled"; the task
// waits, runs the uninstaller as the entry says and then deletes itself.
TEST_F(OnWindows, TheAgentsOwnRemovalRunsInATaskOfItsOwn) {
  DoubleDir doubles("uninstall_agent");
  const fs::path data = kavrel::test::scratch_dir();
  // The task file is written below PROGRAMDATA, so the variable is pointed at the scratch folder
  // and the file can be read there.
  kavrel::test::ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
  const fs::path folder = data / "Kavrel Agent";
  fs::create_directories(folder);
  const std::string uninstaller = kp::from_path(folder / "uninstall.exe");
  // Two sets of programs: setup.powershell runs the agent's own scripts, while setup.tasks holds
  // what the scheduled task uses. There the launcher is what the agent starts to define and run
  // the task, and schtasks is what the task's own actions call.
  kd::UninstallSetup setup;
  setup.powershell = powershell();
  setup.agent_folder = kp::from_path(folder);
  setup.tasks.launcher = setup.tasks.schtasks = kavrel::test::double_program("schtasks");
  setup.tasks.powershell = kavrel::test::double_program("powershell");
  // The folder at the end has a blank and no quotes around it. It has to stay like this on the way
  // through the query, the plan, the XML and the final command line.
  const std::string quiet = "\"" + uninstaller + "\" /S _?=" + setup.agent_folder;

  // Missing, it is refused before anything is scheduled.
  doubles.reply("powershell", {{"stdout", entry_line("KavrelAgent", false, quiet)}}, 1);
  // The agent tests for the file itself here: one PowerShell start is counted, so no second script
  // did it.
  expect_result(kd::uninstall_windows_software("Kavrel Agent", setup), 1, "", "Uninstaller executable was not found",
                "missing");
  EXPECT_EQ(doubles.runs("powershell"), 1);
  EXPECT_EQ(doubles.runs("schtasks"), 0);

  // A double stands in for the uninstaller and records how it was started.
  fs::copy_file(kavrel::test::double_program("rustdesk"), folder / "uninstall.exe");
  // Short enough for the test, yet long enough to measure that the uninstaller did not start right
  // away.
  setup.delay_seconds = 1;
  // Run 2 is the second query. The scheduled task's wait then becomes run 3, because both go
  // through the PowerShell double.
  doubles.reply("powershell", {{"stdout", entry_line("KavrelAgent", false, quiet)}}, 2);
  // Tells the double to carry out the sleep instead of only recording it, without which the time
  // measured below would mean nothing.
  doubles.reply("powershell", {{"perform", true}}, 3);
  // Lets the double act as the task scheduler for this task: on /Run it carries out the actions of
  // the defined task.
  doubles.reply("schtasks", {{"run_tasks", {"KavrelAgentUninstall"}}});
  const auto before = std::chrono::steady_clock::now();
  expect_result(kd::uninstall_windows_software("Kavrel Agent", setup), 0,
                "Kavrel Agent uninstall scheduled in 1 seconds", "", "scheduled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the task's wait is not waited for";
  // Defined and started before the report, nothing else: the wait is the
  // task's own.
  EXPECT_EQ(doubles.runs("schtasks"), 2);

  const fs::path task_file = data / "KavrelAgent" / "updates" / "uninstall-task.xml";
  const std::string xml = utf16_ascii(task_file);
  EXPECT_NE(xml.find("<Command>" + uninstaller + "</Command>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Arguments>/S _?=" + setup.agent_folder + "</Arguments>"), std::string::npos) << xml;

  // The recorded calls: the agent defines and runs the task; the task
  // waits, runs the uninstaller with the entry's argument text, then
  // deletes itself.
  const json create = doubles.call("schtasks", 1, std::chrono::seconds(30));
  // The time given is how long to wait for the call to be recorded; the task works on after the
  // handler has returned.
  const json start = doubles.call("schtasks", 2, std::chrono::seconds(10));
  const json remove = doubles.call("schtasks", 3, std::chrono::seconds(30));
  // A call that did not come in time is no object, and reading its fields below would fail in a
  // less clear way.
  ASSERT_TRUE(create.is_object() && start.is_object() && remove.is_object());
  // Drops the first element, the path of the double itself, which differs from one build folder to
  // another.
  auto args = [](const json& call) { return json(std::vector<json>(call["argv"].begin() + 1, call["argv"].end())); };
  EXPECT_EQ(args(create),
            json::array({"/Create", "/TN", "KavrelAgentUninstall", "/XML", kp::from_path(task_file), "/F"}));
  EXPECT_EQ(args(start), json::array({"/Run", "/TN", "KavrelAgentUninstall"}));
  EXPECT_EQ(args(remove), json::array({"/Delete", "/TN", "KavrelAgentUninstall", "/F"}));
  const json pause = doubles.call("powershell", 3, std::chrono::seconds(10));
  ASSERT_TRUE(pause.is_object());
  EXPECT_EQ(pause["script"], "Start-Sleep -Seconds 1");
  const json removal = doubles.call("uninstall", 1, std::chrono::seconds(10));
  ASSERT_TRUE(removal.is_object());
  // The wait is 1 second; 900 milliseconds leave a little room for the clock.
  EXPECT_GE(removal["time_ms"].get<long long>() - start["time_ms"].get<long long>(), 900);
  // Checks the raw command line, not the split arguments, because quotes added around the folder
  // would be lost in splitting.
  EXPECT_TRUE(removal["command_line"].get<std::string>().ends_with(" /S _?=" + setup.agent_folder))
      << removal["command_line"];
  // The task must not delete itself before the uninstaller has been started.
  EXPECT_LT(removal["time_ms"].get<long long>(), remove["time_ms"].get<long long>());
}

TEST_F(OnWindows, WindowsUpdateOutcomesPassThroughUnchanged) {
  DoubleDir doubles("windows_update_outcomes");
  const std::string scan =
      R"({"pending":1,"updates":[{"title":"Actualizaci\u00f3n KB5034441","kb":"5034441,5034440","severity":"Important","downloaded":false}]})";
  const std::string nothing = R"({"installed":0,"reboot_required":false})";
  // Result code 3, success with errors, still ends with 0, while one update in the list carries an
  // HRESULT of its own. HRESULTs are signed 32-bit numbers: -2145124329 is 0x80240017.
  const std::string summary =
      R"({"attempted":1,"result_code":3,"reboot_required":true,"hresult":0,"updates":[{"title":"U","result_code":3,"hresult":-2145124329}]})";
  const std::string failed =
      R"({"attempted":1,"result_code":4,"reboot_required":false,"hresult":-2145124329,"updates":[{"title":"U","result_code":4,"hresult":-2145124329}]})";
  // The second row has no line end in its output, and none may be added. The last row is a script
  // stopped by an error: no report, exit code 1 and the error text.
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
    // Set without a run number, so each case replaces the answer of the one before.
    doubles.reply("powershell", c.reply);
    expect_result(kd::run_windows_update_task(c.install, powershell(), 300), c.code, c.out, c.err, c.reply.dump());
    // One start per task: unlike the uninstall, there is no query ahead of the script.
    const json call = doubles.call("powershell", ++run);
    EXPECT_EQ(call["script"], ka::task_error_trap() +
                                  (c.install ? kd::windows_update_install_script() : kd::windows_update_scan_script()));
  }
  // The time-out message carries the run's own limit.
  doubles.reply("powershell", {{"stdout", "partial"}, {"sleep_ms", 6000}});
  // The 6 seconds of sleep outlast both limits, 1 here and 2 below, and the partial output is
  // dropped in both.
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
  // Answers the query alone; the run after it gets the double's default answer, which ends with 0.
  doubles.reply("powershell", {{"stdout", entry_line("7-Zip", false, "\"C:\\7-Zip\\u.exe\" /S")}}, 1);
  // Blanks, tabs and line ends around the name are taken off before it is used, while the blank
  // inside "7-Zip 23.01" stays.
  EXPECT_EQ(ka::execute_agent_task(task("uninstall_software", {{"software_name", " \t7-Zip 23.01\n "}})).exit_code, 0u);
  EXPECT_EQ(kp::base64_decode(name_literal(doubles.call("powershell", 1)["script"].get<std::string>()).base64),
            "7-Zip 23.01");
  expect_result(ka::execute_agent_task(task("uninstall_software", ordered_json::object())), 1, "",
                "Invalid software name", "no name");
  // Trimmed, this name is empty and is refused just like a missing one.
  expect_result(ka::execute_agent_task(task("uninstall_software", {{"software_name", "   "}})), 1, "",
                "Invalid software name", "blank name");
  // Still the two starts of the first uninstall, so the next two are numbers 3 and 4.
  EXPECT_EQ(doubles.runs("powershell"), 2);
  ka::execute_agent_task(task("scan_updates", ordered_json::object()));
  ka::execute_agent_task(task("install_updates", ordered_json::object()));
  EXPECT_EQ(doubles.call("powershell", 3)["script"], ka::task_error_trap() + kd::windows_update_scan_script());
  EXPECT_EQ(doubles.call("powershell", 4)["script"], ka::task_error_trap() + kd::windows_update_install_script());
}

// The handler defines and runs a task of its own and returns; that task
// waits, ends the agent's task and, after a pause, runs it again, then
// deletes itself. Nothing of it waits in the agent's own task, which a
// restart would end.
TEST_F(OnWindows, RestartReturnsAtOnceAndATaskOfItsOwnEndsThenRunsTheAgentsTask) {
  DoubleDir doubles("restart");
  const fs::path data = kavrel::test::scratch_dir();
  kavrel::test::ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
  // Without a run number, as both waits of the task have to be carried out for the times below to
  // hold.
  doubles.reply("powershell", {{"perform", true}});
  // Only the restart task is carried out by the double. The /Run of the agent's own task is
  // recorded and starts nothing.
  doubles.reply("schtasks", {{"run_tasks", {"KavrelAgentRestart"}}});
  kd::RestartSetup setup;
  setup.tasks.launcher = setup.tasks.schtasks = kavrel::test::double_program("schtasks");
  setup.tasks.powershell = kavrel::test::double_program("powershell");
  const auto before = std::chrono::steady_clock::now();
  const auto result = kd::schedule_agent_restart(setup);
  // Taken before any check, so that the time spent in the test itself does not count.
  const auto took = std::chrono::steady_clock::now() - before;
  expect_result(result, 0, "Kavrel Agent restart scheduled in 5 seconds", "", "restart");
  // Back before the task's first wait is over, however slow the start.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(doubles.runs("schtasks"), 2) << "defined and run, nothing ended before the task's wait";

  const fs::path task_file = data / "KavrelAgent" / "updates" / "restart-task.xml";
  // Compared as a whole with the text built from the same setup. The helper passes over the byte
  // order mark, so the file must be UTF-16LE with one in front.
  EXPECT_EQ(utf16_ascii(task_file), kd::restart_task_xml(setup));
  std::vector<json> calls;
  // Five calls: two by the agent, three by the task. Each may take up to 30 seconds to appear,
  // since about 7 seconds of waits lie between the second and the fourth.
  for (int run = 1; run <= 5; ++run) {
    calls.push_back(doubles.call("schtasks", run, std::chrono::seconds(30)));
    ASSERT_TRUE(calls.back().is_object()) << "schtasks run " << run;
  }
  auto args = [](const json& call) { return json(std::vector<json>(call["argv"].begin() + 1, call["argv"].end())); };
  EXPECT_EQ(args(calls[0]),
            json::array({"/Create", "/TN", "KavrelAgentRestart", "/XML", kp::from_path(task_file), "/F"}));
  EXPECT_EQ(args(calls[1]), json::array({"/Run", "/TN", "KavrelAgentRestart"}));
  // From here on the calls are the task's own. The name changes to the agent's task for two of
  // them, then back to the restart task for the deletion.
  EXPECT_EQ(args(calls[2]), json::array({"/End", "/TN", "KavrelAgent"}));
  EXPECT_EQ(args(calls[3]), json::array({"/Run", "/TN", "KavrelAgent"}));
  EXPECT_EQ(args(calls[4]), json::array({"/Delete", "/TN", "KavrelAgentRestart", "/F"}));
  // The waits, both in the task: 5 seconds before the agent's task is
  // ended, 2 between end and run (a little slack for the clock).
  EXPECT_GE(calls[2]["time_ms"].get<long long>() - calls[1]["time_ms"].get<long long>(), 4900);
  // Without this pause the run could meet a task that is still ending, and be dropped.
  EXPECT_GE(calls[3]["time_ms"].get<long long>() - calls[2]["time_ms"].get<long long>(), 1900);
  const json wait = doubles.call("powershell", 1, std::chrono::seconds(5));
  const json pause = doubles.call("powershell", 2, std::chrono::seconds(5));
  ASSERT_TRUE(wait.is_object() && pause.is_object());
  EXPECT_EQ(wait["script"], "Start-Sleep -Seconds 5");
  // Index 7 follows from the fixed switches: "Bypass" is 5 and "-WindowStyle" 6. The scheduled
  // wait must not show a window.
  EXPECT_EQ(wait["argv"][7], "Hidden");
  EXPECT_EQ(pause["script"], "Start-Sleep -Seconds 2");
}

// Each launch step is checked before the next: a task that could not be
// defined is not run (an older one of that name could stand there), one
// that could not be run is deleted again, and the file goes with either.
// The report names the step and its status.
TEST_F(OnWindows, ALaunchStopsAtItsFirstFailedStep) {
  // The list of calls shows what is left undone: a refused definition is followed by neither /Run
  // nor /Delete, a refused start by /Delete only.
  const struct {
    std::string label;
    int failing_run;  // the schtasks call that fails
    std::string message;
    std::vector<std::string> calls;  // the first argument of each call
  } cases[] = {
      {"definition refused",
       1,
       "schtasks.exe could not create the scheduled task KavrelAgentRestart (exit status 5)",
       {"/Create"}},
      {"start refused",
       2,
       "schtasks.exe could not run the scheduled task KavrelAgentRestart (exit status 5)",
       {"/Create", "/Run", "/Delete"}},
  };
  for (const auto& c : cases) {
    // A control folder for each case, so that the run numbers begin at 1 again.
    DoubleDir doubles("restart_failed_" + std::to_string(c.failing_run));
    const fs::path data = kavrel::test::scratch_dir();
    kavrel::test::ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
    // Only the chosen run ends with 5. In the second case the /Delete that follows succeeds, and
    // the message still has to name the failed start.
    doubles.reply("schtasks", {{"exit_code", 5}}, c.failing_run);
    kd::RestartSetup setup;
    setup.tasks.launcher = setup.tasks.schtasks = kavrel::test::double_program("schtasks");
    expect_result(kd::schedule_agent_restart(setup), 1, "", c.message, c.label);
    // Fatal, so that the loop below reads no call that was never made; a call too many is caught
    // here as well.
    ASSERT_EQ(doubles.runs("schtasks"), static_cast<int>(c.calls.size())) << c.label;
    for (std::size_t i = 0; i < c.calls.size(); ++i)
      EXPECT_EQ(doubles.call("schtasks", static_cast<int>(i) + 1)["argv"][1], c.calls[i]) << c.label;
    EXPECT_FALSE(fs::exists(data / "KavrelAgent" / "updates" / "restart-task.xml")) << c.label;
  }
  // A launcher that cannot be started: the system's text, after what the
  // agent was doing.
  kavrel::test::ScopedEnv env{{"PROGRAMDATA", kp::from_path(kavrel::test::scratch_dir())}};
  kd::RestartSetup setup;
  setup.tasks.launcher = kavrel::test::double_program("no-such-schtasks");
  const auto result = kd::schedule_agent_restart(setup);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.stdout_text, "");
  // A colon follows the task's name here, where a process that did start and failed has its exit
  // status in brackets.
  EXPECT_TRUE(result.stderr_text.starts_with("schtasks.exe could not create the scheduled task KavrelAgentRestart: "))
      << result.stderr_text;
  // The fixed beginning is 69 characters long, so more than 80 means that at least 12 characters
  // of the system's text follow. The wording itself is not compared, as it depends on the system.
  EXPECT_GT(result.stderr_text.size(), 80u) << "the system's own text follows";
}
