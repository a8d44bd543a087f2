#include "installer/installed_state.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "installer/setup.hpp"
#include "platform/env.hpp"
#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "platform/system_env.hpp"
#include "platform/text.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_certificate.hpp"
#include "tray/actions.hpp"

namespace fs = std::filesystem;
namespace kp = kavrel::platform;
using kp::VariableScope;

namespace kavrel::test::installed {

std::string setting(const char* name) {
  const auto value = kp::get_env(name);
  if (!value || value->empty()) {
    ADD_FAILURE() << name << " is not set (run through the test's script)";
    return {};
  }
  return *value;
}

fs::path program_folder() {
  return kp::to_path(kp::get_env("ProgramW6432").value_or("C:\\Program Files")) / "Kavrel Agent";
}
fs::path data_folder() { return kp::to_path(kp::get_env("PROGRAMDATA").value_or("C:\\ProgramData")) / "KavrelAgent"; }
fs::path public_folder() { return kavrel::tray::public_identity_folder(kp::get_env("PROGRAMDATA")); }

fs::path scratch(const std::string& name) {
  const fs::path dir = kp::to_path(setting("KAVREL_TEST_SCRATCH")) / kp::to_path(name);
  fs::create_directories(dir);
  return dir;
}

fs::path pem_file() {
  const fs::path pem = scratch("input") / "portal-ca.pem";
  write_file(pem, TEST_CA_CERTIFICATE);
  return pem;
}

kp::CapturedRun run_setup(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return kp::run_captured(argv, std::chrono::minutes(3));
}

std::string utf16_file_as_utf8(const fs::path& path) {
  const std::string bytes = read_file(path);
  return kavrel::text::utf8_from_utf16le(bytes);
}

bool registry_value_exists(const std::string& key, const std::string& value) {
  return kp::run_captured({"reg.exe", "query", key, "/v", value}, std::chrono::seconds(60)).exit_code == 0;
}

bool some_file_holds(const fs::path& dir, const std::string& needle) {
  std::string wide;
  for (char c : needle) wide += std::string{c, '\0'};
  auto holds = [&](const fs::path& file) {
    const std::string bytes = read_file(file);
    return bytes.find(needle) != std::string::npos || bytes.find(wide) != std::string::npos;
  };
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  if (fs::is_regular_file(dir, ec)) return holds(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file() && holds(entry.path())) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> enrolment(const fs::path& ca_bundle) {
  return {{"API_URL", "https://portal.example/kavrel-api/api/v1/telemetry"},
          {"DEVICE_TOKEN", TOKEN},
          {"ORGANIZATION_CODE", " acme "},
          {"DEVICE_NUMBER", "pc-0017"},
          {"DEVICE_LABEL", LABEL},
          {"CA_BUNDLE", kp::from_path(ca_bundle)},
          {"HEARTBEAT_INTERVAL", "45"}};
}

std::vector<std::string> as_switches(const std::vector<std::pair<std::string, std::string>>& enrolment) {
  std::vector<std::string> args;
  for (const auto& [name, value] : enrolment) args.push_back("/" + name + "=" + value);
  return args;
}

std::vector<std::string> as_properties(const std::vector<std::pair<std::string, std::string>>& enrolment) {
  std::vector<std::string> args;
  for (const auto& [name, value] : enrolment) args.push_back(name + "=" + value);
  return args;
}

void expect_enrolled_install(const DoubleDir& doubles, const fs::path& ca_bundle, const std::string& version) {
  // The files, and the version records of both programs.
  const fs::path folder = program_folder();
  for (const char* file : {"kavrel_agent.exe", "kavrel_tray.exe", "kavrel-ca-bundle.pem", "assets/kavrel-mark.ico",
                           "portal-ca-bundle.pem"})
    EXPECT_TRUE(fs::is_regular_file(folder / kp::to_path(file))) << file;
  EXPECT_EQ(read_file(folder / "portal-ca-bundle.pem"), read_file(ca_bundle));
  const auto agent_version = kp::file_version(folder / "kavrel_agent.exe");
  ASSERT_TRUE(agent_version);
  EXPECT_EQ(agent_version->product_version, version);
  EXPECT_EQ(agent_version->file_version, version);
  EXPECT_EQ(agent_version->product_name, "Kavrel IT Management Platform");
  EXPECT_EQ(agent_version->description, "Kavrel Agent");
  const auto tray_version = kp::file_version(folder / "kavrel_tray.exe");
  ASSERT_TRUE(tray_version);
  EXPECT_EQ(tray_version->file_version, kavrel::tray::APP_VERSION);
  EXPECT_EQ(tray_version->product_version, version);
  EXPECT_EQ(tray_version->product_name, "Kavrel IT Management Platform");

  // The agent's variables, normalised as the agent reads them; the token
  // only for the SYSTEM account, under rules that keep users out.
  const std::vector<std::pair<std::string, std::string>> machine = {
      {"KAVREL_API_URL", "https://portal.example/kavrel-api/api/v1/telemetry"},
      {"KAVREL_ORGANIZATION_CODE", "ACME"},
      {"KAVREL_DEVICE_NUMBER", "PC-0017"},
      {"KAVREL_DEVICE_LABEL", LABEL},
      {"KAVREL_CA_BUNDLE", kp::from_path(folder / "portal-ca-bundle.pem")},
      {"KAVREL_HEARTBEAT_INTERVAL", "45"},
  };
  for (const auto& [name, value] : machine) EXPECT_EQ(kp::system_variable(VariableScope::machine, name), value) << name;
  EXPECT_FALSE(kp::system_variable(VariableScope::machine, "KAVREL_DEVICE_TOKEN"));
  EXPECT_EQ(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"), TOKEN);
  EXPECT_EQ(kp::system_account_variable_rules(), "D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)");

  // The identity files, read back by the tray's own reader.
  EXPECT_EQ(kavrel::tray::device_identity(public_folder()),
            (kavrel::tray::EnrolmentIdentity{"ACME", "PC-0017", LABEL}));
  EXPECT_EQ(kavrel::tray::identity_text(public_folder()),
            "Organizaci\xC3\xB3n: ACME\r\nDispositivo: PC-0017\r\nNombre: " + LABEL);

  // The token is in no file of the agent's folders.
  EXPECT_FALSE(some_file_holds(data_folder(), TOKEN));
  EXPECT_FALSE(some_file_holds(folder, TOKEN));

  // The task: ended (there is none yet), created from its definition, run.
  const auto calls = doubles.argument_lists("schtasks");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/End", "/TN", "KavrelAgent"}));
  ASSERT_EQ(calls[1].size(), 6u);
  EXPECT_EQ(calls[1][0], "/Create");
  EXPECT_EQ(calls[1][2], "KavrelAgent");
  EXPECT_EQ(calls[1][3], "/XML");
  EXPECT_EQ(calls[1][5], "/F");
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/Run", "/TN", "KavrelAgent"}));
  const fs::path task_xml = doubles.dir / "schtasks.2" / "task.xml";
  EXPECT_EQ(read_file(task_xml).substr(0, 2), "\xFF\xFE");
  const std::string xml = utf16_file_as_utf8(task_xml);
  for (const std::string& part :
       {std::string("<UserId>S-1-5-18</UserId>"), std::string("<BootTrigger>"),
        std::string("<TimeTrigger>\r\n      <Repetition>\r\n        <Interval>PT5M</Interval>"),
        std::string("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"),
        std::string("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"), std::string("<RestartOnFailure>"),
        "<Command>" + kp::from_path(folder / "kavrel_agent.exe") + "</Command>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;

  // The tray at every sign-in.
  EXPECT_TRUE(registry_value_exists(RUN_KEY, "KavrelTray"));
}

void expect_nothing_left() {
  EXPECT_FALSE(fs::exists(program_folder()));
  for (const auto& name : kavrel::setup::all_variable_names()) {
    EXPECT_FALSE(kp::system_variable(VariableScope::machine, name)) << name;
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, name)) << name;
  }
  EXPECT_FALSE(registry_value_exists(RUN_KEY, "KavrelTray"));
  EXPECT_FALSE(registry_value_exists(EXE_UNINSTALL_KEY, "DisplayName"));
  EXPECT_FALSE(fs::exists(public_folder()));
  EXPECT_FALSE(fs::exists(data_folder() / "updates"));
  EXPECT_FALSE(fs::exists(data_folder() / "backup-jobs"));
  // The data folder holds the logs and the agent's task journal (both the
  // agent's own records, which an uninstall keeps), or is gone with the rest.
  std::error_code ec;
  if (fs::exists(data_folder(), ec)) {
    for (const auto& entry : fs::directory_iterator(data_folder(), ec)) {
      EXPECT_TRUE(entry.path().filename() == "logs" || entry.path().filename() == "tasks") << entry.path();
    }
  }
}

namespace {

// The Unix path of a path of the test's prefix (C:\...) or of the Unix
// file system (Z:\...), for the Unix tools that make and remove links.
fs::path unix_path(const fs::path& windows) {
  std::string text = kp::from_path(windows);
  for (char& c : text)
    if (c == '\\') c = '/';
  const char drive = text.size() >= 2 && text[1] == ':' ? static_cast<char>(std::toupper(text[0])) : '\0';
  if (drive == 'Z') return text.substr(2);
  if (drive == 'C') return setting("KAVREL_TEST_DRIVE_C_UNIX") + text.substr(2);
  ADD_FAILURE() << "no Unix path for " << text;
  return {};
}

}  // namespace

void expect_planted_links_untouched(const DoubleDir& doubles,
                                    const std::function<std::uint32_t(const fs::path& log)>& first_install,
                                    std::uint32_t failure) {
  // Where the run is not refused at the link, its last step fails: either
  // way the first install's clean-up runs.
  write_file(doubles.dir / "schtasks.replies.json",
             R"([{"match": "/Create", "exit_code": 1, "stderr": "ERROR: Access is denied."}])");
  const std::vector<std::pair<std::string, fs::path>> places = {
      {"data", data_folder()}, {"public", data_folder() / "public"}, {"updates", data_folder() / "updates"}};
  for (const auto& [name, place] : places) {
    SCOPED_TRACE(name);
    // The user's folder: with folders of the data folder's names in it too.
    const fs::path target = scratch("planted-" + name);
    for (const char* folder : {"sub", "public", "updates"}) {
      fs::create_directories(target / folder);
      write_file(target / folder / "kept.txt", "kept");
    }
    fs::create_directories(place.parent_path());
    kavrel::test::make_symlink(unix_path(target), unix_path(place));
    ASSERT_EQ(read_file(place / "sub" / "kept.txt"), "kept");
    EXPECT_EQ(first_install(doubles.dir / ("planted-" + name + ".log")), failure);
    for (const char* folder : {"sub", "public", "updates"})
      EXPECT_EQ(read_file(target / folder / "kept.txt"), "kept") << folder;
    EXPECT_FALSE(fs::exists(program_folder()));
    EXPECT_FALSE(kp::system_variable(VariableScope::machine, "KAVREL_API_URL"));
    EXPECT_FALSE(kp::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN"));
    // The link (and a data folder that holds it) goes for the next case, by
    // the Unix tool: Wine would rename or delete what a link leads to.
    // (Wine's start returns before the Unix program ends, and may itself
    // fail to start under load: it is tried again.)
    const std::string command = "start /wait /unix /bin/rm -rf \"" + unix_path(data_folder()).generic_string() + "\"";
    std::error_code ec;
    for (int i = 0; i < 300 && fs::symlink_status(data_folder(), ec).type() != fs::file_type::not_found; ++i) {
      if (i % 100 == 0) std::system(command.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(fs::symlink_status(data_folder(), ec).type(), fs::file_type::not_found);
  }
  fs::remove(doubles.dir / "schtasks.replies.json");
}

}  // namespace kavrel::test::installed
