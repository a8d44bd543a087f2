// The Windows agent in service mode under Wine, ordered by the test portal
// to uninstall a program, scan for and install updates and restart itself,
// with the PowerShell and schtasks doubles standing in for Windows.
#include <gtest/gtest.h>

#include <thread>

#include "agent/actions/detail.hpp"
#include "agent/powershell.hpp"
#include "doubles/double_control.hpp"
#include "platform/crypto.hpp"
#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

json read_json_file(const fs::path& path) { return json::parse(read_file(path)); }

}  // namespace

TEST(MaintenanceTasks, WindowsAgentCarriesOutThePortalsOrders) {
  KAVREL_REQUIRE_BUILD(Build::Windows);
  Portal portal{portal_certificates()};
  const fs::path home = fresh_dir("maintenance-tasks");
  const fs::path doubles = home / "doubles";
  fs::create_directories(doubles);
  const std::string name =
      "O'Brien \"Tools\" $(Stop-Computer) `x`; a & b\r\nZe\xC3\xB1"
      "a \xE2\x80\x99x\xE2\x80\x99";
  const std::string result_line = R"({"program":"O'Brien","exit_code":3010,"reboot_required":true})";
  // The entry the query finds: a machine entry with a quiet command.
  const std::string entry_line =
      R"({"key":"OBrien","user":false,"sid":"","quiet":"\"C:\\Apps\\O'Brien\\uninst.exe\" /S","expanded":"\"C:\\Apps\\O'Brien\\uninst.exe\" /S","plain":"","location":"C:\\Apps\\O'Brien"})";
  const std::string scan_line =
      R"({"pending":1,"updates":[{"title":"KB1","kb":"1,2","severity":"","downloaded":true}]})";
  const std::string summary_line =
      R"({"attempted":1,"result_code":4,"reboot_required":false,"hresult":-2145124329,"updates":[{"title":"KB1","result_code":4,"hresult":-2145124329}]})";
  // One answer per script, told apart by what each one holds; the telemetry
  // probes get the empty default answer.
  write_file(doubles / "powershell.replies.json",
             json::array({
                             {{"match", "CreateUpdateInstaller"}, {"stdout", summary_line + "\r\n"}, {"exit_code", 20}},
                             {{"match", "CreateUpdateSearcher"}, {"stdout", scan_line + "\r\n"}},
                             {{"match", "QuietUninstallString"}, {"stdout", entry_line + "\r\n"}},
                             {{"match", "FromBase64String"}, {"stdout", result_line + "\r\n"}, {"stderr", "note\r\n"}},
                             {{"match", "schtasks.exe"}, {"perform", true}},
                         })
                 .dump());
  const ordered_json tasks[] = {
      {{"id", "u-1"}, {"action", "uninstall_software"}, {"parameters", {{"software_name", "  " + name + " "}}}},
      {{"id", "s-2"}, {"action", "scan_updates"}},
      {{"id", "i-3"}, {"action", "install_updates"}, {"parameters", {{"ignored", true}}}},
      {{"id", "r-4"}, {"action", "restart_service"}},
  };
  for (const auto& task : tasks) portal.queue_task("ACME", "PC-001", task);

  const std::vector<std::string> argv = {(windows_build_dir() / "wine-run").string(),
                                         (windows_build_dir() / "bin" / "with_env.exe").string(),
                                         "PROGRAMDATA=" + wine_path(home),
                                         "KAVREL_DOUBLE_DIR=" + wine_path(doubles),
                                         "--",
                                         wine_path(agent_program(Build::Windows))};
  Child agent = spawn(argv, agent_env(Build::Windows, portal, home));
  const auto reports = portal.wait_for("/agent/tasks/report", 4, std::chrono::seconds(90));
  ASSERT_EQ(reports.size(), 4u) << read_file(agent_log(Build::Windows, home));
  const char* expected[] = {
      R"({"task_id":"u-1","status":"executed","exit_code":0,"stdout":)",
      R"({"task_id":"s-2","status":"executed","exit_code":0,"stdout":)",
      R"({"task_id":"i-3","status":"failed","exit_code":20,"stdout":)",
      R"({"task_id":"r-4","status":"executed","exit_code":0,"stdout":)",
  };
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(reports[i].json().dump().starts_with(expected[i])) << reports[i].json().dump();
  EXPECT_EQ(reports[0].json()["stdout"], result_line + "\n");
  EXPECT_EQ(reports[0].json()["stderr"], "note\n");
  EXPECT_EQ(reports[1].json()["stdout"], scan_line + "\n");
  EXPECT_EQ(reports[2].json()["stdout"], summary_line + "\n");
  EXPECT_EQ(reports[3].json()["stdout"], "Kavrel Agent restart scheduled in 5 seconds");
  EXPECT_EQ(reports[3].json()["stderr"], "");

  // The restart is handed to a task of its own: the agent defines that task
  // and runs it; the task waits, ends the agent's and runs it again.
  fs::path create_call = doubles / "schtasks.1" / "call.json", run_call = doubles / "schtasks.2" / "call.json";
  for (int i = 0; i < 300 && !(fs::exists(run_call) && fs::file_size(run_call) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  agent.kill();
  ASSERT_TRUE(fs::exists(run_call)) << "the restart task was not run";
  const json create = read_json_file(create_call), again = read_json_file(run_call);
  const fs::path task_file = home / "KavrelAgent" / "updates" / "restart-task.xml";
  EXPECT_EQ(json(std::vector<json>(create["argv"].begin() + 1, create["argv"].end())),
            json::array({"/Create", "/TN", "KavrelAgentRestart", "/XML", wine_path(task_file), "/F"}));
  EXPECT_EQ(json(std::vector<json>(again["argv"].begin() + 1, again["argv"].end())),
            json::array({"/Run", "/TN", "KavrelAgentRestart"}));
  const std::string defined = read_file(doubles / "schtasks.1" / "task.xml");
  std::string task_xml;
  for (size_t i = 2; i + 1 < defined.size(); i += 2) task_xml += defined[i];
  EXPECT_EQ(task_xml, kavrel::agent::detail::restart_task_xml(kavrel::agent::detail::RestartSetup{}));

  // What PowerShell was given: the uninstall scripts carry the trimmed name
  // as Base64 only, the run script the entry's program and argument text.
  // The restart's wait is its task's own: nothing of it runs in the agent's.
  bool saw_query = false, saw_uninstall = false;
  for (int run = 1; fs::exists(doubles / ("powershell." + std::to_string(run))); ++run) {
    const json call = read_json_file(doubles / ("powershell." + std::to_string(run)) / "call.json");
    const std::string script = call["script"].is_string() ? call["script"].get<std::string>() : "";
    namespace kd = kavrel::agent::detail;
    if (script.find("QuietUninstallString") != std::string::npos) {
      saw_query = true;
      EXPECT_EQ(script, kavrel::agent::task_error_trap() + kd::uninstall_entry_script(kd::script_value(name)));
    } else if (script.find("Start-Process @start") != std::string::npos) {
      saw_uninstall = true;
      kd::UninstallPlan plan;
      plan.program = "C:\\Apps\\O'Brien\\uninst.exe";
      plan.arguments = "/S";
      plan.check_exists = true;
      EXPECT_EQ(script, kavrel::agent::task_error_trap() + kd::uninstall_run_script(kd::script_value(name), plan));
    }
    EXPECT_EQ(script.find("Start-Sleep"), std::string::npos) << script;
  }
  EXPECT_TRUE(saw_query);
  EXPECT_TRUE(saw_uninstall);
}
