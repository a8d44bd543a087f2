// The Windows agent's one-shot report under Wine, with the PowerShell and
// RustDesk doubles answering its probes: what they print must reach the
// portal in the right keys, in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "doubles/double_control.hpp"
#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using kavrel::test::hex;

const ordered_json kWindowsInfo = ordered_json::parse(
    R"j({"Edition":"Microsoft Windows 11 Pro","Version":"10.0.22631","Build":"22631","Architecture":"64-bit",)j"
    R"j("InstallDate":"2024-03-01T09:15:02.0000000+01:00","LastBoot":"2025-01-07T08:00:00.5000000+01:00",)j"
    R"j("Domain":"WORKGROUP","Workgroup":"WORKGROUP"})j");
const ordered_json kSoftware = ordered_json::parse(
    R"j([{"name":"7-Zip 23.01 (x64)","version":"23.01","publisher":"Igor Pavlov","installed_at":"20240301"},)j"
    R"j({"name":"Mozilla Firefox (x64 es-ES)","version":"121.0","publisher":null,"installed_at":null}])j");
const ordered_json kUser = ordered_json::parse(R"j({"username":"mar\u00eda","account_type":"local","active":true})j");
const ordered_json kLicenses = ordered_json::parse(
    R"j([{"product":"Windows(R), Professional edition","license_type":"Windows(R) Operating System, RETAIL channel",)j"
    R"j("status":"licensed","expires_at":null}])j");

json answer(const std::string& match, const std::string& stdout_text) {
  return {{"match", match}, {"stdout", stdout_text + "\r\n"}};
}

}  // namespace

TEST(AgentProbes, OnceReportCarriesWhatTheProbesFound) {
  KAVREL_REQUIRE_BUILD(Build::Windows);
  Portal portal{portal_certificates()};
  const fs::path home = fresh_dir("probes-once");
  const fs::path doubles = home / "doubles";
  fs::create_directories(doubles);
  // One answer per query, told apart by what each script reads.
  const json answers = json::array({
      // The identity line comes as one JSON text, ASCII only.
      answer("Win32_BIOS", json("  SN-E2E-77 | Kavrel Labs |Model 7 | Rev B").dump()),
      answer("Win32_OperatingSystem", kWindowsInfo.dump()),
      answer("Uninstall", kSoftware.dump()),
      // PowerShell writes in the ANSI code page: "maría" in code page 1252.
      {{"match", "Get-LocalUser"},
       {"stdout_hex", hex(R"j({"username":"mar)j"
                          "\xED"
                          R"j(a","account_type":"local","active":true})j"
                          "\r\n")}},
      answer("SoftwareLicensingProduct", kLicenses.dump()),
  });
  write_file(doubles / "powershell.replies.json", answers.dump());
  write_file(doubles / "rustdesk.reply.json", json{{"stdout", "123 456 789\r\n"}}.dump());
  // RustDesk only under the 32-bit program folder.
  const fs::path program_files = home / "pf", program_files_x86 = home / "pf86";
  fs::create_directories(program_files);
  fs::create_directories(program_files_x86 / "RustDesk");
  fs::copy_file(windows_build_dir() / "bin" / "rustdesk.exe", program_files_x86 / "RustDesk" / "rustdesk.exe");

  // Wine sets the program folders for each program it starts; with_env
  // passes ours on to the agent.
  const std::vector<std::string> argv = {(windows_build_dir() / "wine-run").string(),
                                         (windows_build_dir() / "bin" / "with_env.exe").string(),
                                         "PROGRAMDATA=" + wine_path(home),
                                         "ProgramFiles=" + wine_path(program_files),
                                         "ProgramFiles(x86)=" + wine_path(program_files_x86),
                                         "KAVREL_DOUBLE_DIR=" + wine_path(doubles),
                                         "--",
                                         wine_path(agent_program(Build::Windows)),
                                         "--once"};
  EnvChanges env = agent_env(Build::Windows, portal, home);
  ASSERT_EQ(run(argv, env, std::chrono::seconds(120)), 0) << read_file(agent_log(Build::Windows, home));

  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ordered_json payload = requests[0].json();
  EXPECT_EQ(payload["serial_number"], "SN-E2E-77");
  EXPECT_EQ(payload["brand"], "Kavrel Labs");
  EXPECT_EQ(payload["model"], "Model 7 | Rev B");
  EXPECT_EQ(payload["rustdesk_id"], "123456789");
  EXPECT_EQ(payload["windows_info"].dump(), kWindowsInfo.dump());
  EXPECT_EQ(payload["installed_software"].dump(), kSoftware.dump());
  EXPECT_EQ(payload["local_users"].dump(), ordered_json::array({kUser}).dump());
  EXPECT_EQ(payload["licenses"].dump(), kLicenses.dump());
  // The probes' keys sit where the report puts them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  const std::vector<std::string> probe_keys = {"serial_number", "brand",        "model",
                                               "rustdesk_id",   "windows_info", "installed_software",
                                               "local_users",   "licenses"};
  std::vector<std::string> seen;
  for (const auto& key : keys)
    if (std::find(probe_keys.begin(), probe_keys.end(), key) != probe_keys.end()) seen.push_back(key);
  EXPECT_EQ(seen, probe_keys);
  EXPECT_EQ(read_file(agent_log(Build::Windows, home)), "") << "no probe failed";

  // One identity query and four inventory queries; one RustDesk run.
  int powershell_runs = 0;
  while (fs::exists(doubles / ("powershell." + std::to_string(powershell_runs + 1)))) ++powershell_runs;
  EXPECT_EQ(powershell_runs, 5);
  EXPECT_TRUE(fs::exists(doubles / "rustdesk.1" / "call.json"));
  EXPECT_FALSE(fs::exists(doubles / "rustdesk.2"));
  const json call = json::parse(read_file(doubles / "rustdesk.1" / "call.json"));
  EXPECT_EQ(call["argv"][1], "--get-id");
}
