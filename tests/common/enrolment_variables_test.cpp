#include "common/enrolment_variables.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/agent_folders.hpp"
#include "common/heartbeat.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"

namespace kc = kavrel::common;
using kavrel::platform::VariableScope;

namespace {

const kc::EnrolmentVariable& row(std::string_view name) {
  const kc::EnrolmentVariable* found = kc::find_enrolment_variable(name);
  if (!found) throw std::runtime_error("no row " + std::string(name));
  return *found;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// What the other programs take for granted of the rows: unique names, the
// token alone secret and the SYSTEM account's, and it is the one variable
// no started program gets.
TEST(EnrolmentVariables, RowsAreWhatTheProgramsRelyOn) {
  std::set<std::string_view> names, variables;
  for (const auto& r : kc::enrolment_variables()) {
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    EXPECT_TRUE(variables.insert(r.variable).second) << r.variable;
    EXPECT_EQ(r.variable, "KAVREL_" + std::string(r.name));
    EXPECT_EQ(r.secret, r.scope == VariableScope::system_account) << r.name;
    if (r.secret) {
      EXPECT_EQ(r.variable, kavrel::platform::WITHHELD_VARIABLE);
    }
    EXPECT_GT(r.longest, 0u) << r.name;
  }
  EXPECT_EQ(kc::enrolment_variables().size(), 7u);
  EXPECT_EQ(kc::find_enrolment_variable("KAVREL_API_URL"), nullptr);
  EXPECT_EQ(kc::find_enrolment_variable("api_url"), nullptr);
  EXPECT_TRUE(row("DEVICE_TOKEN").required);
  EXPECT_FALSE(row("DEVICE_LABEL").required);
  EXPECT_EQ(std::string(kc::variable_of("HEARTBEAT_INTERVAL")), "KAVREL_HEARTBEAT_INTERVAL");
  EXPECT_EQ(kc::exe_display_name(row("CA_BUNDLE")), "/CA_BUNDLE=");
  EXPECT_EQ(kc::package_display_name(row("CA_BUNDLE")), "CA_BUNDLE");
}

// The exe installer's uninstaller removes every row's variable from both
// places (the lines are made from the rows at build time).
TEST(EnrolmentVariables, TheInstallersRemovalNamesEveryRow) {
  const std::string nsh = read_text(std::string(KAVREL_BIN_DIR) + "/../generated/shared_values.nsh");
  ASSERT_FALSE(nsh.empty());
  for (const auto& r : kc::enrolment_variables())
    EXPECT_NE(nsh.find("!insertmacro REMOVE_VARIABLE " + std::string(r.variable) + "\n"), std::string::npos)
        << r.variable;
  // The agent's folders go through the helper, the package's own removal,
  // never by path from the script (a planted link would be followed).
  EXPECT_EQ(nsh.find("RMDir /r"), std::string::npos);
}

TEST(EnrolmentVariables, NormaliseAndCheckEachRow) {
  const std::string HIDDEN =
      "it holds control characters, or characters that show nothing or change the direction of the text";
  struct Case {
    const char* name;
    std::string given;
    std::string normalised;
    std::string fault;  // "" when it passes
  };
  const Case cases[] = {
      {"API_URL", " https://p.example/api/telemetry ", "https://p.example/api/telemetry", ""},
      {"API_URL", "http://p.example/telemetry", "http://p.example/telemetry", "KAVREL_API_URL must use HTTPS"},
      {"API_URL", "https://p.example/telemetry\x7f", "https://p.example/telemetry\x7f",
       "KAVREL_API_URL must end with /telemetry"},
      {"API_URL", "https://p.example/a\tb/telemetry", "https://p.example/a\tb/telemetry",
       "KAVREL_API_URL must name the portal's host"},
      {"DEVICE_TOKEN", "  tok  ", "tok", ""},
      {"DEVICE_TOKEN", "   ", "", "the device token is empty"},
      {"DEVICE_TOKEN", "a\r\nX-Other: 1", "a\r\nX-Other: 1", HIDDEN},
      {"DEVICE_TOKEN",
       "a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b",
       HIDDEN},
      {"ORGANIZATION_CODE", " acme-é ", "ACME-é", ""},
      {"ORGANIZATION_CODE", " ", "", "it is empty"},
      {"DEVICE_NUMBER", "", "", ""},
      {"DEVICE_NUMBER", "pc\x01", "PC\x01", HIDDEN},
      {"DEVICE_LABEL", " Sala 2 ", "Sala 2", ""},
      {"DEVICE_LABEL",
       "Sala \xE2\x80\xAE"
       "2",
       "Sala \xE2\x80\xAE"
       "2",
       HIDDEN},
      {"CA_BUNDLE", "  ", "", "no file is named"},
      {"CA_BUNDLE", " ca.pem ", "ca.pem", ""},
      {"CA_BUNDLE", "C:ca.pem", "C:ca.pem", kc::DRIVE_RELATIVE},
      {"CA_BUNDLE", "C:\\ca.pem", "C:\\ca.pem", ""},
      {"CA_BUNDLE", "ca\x1f.pem", "ca\x1f.pem", "it holds control characters"},
      {"HEARTBEAT_INTERVAL", " 120 ", "120", ""},
      {"HEARTBEAT_INTERVAL", "1234567890", "1234567890",
       "it must be a whole number of seconds (the agent raises values below 30 to 30)"},
      {"HEARTBEAT_INTERVAL", "-5", "-5",
       "it must be a whole number of seconds (the agent raises values below 30 to 30)"},
  };
  for (const auto& c : cases) {
    const auto& r = row(c.name);
    const std::string value = kc::normalised(r, c.given);
    EXPECT_EQ(value, c.normalised) << c.name << " " << c.given;
    EXPECT_EQ(kc::value_fault(r, value).value_or(""), c.fault) << c.name << " " << c.given;
  }
}

// The agent's reading of KAVREL_HEARTBEAT_INTERVAL, which the tray's
// status repeats.
TEST(Heartbeat, ConfiguredSecondsAndTheFloor) {
  const std::pair<std::optional<std::string>, long long> cases[] = {
      {std::nullopt, 60}, {"90", 90}, {" +45 ", 45}, {"-3", -3}, {"0", 0}, {"99999999999999999999", 3153600000},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(kc::configured_heartbeat_seconds(value), seconds) << value.value_or("<unset>");
    EXPECT_EQ(kc::heartbeat_seconds(value), std::max<long long>(seconds, 30)) << value.value_or("<unset>");
  }
  for (const char* bad : {"", " ", "1.5", "60s", "+", "6 0"}) {
    try {
      kc::configured_heartbeat_seconds(std::string(bad));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const kavrel::Failure& f) {
      EXPECT_EQ(f.kind_text(), "ValueError");
      EXPECT_EQ(std::string(f.what()), "KAVREL_HEARTBEAT_INTERVAL is not a whole number: " + std::string(bad));
    }
  }
}
