// The development loop's PowerShell replies (scripts/dev-windows): the double
// answers each call with the first reply whose "match" text occurs in its
// command line, so every script an action sends must meet the reply meant
// for it, and that reply must be what the action can read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "agent/actions/detail.hpp"
#include "agent/actions/self_update_detail.hpp"
#include "agent/powershell.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
namespace kd = kavrel::agent::detail;
using nlohmann::json;

namespace {

const json& replies() {
  static const json all = json::parse(
      kavrel::test::read_file(fs::path(KAVREL_SOURCE_DIR) / "scripts" / "dev-windows" / "powershell.replies.json"));
  return all;
}

// The reply the double gives to PowerShell started with `script` under
// `policy`, or null.
json reply_for(const std::string& script, const std::string& policy = "Bypass") {
  const std::string line = kavrel::platform::join_command_line(kavrel::agent::powershell_arguments(script, policy));
  for (const auto& reply : replies())
    if (line.find(reply.value("match", std::string())) != std::string::npos) return reply;
  return nullptr;
}

}  // namespace

TEST(DevReplies, EveryActionMeetsItsOwnReply) {
  const std::string name = kd::script_value("7-Zip 23.01 (x64)");
  // The entry look-up gets an entry the agent reads and may run.
  const json entry_reply = reply_for(kd::uninstall_entry_script(name));
  ASSERT_TRUE(entry_reply.is_object());
  const auto entry = kd::parse_uninstall_entry(entry_reply.value("stdout", ""));
  ASSERT_TRUE(entry.has_value()) << entry_reply.dump();
  const kd::UninstallPlan plan = kd::uninstall_plan(*entry, "C:\\Program Files\\Kavrel Agent");
  EXPECT_EQ(plan.refusal, "") << entry_reply.dump();
  EXPECT_FALSE(plan.removes_agent);
  // The run gets the uninstaller's result line.
  const json run_reply = reply_for(kd::uninstall_run_script(name, plan));
  ASSERT_TRUE(run_reply.is_object());
  EXPECT_EQ(run_reply.value("exit_code", 0), 0);
  const json result = json::parse(run_reply.value("stdout", ""));
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["program"], "7-Zip 23.01 (x64)");

  // The update scan and the install meet their own answers.
  const json scan = reply_for(kd::windows_update_scan_script());
  const json install = reply_for(kd::windows_update_install_script());
  ASSERT_TRUE(scan.is_object() && install.is_object());
  EXPECT_TRUE(json::parse(scan.value("stdout", "")).contains("pending")) << scan.dump();
  EXPECT_TRUE(json::parse(install.value("stdout", "")).contains("attempted")) << install.dump();

  // The update's signature check: refused, as no signer of this loop
  // signs the build's installer.
  const json check = reply_for(
      kd::signature_check_script(kd::script_value("C:\\u\\x.partial"), kd::script_value("Kavrel")), "AllSigned");
  ASSERT_TRUE(check.is_object());
  EXPECT_EQ(check.value("exit_code", 0), 21);
}
