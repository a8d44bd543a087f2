// The NAS backup end to end: the Windows agent under Wine takes "create_backup"
// tasks from the test portal, hands each to its backup child and reports the
// outcome. The shares are folders of the test, mapped by the Wine prefix.
// Wine sets SystemDrive itself ("C:") for every program it starts, so the
// profile is prepared on the prefix's own drive C:.
#include <gtest/gtest.h>

#include <set>

#include "support/agent_fixture.hpp"
#include "support/zip_readers.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using nlohmann::ordered_json;

namespace {

// `link` made to lead to `target`, replacing a link of that name.
void map_into_prefix(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_directory_symlink(target, link);
}

constexpr const char* PROFILE = "kavrel-e2e-user";

ordered_json backup_task(const std::string& id, const std::string& organization, const std::string& root) {
  return {{"id", id},
          {"action", "create_backup"},
          {"parameters",
           {{"backup_policy", {{"organization_code", organization}, {"device_number", "PC-001"}, {"root", root}}},
            {"profile_name", PROFILE},
            {"scope", "user_documents"}}}};
}

}  // namespace

TEST(BackupEndToEnd, TheWindowsAgentBacksUpDocumentsOntoTheShare) {
  KAVREL_REQUIRE_BUILD(Build::Windows);
  const fs::path home = fresh_dir("backup-e2e");
  const fs::path prefix = windows_build_dir() / "wineprefix";
  if (!fs::exists(prefix / "dosdevices")) {
    ASSERT_EQ(run({(windows_build_dir() / "wine-run").string(), "cmd", "/c", "exit", "0"}, {}), 0);
  }

  // C:\Users\{profile}\Documents, real folders (a link would be refused).
  const fs::path profile = prefix / "drive_c" / "users" / PROFILE;
  fs::remove_all(profile);
  const fs::path documents = profile / "Documents";
  fs::create_directories(documents / "Reports");
  write_file(documents / "Reports" / "q1.xlsx", std::string(70000, 'q'));
  write_file(documents / "notas \xC3\xB1.txt", "notas");

  // \\nas01\backups, a share with a file where the first level belongs, and
  // one whose organisation level is a directory link.
  const fs::path unc = prefix / "dosdevices" / "unc" / "nas01";
  for (const char* share : {"backups", "blocked", "linked"}) {
    fs::create_directories(home / share);
    map_into_prefix(home / share, unc / share);
  }
  write_file(home / "blocked" / "KavrelManaged", "a file");
  fs::create_directories(home / "linked" / "KavrelManaged");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", home / "linked" / "KavrelManaged" / "ACME");
  std::error_code ec;
  fs::remove(unc / "missing", ec);

  Portal portal{portal_certificates()};
  const std::vector<std::pair<ordered_json, std::string>> tasks = {
      {backup_task("ok", "ACME", "\\\\nas01\\backups"), ""},
      {backup_task("other", "acme", "\\\\nas01\\backups"), "Backup identity does not match this endpoint"},
      {backup_task("no-share", "ACME", "\\\\nas01\\missing"),
       "NAS unavailable or access denied to the Windows Kavrel task identity"},
      {backup_task("no-host", "ACME", "\\\\ghost01\\backups"),
       "NAS unavailable or access denied to the Windows Kavrel task identity"},
      {backup_task("blocked", "ACME", "\\\\nas01\\blocked"), "KavrelManaged"},
      {backup_task("linked", "ACME", "\\\\nas01\\linked"), "Reparse points and symbolic links are not allowed"},
  };
  for (const auto& [task, expected] : tasks) portal.queue_task("ACME", "PC-001", task);

  // Service mode, as the scheduled task runs it: the command thread polls at
  // once and runs the tasks one after another.
  const std::vector<std::string> argv = {
      (windows_build_dir() / "wine-run").string(), (windows_build_dir() / "bin" / "with_env.exe").string(),
      "PROGRAMDATA=" + wine_path(home), "--", wine_path(agent_program(Build::Windows))};
  Child agent = spawn(argv, agent_env(Build::Windows, portal, home));
  const auto reports = portal.wait_for("/agent/tasks/report", tasks.size(), std::chrono::seconds(300));
  agent.kill();
  fs::remove_all(profile);
  ASSERT_EQ(reports.size(), tasks.size()) << read_file(agent_log(Build::Windows, home));

  std::map<std::string, ordered_json> by_id;
  for (const auto& r : reports) by_id[r.json()["task_id"].get<std::string>()] = r.json();
  for (const auto& [task, expected] : tasks) {
    const std::string id = task["id"];
    const ordered_json& report = by_id[id];
    if (id == "ok") continue;
    EXPECT_EQ(report["status"], "failed") << id;
    EXPECT_EQ(report["exit_code"], 1) << id;
    EXPECT_EQ(report["stdout"], "") << id;
    const std::string stderr_text = report["stderr"];
    if (id == "blocked") {
      // The operating system's own failure to make the folder.
      EXPECT_TRUE(stderr_text.starts_with("[WinError ")) << stderr_text;
      EXPECT_NE(stderr_text.find("\\\\nas01\\blocked\\KavrelManaged"), std::string::npos) << stderr_text;
    } else {
      EXPECT_EQ(stderr_text, expected) << id;
    }
  }
  EXPECT_EQ(read_file(home / "blocked" / "KavrelManaged"), "a file");
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));

  const ordered_json& ok = by_id["ok"];
  EXPECT_EQ(ok["status"], "executed");
  EXPECT_EQ(ok["exit_code"], 0);
  EXPECT_EQ(ok["stderr"], "");
  // The record as the child wrote it: one ASCII line with spaced separators.
  const std::string text = ok["stdout"];
  EXPECT_TRUE(text.starts_with(
      R"({"archive": "\\\\nas01\\backups\\KavrelManaged\\ACME\\PC-001\\kavrel-e2e-user\\Documents\\kavrel-)"))
      << text;
  EXPECT_TRUE(
      text.ends_with(R"(, "profile": "kavrel-e2e-user", "scope": "user_documents", "destination_type": "NAS"})"))
      << text;
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << text;
  const ordered_json record = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"archive", "files", "bytes", "sha256", "integrity", "retention", "profile",
                                            "scope", "destination_type"}));
  EXPECT_EQ(record["files"], 2);
  EXPECT_EQ(record["bytes"], 70005);

  // The archive on the share, read back by the outside readers.
  const std::string archive = record["archive"];
  const fs::path on_share = home / "backups" / "KavrelManaged" / "ACME" / "PC-001" / PROFILE / "Documents" /
                            archive.substr(archive.rfind('\\') + 1);
  ASSERT_TRUE(fs::is_regular_file(on_share)) << on_share;
  EXPECT_EQ(record["sha256"], kavrel::platform::sha256_hex(read_file(on_share)));
  expect_readers_accept(on_share);
  const auto view = python_view(on_share);
  std::set<std::string> names;
  for (const auto& m : view["members"]) names.insert(m["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Reports/q1.xlsx", "notas \xC3\xB1.txt"}));

  // Every job folder is gone; the root stays.
  const fs::path job_root = home / "KavrelAgent" / "backup-jobs";
  ASSERT_TRUE(fs::is_directory(job_root));
  EXPECT_TRUE(fs::is_empty(job_root));
}
