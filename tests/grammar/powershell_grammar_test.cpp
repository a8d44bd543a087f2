// Every script the agent can send, parsed by a real PowerShell grammar
// (tree-sitter-powershell under Node.js, see check_powershell.mjs): no
// PowerShell runs on the build machines, so a syntax error would pass every
// test against the doubles and fail on every real computer.
//
// To check a new script, add it to agent_scripts() below.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/actions/detail.hpp"
#include "agent/actions/self_update_detail.hpp"
#include "agent/inventory_detail.hpp"
#include "agent/powershell.hpp"
#include "agent/powershell_detail.hpp"
#include "agent/probes_detail.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/hostile_values.hpp"

namespace fs = std::filesystem;
namespace ka = kavrel::agent;
using kavrel::test::fresh_dir;
using kavrel::test::hostile_values;
using kavrel::test::write_file;

namespace {

struct Script {
  std::string name;  // fit for a file name
  std::string text;
};

// Every script the agent sends to PowerShell, with ordinary and hostile task
// parameters where a script carries any.
std::vector<Script> agent_scripts() {
  std::vector<Script> scripts = {
      {"identity", ka::detail::identity_script()},
      {"windows-update-scan", ka::detail::windows_update_scan_script()},
      {"windows-update-install", ka::detail::windows_update_install_script()},
      // Every task script starts with the error trap.
      {"task-error-trap", ka::task_error_trap() + ka::detail::windows_update_scan_script()},
      // The one-shot tasks' pauses, as their actions pass them.
      {"task-pause", ka::powershell_arguments("Start-Sleep -Seconds 8").back()},
      {"restart-pause", ka::powershell_arguments("Start-Sleep -Seconds 2").back()},
  };
  for (const auto& section : ka::detail::INVENTORY_SECTIONS)
    scripts.push_back({std::string("inventory-") + section.key, ka::detail::json_query_script(section.query)});

  std::vector<std::pair<std::string, std::string>> names = {{"ordinary", "7-Zip 23.01 (x64)"},
                                                            {"longest", std::string(255, 'n')}};
  names.insert(names.end(), hostile_values().begin(), hostile_values().end());
  // The run script with every kind of plan, its values from hostile texts.
  for (const auto& [label, name] : names) {
    const std::string value = ka::detail::script_value(name);
    scripts.push_back({"uninstall-entry-" + label, ka::detail::uninstall_entry_script(value)});
    ka::detail::UninstallPlan plan;
    plan.program = name;
    plan.arguments = name;
    plan.check_exists = true;
    scripts.push_back({"uninstall-run-exe-" + label, ka::detail::uninstall_run_script(value, plan)});
    plan.check_exists = false;
    plan.installed_for = name;
    plan.computer_wide = {name, name};
    scripts.push_back({"uninstall-run-product-" + label, ka::detail::uninstall_run_script(value, plan)});
    plan.program = "msiexec.exe";
    scripts.push_back({"uninstall-run-msiexec-" + label, ka::detail::uninstall_run_script(value, plan)});
  }

  // The update's script: the signer text and the path (which holds the
  // target version) arrive in Base64.
  std::vector<std::pair<std::string, std::string>> versions = {{"ordinary", "1.5.0"}, {"empty", ""}};
  versions.insert(versions.end(), hostile_values().begin(), hostile_values().end());
  for (const auto& [label, version] : versions) {
    const std::string dir = "C:\\Program Data\\Kavrel'Agent\\updates\\";
    const std::string installer = dir + ka::detail::installer_file_name(version);
    scripts.push_back({"signature-check-" + label,
                       ka::detail::signature_check_script(ka::detail::script_value(installer + ".partial"),
                                                          ka::detail::script_value(version))});
  }
  // A build that pins its update signers adds the fingerprint test.
  scripts.push_back(
      {"signature-check-pinned",
       ka::detail::signature_check_script(ka::detail::script_value("C:\\u\\download-1.partial"),
                                          ka::detail::script_value(""), {std::string(64, 'a'), std::string(64, '0')})});
  return scripts;
}

struct Check {
  std::uint32_t exit_code;
  std::string output;
};

// Writes the scripts into `dir`, one file each, and runs the checker on them.
Check check(const fs::path& dir, const std::vector<Script>& scripts) {
  const fs::path grammar_dir = fs::path(KAVREL_SOURCE_DIR) / "tests" / "grammar";
  std::vector<std::string> argv = {KAVREL_NODE_PROGRAM, (grammar_dir / "check_powershell.mjs").string()};
  for (const auto& script : scripts) {
    const fs::path file = dir / (script.name + ".ps1");
    write_file(file, script.text);
    argv.push_back(file.string());
  }
  const auto run = kavrel::platform::run_captured(argv, std::chrono::seconds(120));
  return {run.exit_code, run.stdout_text + run.stderr_text};
}

class PowerShellGrammar : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path modules = fs::path(KAVREL_SOURCE_DIR) / "tests" / "grammar" / "node_modules";
    ASSERT_TRUE(fs::exists(modules / "tree-sitter-powershell" / "tree-sitter-powershell.wasm"))
        << "the PowerShell grammar is not installed: run scripts/setup.sh";
    ASSERT_TRUE(fs::exists(modules / "web-tree-sitter")) << "web-tree-sitter is not installed: run scripts/setup.sh";
  }
};

}  // namespace

TEST_F(PowerShellGrammar, EveryAgentScriptParses) {
  const auto scripts = agent_scripts();
  for (const auto& script : scripts) {
    // A script is one line: PowerShell gets it as one argument.
    EXPECT_EQ(script.text.find_first_of("\r\n"), std::string::npos) << script.name;
  }
  const Check result = check(fresh_dir("grammar-agent"), scripts);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(result.output, "");
}

// Windows PowerShell 5.1 is what the agent gets: PowerShell 7's operators are
// refused wherever they stand outside strings and comments, and only there.
TEST_F(PowerShellGrammar, OnlyWindowsPowerShell51Syntax) {
  struct Row {
    std::string name, text;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"chain-and", "Get-Item a && Get-Item b", true},
      {"chain-or", "Get-Item a || exit 1", true},
      {"null-coalescing", "$a = $b ?? 'x'", true},
      {"null-coalescing-assign", "$a ?\?= 'x'", true},
      {"null-conditional-member", "$n = ${a}?.Name", true},
      {"null-conditional-index", "$n = ${a}?[0]", true},
      {"ternary", "$a = $b ? 'yes' : 'no'", true},
      {"where-alias", "Get-Process | ? { $_.Id -gt 4 } | % { $_.Name }", false},
      {"in-single-quotes", "Write-Output 'a && b || c ?? d ?. e ? f : g'", false},
      {"in-double-quotes", "Write-Output \"a && b ?? $($x)\"", false},
      {"in-comment", "$a = 1 # then && and ??", false},
      {"logical-operators", "if ($a -and -not $b -or $c) { exit 0 }", false},
      {"switch-colon", "$h = @{a=1}; $h['a']; [int]::MaxValue", false},
  };
  for (const Row& row : rows) {
    const Check result = check(fresh_dir("grammar-ps51-" + row.name), {{row.name, row.text}});
    EXPECT_EQ(result.output.find("not Windows PowerShell 5.1") != std::string::npos, row.refused)
        << row.name << ": " << result.output;
  }
}

// The check that an administrator runs on a real Windows computer.
TEST_F(PowerShellGrammar, TheWindowsCheckParses) {
  const fs::path script = fs::path(KAVREL_SOURCE_DIR) / "scripts" / "windows-check.ps1";
  ASSERT_TRUE(fs::exists(script));
  const auto run = kavrel::platform::run_captured(
      {KAVREL_NODE_PROGRAM, (fs::path(KAVREL_SOURCE_DIR) / "tests" / "grammar" / "check_powershell.mjs").string(),
       script.string()},
      std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0u) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stdout_text + run.stderr_text, "");
}

// The checker must be able to fail: broken scripts are reported with their
// file, line and column.
TEST_F(PowerShellGrammar, BrokenScriptsAreReportedWithTheirPosition) {
  const std::vector<Script> broken = {
      {"unclosed-brace", "$a=1;if($a -eq 1){Write-Output 'one'"},
      {"unclosed-single-quote", "$a=1;Write-Output 'one"},
      {"unclosed-double-quote", "$a=1;Write-Output \"one"},
      {"unclosed-parenthesis", "$a=1;Write-Output ($a+1"},
      // A value spliced into a single-quoted string instead of encoded.
      {"spliced-value", "$name='O'Brien';Write-Output $name;if($name){"},
  };
  const fs::path dir = fresh_dir("grammar-broken");
  for (const auto& script : broken) {
    const Check result = check(dir, {script});
    EXPECT_EQ(result.exit_code, 1u) << script.name << ": " << result.output;
    const std::string prefix = (dir / (script.name + ".ps1")).string() + ":1:";
    EXPECT_TRUE(result.output.starts_with(prefix)) << script.name << ": " << result.output;
    EXPECT_TRUE(result.output.find(": ERROR") != std::string::npos ||
                result.output.find(": MISSING") != std::string::npos)
        << result.output;
  }
  // One broken script among good ones fails the run and is the one named.
  const Check mixed =
      check(fresh_dir("grammar-mixed"), {{"good", "Write-Output 1"}, broken[0], {"good-too", "exit 2"}});
  EXPECT_EQ(mixed.exit_code, 1u);
  EXPECT_NE(mixed.output.find("unclosed-brace.ps1:1:"), std::string::npos) << mixed.output;
  EXPECT_EQ(mixed.output.find("good"), std::string::npos) << mixed.output;
}
