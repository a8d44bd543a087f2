#include "agent/actions/uninstall.hpp"

#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "agent/actions/detail.hpp"
#include "agent/actions/one_shot_task.hpp"
#include "agent/powershell.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

namespace {

constexpr const char* TIMEOUT_MESSAGE = "Silent uninstall exceeded the 300 second timeout";
// The longest quiet command that is run: far below what a command line
// holds once it is carried as Base64.
constexpr std::size_t COMMAND_MAX_BYTES = 4096;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A path as the file system compares it: separators alike, letter case
// aside, no separator at the end.
std::string folded_path(std::string_view path) {
  std::string out = text::ascii_lower(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool lies_in_folder(const std::string& program, const std::string& folder) {
  const std::string root = folded_path(folder);
  return !root.empty() && folded_path(program).starts_with(root + "\\");
}

bool same_folder(const std::string& a, const std::string& b) {
  const std::string left = folded_path(a);
  return !left.empty() && left == folded_path(b);
}

// The first well-formed product code in `command` ({8-4-4-4-12} hex
// digits), or "" when there is none.
std::string first_product_code(const std::string& command) {
  for (std::size_t at = command.find('{'); at != std::string::npos; at = command.find('{', at + 1)) {
    if (command.size() < at + 38) break;
    const std::string candidate = command.substr(at, 38);
    if (detail::is_product_code(candidate)) return candidate;
  }
  return "";
}

// Windows Installer's own uninstall command for `code`: msiexec, with or
// without its folder and extension, quoted or not, then "/X" or "/I" and
// the code, and nothing else.
bool is_installer_removal(const std::string& command, const std::string& code) {
  std::string_view rest = trim_spaces(command);
  std::string_view program;
  if (!rest.empty() && rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    program = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    program = rest.substr(0, end);
    rest = rest.substr(end);
  }
  const std::size_t slash = program.find_last_of("\\/");
  const std::string leaf = text::ascii_lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (leaf != "msiexec.exe" && leaf != "msiexec") return false;
  rest = trim_spaces(rest);
  const std::string option = text::ascii_lower(rest.substr(0, 2));
  if (option != "/x" && option != "/i") return false;
  return text::ascii_lower(trim_spaces(rest.substr(2))) == text::ascii_lower(code);
}

// A user account's hive name as the system writes it.
bool is_account_sid(const std::string& sid) {
  if (!sid.starts_with("S-1-5-21-") || sid.size() > 100) return false;
  for (char c : sid.substr(9))
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

}  // namespace

namespace detail {

std::string script_value(const std::string& text) { return platform::base64_encode(text); }

std::string decoded_script_value(const std::string& variable, const std::string& base64) {
  return "$" + variable + "=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" + base64 +
         "'));";
}

bool valid_software_name(const std::string& name) {
  const std::size_t characters = text::code_point_count(name);
  return characters >= 1 && characters <= SOFTWARE_NAME_MAX_CHARACTERS;
}

// One line of statements. The name is only ever a Base64 literal here; every
// other text in the script is fixed. The entry's commands are only read.
std::string uninstall_entry_script(const std::string& name_base64) {
  return
      // Every error ends the script: exit status 1, its report on stderr.
      "$ErrorActionPreference='Stop';" + decoded_script_value("name", name_base64) +
      // Where uninstall entries live: both registry views of the machine,
      // then each loaded user hive (a hive that cannot be listed is skipped).
      R"ps($paths=@('HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\*','HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*');$sids=@('','');)ps"
      R"ps(try{foreach($hive in @(Get-ChildItem -LiteralPath 'Registry::HKEY_USERS' -ErrorAction Stop)){)ps"
      R"ps(if($hive.PSChildName -match '^S-1-5-21-.+'){)ps"
      R"ps($paths+=('Registry::HKEY_USERS\'+$hive.PSChildName+'\Software\Microsoft\Windows\CurrentVersion\Uninstall\*');$sids+=[string]$hive.PSChildName}}}catch{};)ps"
      // The first entry, in the order of the locations, whose DisplayName is
      // the name whole, letter case aside. One found in a user's hive (past
      // the two machine locations) was written by that user.
      R"ps($entry=$null;$fromUser=$false;$sid='';)ps"
      R"ps(for($i=0;$i -lt $paths.Count;$i++){try{$items=@(Get-ItemProperty -Path $paths[$i] -ErrorAction SilentlyContinue)}catch{$items=@()};)ps"
      R"ps(foreach($item in $items){if($null -ne $item.DisplayName -and [string]::Equals([string]$item.DisplayName,$name,[System.StringComparison]::OrdinalIgnoreCase)){$entry=$item;break}};)ps"
      R"ps(if($null -ne $entry){$fromUser=($i -ge 2);$sid=$sids[$i];break}};)ps"
      R"ps(if($null -eq $entry){throw 'Program not found in current registry inventory'};)ps"
      // The commands as stored, references unexpanded: the character test
      // sees what was written, and the expansion happens once, here.
      R"ps($key=Get-Item -LiteralPath $entry.PSPath;)ps"
      R"ps($quiet=[string]$key.GetValue('QuietUninstallString',$null,'DoNotExpandEnvironmentNames');)ps"
      R"ps($plain=[string]$key.GetValue('UninstallString',$null,'DoNotExpandEnvironmentNames');)ps"
      R"ps($location=[string]$key.GetValue('InstallLocation',$null);)ps"
      "Write-Output (" +
      ascii_json_text(
          R"ps((ConvertTo-Json -InputObject ([ordered]@{key=[string]$entry.PSChildName;user=$fromUser;sid=$sid;quiet=$quiet;expanded=[System.Environment]::ExpandEnvironmentVariables($quiet);plain=$plain;location=$location}) -Compress))ps") +
      ")";
}

std::optional<UninstallEntry> parse_uninstall_entry(const std::string& output) {
  // A name given twice in one object is refused: which of its two values
  // would count is a matter of the reader, not of the report.
  using Json = nlohmann::ordered_json;
  std::vector<std::set<std::string>> names;
  bool repeated = false;
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (event == Json::parse_event_t::key && !names.empty() && parsed.is_string()) {
      if (!names.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text::trim(output), check);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (repeated || !value.is_object()) return std::nullopt;
  for (const char* name : {"key", "sid", "quiet", "expanded", "plain", "location"})
    if (!value.contains(name) || !value[name].is_string()) return std::nullopt;
  if (!value.contains("user") || !value["user"].is_boolean()) return std::nullopt;
  UninstallEntry entry;
  entry.key = value["key"].get<std::string>();
  entry.from_user = value["user"].get<bool>();
  entry.sid = value["sid"].get<std::string>();
  entry.quiet = value["quiet"].get<std::string>();
  entry.expanded = value["expanded"].get<std::string>();
  entry.plain = value["plain"].get<std::string>();
  entry.location = value["location"].get<std::string>();
  return entry;
}

bool is_product_code(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string packed_product_code(const std::string& code) {
  std::string digits;
  for (char c : code)
    if (is_hex(c)) digits += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  if (digits.size() != 32) return "";
  std::string packed;
  // The first three parts are numbers stored with their low byte first:
  // all their digits read backwards. The last two are bytes in order, each
  // with its two digits swapped.
  for (const auto& [from, length] : {std::pair<std::size_t, std::size_t>{0, 8}, {8, 4}, {12, 4}})
    packed.append(digits.rbegin() + static_cast<std::ptrdiff_t>(32 - from - length),
                  digits.rbegin() + static_cast<std::ptrdiff_t>(32 - from));
  for (std::size_t i = 16; i < 32; i += 2) {
    packed += digits[i + 1];
    packed += digits[i];
  }
  return packed;
}

UninstallPlan uninstall_plan(const UninstallEntry& entry, const std::string& agent_folder) {
  UninstallPlan plan;
  auto refused = [&plan](const char* why) {
    plan.refusal = why;
    return plan;
  };
  if (entry.from_user) {
    // Whatever the user wrote there would run as SYSTEM: not a command of
    // theirs, nor a program of the system's with arguments of theirs.
    if (!is_product_code(entry.key))
      return refused(
          "Uninstall entry of a user account is not a Windows Installer product: only its product code is trusted "
          "there");
    if (!is_installer_removal(entry.plain, entry.key))
      return refused("Uninstall entry of a user account does not name Windows Installer with its own product code");
    if (!is_account_sid(entry.sid)) return refused("Uninstall entry of a user account names no valid account");
    // Windows Installer finds a product installed for one user only in that
    // user's own contexts: as SYSTEM the removal fails ("unknown product"),
    // and if it ever acted it would run, with SYSTEM's rights, the custom
    // actions of a package the user chose.
    return refused(USER_PRODUCT_REFUSAL);
  }
  if (!entry.quiet.empty()) {
    // The quiet command decides alone, tested as stored.
    if (entry.quiet.find_first_of("&|<>^`\r\n") != std::string::npos)
      return refused("Unsafe characters in uninstall command");
    const std::string& command = entry.expanded;
    // A line break that an expanded variable brought in splits nothing.
    if (command.find_first_of("\r\n") != std::string::npos) return refused("Unsafe characters in uninstall command");
    if (command.size() > COMMAND_MAX_BYTES) return refused("Uninstall command is too long");
    std::string program, arguments;
    const std::size_t close = command.empty() || command.front() != '"' ? std::string::npos : command.find('"', 1);
    if (close != std::string::npos && close >= 2) {
      program = command.substr(1, close - 1);
      arguments = command.substr(close + 1);
    } else if (!command.empty() && !is_space(command.front())) {
      std::size_t end = 0;
      while (end < command.size() && !is_space(command[end])) ++end;
      program = command.substr(0, end);
      arguments = command.substr(end);
    } else {
      return refused("Invalid silent uninstall command");
    }
    std::size_t skip = 0;
    while (skip < arguments.size() && is_space(arguments[skip])) ++skip;
    arguments.erase(0, skip);
    const std::size_t slash = program.find_last_of("\\/");
    const std::string leaf = slash == std::string::npos ? program : program.substr(slash + 1);
    const std::size_t dot = leaf.rfind('.');
    const std::string extension = text::ascii_lower(dot == std::string::npos ? "" : leaf.substr(dot));
    if (extension == ".msi") {
      plan.arguments = "/x \"" + program + "\" /qn /norestart";
      plan.program = "msiexec.exe";
    } else if (extension == ".exe") {
      const bool rooted =
          program.starts_with('\\') || program.starts_with('/') || (program.size() >= 2 && program[1] == ':');
      if (!rooted) return refused("Uninstaller path must be absolute");
      plan.program = program;
      plan.arguments = arguments;
      plan.check_exists = true;
    } else {
      return refused("Uninstaller type is not allowed");
    }
  } else if (const std::string code = first_product_code(entry.plain); !code.empty()) {
    plan.program = "msiexec.exe";
    plan.arguments = "/x " + code + " /qn /norestart";
  } else {
    return refused("The application does not expose a verified silent uninstall command");
  }
  plan.removes_agent = lies_in_folder(plan.program, agent_folder) || same_folder(entry.location, agent_folder);
  return plan;
}

// The name first, then what runs; every value is a Base64 literal.
// Windows Installer is the system's own, from the system folder: a bare
// name would be looked up along the PATH, where any folder a user can write
// to would decide what runs as SYSTEM.
std::string uninstall_run_script(const std::string& name_base64, const UninstallPlan& plan) {
  std::string script = "$ErrorActionPreference='Stop';" + decoded_script_value("name", name_base64) +
                       (plan.program == "msiexec.exe" ? std::string(SYSTEM_MSIEXEC_SCRIPT)
                                                      : decoded_script_value("program", script_value(plan.program))) +
                       decoded_script_value("arguments", script_value(plan.arguments));
  if (plan.check_exists)
    script +=
        R"ps(if(-not(Test-Path -LiteralPath $program -PathType Leaf)){throw 'Uninstaller executable was not found'};)ps";
  if (!plan.installed_for.empty())
    script +=
        decoded_script_value("installed", script_value(plan.installed_for)) +
        R"ps(if(-not(Test-Path -LiteralPath $installed)){throw 'Uninstall entry of a user account names a product that Windows Installer does not list as installed for that account'};)ps";
  for (std::size_t i = 0; i < plan.computer_wide.size(); ++i) {
    const std::string variable = "computer" + std::to_string(i);
    script +=
        decoded_script_value(variable, script_value(plan.computer_wide[i])) + "if(Test-Path -LiteralPath $" + variable +
        R"ps(){throw 'Uninstall entry of a user account names a product that Windows Installer lists as installed for the whole computer: only its entry for the whole computer removes it'};)ps";
  }
  // The argument text is the rest of the command line, unchanged; a program
  // alone is started without any. Waited for with what it starts.
  script +=
      R"ps($start=@{FilePath=$program;WindowStyle='Hidden';Wait=$true;PassThru=$true};)ps"
      R"ps(if($arguments -ne ''){$start['ArgumentList']=$arguments};)ps"
      R"ps($process=Start-Process @start;)ps"
      R"ps($code=[int]$process.ExitCode;)ps"
      // .NET gives the status signed; the result line carries it as the
      // 32-bit unsigned number the task's own status is (3221225477, not
      // -1073741819).
      R"ps($status=[System.BitConverter]::ToUInt32([System.BitConverter]::GetBytes($code),0);)ps"
      R"ps($reboot=($code -eq 1641 -or $code -eq 3010);)ps"
      "Write-Output (" +
      ascii_json_text(
          R"ps((ConvertTo-Json -InputObject ([ordered]@{program=$name;exit_code=$status;reboot_required=$reboot}) -Compress))ps") +
      ");"
      R"ps(if($code -ne 0 -and -not $reboot){exit $code})ps";
  return script;
}

std::string agent_uninstall_task_xml(const UninstallPlan& plan, int delay_seconds, const TaskPrograms& programs) {
  // No working folder: the uninstaller removes the agent's folders.
  return one_shot_task_xml(
      UNINSTALL_TASK_NAME,
      "Kavrel Agent removal: runs the agent's uninstaller once, outside the agent's own task, "
      "then removes itself.",
      delay_seconds, {{plan.program == "msiexec.exe" ? std::string(SYSTEM_MSIEXEC) : plan.program, plan.arguments, ""}},
      programs);
}

namespace {

// The agent's own removal: its uninstaller ends the agent's task first, so
// it runs in a task of its own, after the report of this task has left.
TaskResult schedule_agent_removal(const UninstallPlan& plan, const UninstallSetup& setup) {
  std::error_code ec;
  if (plan.check_exists && !std::filesystem::is_regular_file(platform::to_path(plan.program), ec))
    return {1, "", "Uninstaller executable was not found"};
  try {
    const std::filesystem::path dir = prepare_updates_directory();
    launch_one_shot_task(dir / UNINSTALL_TASK_FILE, UNINSTALL_TASK_NAME,
                         agent_uninstall_task_xml(plan, setup.delay_seconds, setup.tasks), setup.tasks);
  } catch (const Failure& failure) {
    if (failure.kind != FailureKind::OSError) throw;
    return {1, "", failure.what()};
  }
  return {0, "Kavrel Agent uninstall scheduled in " + std::to_string(setup.delay_seconds) + " seconds", ""};
}

}  // namespace

TaskResult uninstall_windows_software(const std::string& software_name, const UninstallSetup& setup) {
  if (!platform::is_windows()) return {1, "", "Software uninstall is only supported on Windows"};
  if (!valid_software_name(software_name)) return {1, "", "Invalid software name"};
  const std::string name = script_value(software_name);
  // One limit for the query and the run together.
  const auto start = std::chrono::steady_clock::now();
  const TaskResult found =
      run_powershell_task(uninstall_entry_script(name), setup.timeout_seconds, TIMEOUT_MESSAGE, setup.powershell);
  if (found.exit_code != 0) return found;
  const std::optional<UninstallEntry> entry = parse_uninstall_entry(found.stdout_text);
  if (!entry) return {1, "", "The uninstall entry could not be read"};
  const std::string agent_folder =
      setup.agent_folder.empty() ? platform::from_path(platform::executable_path().parent_path()) : setup.agent_folder;
  const UninstallPlan plan = uninstall_plan(*entry, agent_folder);
  if (!plan.refusal.empty()) return {1, "", plan.refusal};
  if (plan.removes_agent) return schedule_agent_removal(plan, setup);
  const double left =
      setup.timeout_seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (left <= 0) return {124, "", TIMEOUT_MESSAGE};
  return run_powershell_task(uninstall_run_script(name, plan), left, TIMEOUT_MESSAGE, setup.powershell);
}

TaskResult uninstall_windows_software(const std::string& software_name, const std::string& program,
                                      int timeout_seconds) {
  UninstallSetup setup;
  setup.powershell = program;
  setup.timeout_seconds = timeout_seconds;
  return uninstall_windows_software(software_name, setup);
}

}  // namespace detail

TaskResult uninstall_windows_software(const std::string& software_name) {
  return detail::uninstall_windows_software(software_name, POWERSHELL_PROGRAM, UNINSTALL_TIMEOUT_SECONDS);
}

}  // namespace kavrel::agent
