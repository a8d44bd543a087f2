// The set-up's own rules: its command line, the enrolment checks, and the
// files it leaves for the tray and for schtasks.
#include <gtest/gtest.h>

#include <fstream>

#include "installer/setup.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "support/scratch.hpp"
#include "tray/actions.hpp"

namespace ks = kavrel::setup;
using kavrel::Failure;

namespace {

const std::string TOKEN = "tok-3F9a-secret";

std::vector<std::string> good_args() {
  return {"/VERYSILENT",
          "/API_URL= https://portal.example/kavrel-api/api/v1/telemetry/ ",
          "/DEVICE_TOKEN=" + TOKEN,
          "/ORGANIZATION_CODE= acme ",
          "/DEVICE_NUMBER=pc-0017",
          "/DEVICE_LABEL=  Sala de juntas 2 ",
          "/LOG=C:\\ProgramData\\KavrelAgent\\updates\\installer.log"};
}

std::string refusal(const std::vector<std::string>& args) {
  try {
    ks::parse_enrolment(args);
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, kavrel::FailureKind::ValidationError);
    return f.what();
  }
  return "(accepted)";
}

}  // namespace

TEST(SetupCommandLine, SplitsByTheCRuntimeRules) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"  /S  /LOG=x ", {"/S", "/LOG=x"}},
      {"\"/DEVICE_LABEL=Sala de juntas\" /S", {"/DEVICE_LABEL=Sala de juntas", "/S"}},
      {"/DEVICE_LABEL=\"Sala de juntas\"", {"/DEVICE_LABEL=Sala de juntas"}},
      {"/A=\"say \"\"hi\"\"\"", {"/A=say \"hi\""}},
      {"/A=a\\\\b \"c\\\\\" /B=\\\"q", {"/A=a\\\\b", "c\\", "/B=\"q"}},
      {"\"\" x", {"", "x"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(ks::split_command_line(line), expected) << line;
}

TEST(SetupCommandLine, SwitchesAreFoundInAnyCaseAndNeverRefused) {
  auto s = ks::parse_switches({"/verysilent", "/SUPPRESSMSGBOXES", "/NoRestart", "/CLOSEAPPLICATIONS",
                               "/LOG=C:\\a b\\installer.log", "/nonsense"});
  EXPECT_TRUE(s.very_silent);
  EXPECT_TRUE(s.suppress_message_boxes);
  EXPECT_TRUE(s.no_restart);
  EXPECT_TRUE(s.close_applications);
  EXPECT_FALSE(s.silent);
  EXPECT_EQ(s.log_path, "C:\\a b\\installer.log");
  EXPECT_TRUE(ks::parse_switches({"/S"}).silent);
  EXPECT_EQ(ks::parse_switches({}).log_path, "");
}

TEST(SetupEnrolment, IsNormalisedAsTheAgentNormalisesItsVariables) {
  auto args = good_args();
  args[3] = "/organization_code= acme ";  // names in any letter case
  args.push_back("/CA_BUNDLE=C:\\certs\\portal.pem");
  args.push_back("/HEARTBEAT_INTERVAL= 120 ");
  const auto e = ks::parse_enrolment(args);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->api_url, "https://portal.example/kavrel-api/api/v1/telemetry/");
  EXPECT_EQ(e->device_token, TOKEN);
  EXPECT_EQ(e->organization_code, "ACME");
  EXPECT_EQ(e->device_number, "PC-0017");
  EXPECT_EQ(e->device_label, "Sala de juntas 2");
  EXPECT_EQ(e->ca_bundle, "C:\\certs\\portal.pem");
  EXPECT_EQ(e->heartbeat_interval, "120");
}

TEST(SetupEnrolment, NoEnrolmentParametersKeepTheComputersEnrolment) {
  EXPECT_FALSE(ks::parse_enrolment({}));
  EXPECT_FALSE(ks::parse_enrolment(
      {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/LOG=C:\\x.log", "/S", "/NCRC"}));
}

// Each bad input names its parameter; none repeats the token.
TEST(SetupEnrolment, BadInputIsRefusedWithAMessageThatNamesIt) {
  auto with = [](const std::string& name, const std::string& value) {
    auto args = good_args();
    for (auto& a : args)
      if (a.rfind("/" + name + "=", 0) == 0) a = "/" + name + "=" + value;
    return args;
  };
  auto without = [](const std::string& name) {
    auto args = good_args();
    std::erase_if(args, [&](const std::string& a) { return a.rfind("/" + name + "=", 0) == 0; });
    return args;
  };
  auto plus = [](const std::string& extra) {
    auto args = good_args();
    args.push_back(extra);
    return args;
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {with("API_URL", "http://portal.example/kavrel-api/api/v1/telemetry"), "KAVREL_API_URL must use HTTPS"},
      {with("API_URL", ""), "KAVREL_API_URL must use HTTPS"},
      {with("API_URL", "https://portal.example/kavrel-api/api/v1/Telemetry"),
       "KAVREL_API_URL must end with /telemetry"},
      {with("API_URL", "https://portal.example/telemetry?x=1"), "KAVREL_API_URL must end with /telemetry"},
      {with("API_URL", "https://admin:s3cretpw@portal.example/kavrel-api/api/v1/telemetry"),
       "KAVREL_API_URL must not hold a user name or password"},
      {with("DEVICE_TOKEN", "   "), "Invalid /DEVICE_TOKEN=: the device token is empty"},
      {with("DEVICE_TOKEN", TOKEN + "\r\nX-Other: 1"), "Invalid /DEVICE_TOKEN=: it holds control characters"},
      {with("ORGANIZATION_CODE", " "), "Invalid /ORGANIZATION_CODE=: it is empty"},
      {with("DEVICE_NUMBER", ""), "Invalid /DEVICE_NUMBER=: it is empty"},
      {with("DEVICE_LABEL", "a\nb"), "Invalid /DEVICE_LABEL=: it holds control characters"},
      {with("ORGANIZATION_CODE", "\x9f\xff"), "Invalid /ORGANIZATION_CODE=: it is not UTF-8 text"},
      {with("DEVICE_LABEL", "Sala \xed\xa0\x80"), "Invalid /DEVICE_LABEL=: it is not UTF-8 text"},
      {without("DEVICE_TOKEN"), "Missing parameter /DEVICE_TOKEN="},
      {without("DEVICE_LABEL"), "Missing parameter /DEVICE_LABEL="},
      {{"/HEARTBEAT_INTERVAL=60"}, "Missing parameter /API_URL="},
      {plus("/HEARTBEAT_INTERVAL=soon"), "Invalid /HEARTBEAT_INTERVAL="},
      {plus("/HEARTBEAT_INTERVAL=-60"), "Invalid /HEARTBEAT_INTERVAL="},
      {plus("/CA_BUNDLE="), "Invalid /CA_BUNDLE=: no file is named"},
      {plus("/DEVICE_TOKEN=" + TOKEN), "Parameter /DEVICE_TOKEN= is given twice"},
      {plus("/DEVICE_TOKN=" + TOKEN), "Unknown parameter /DEVICE_TOKN"},
      {plus("/API_URL"), "Parameter /API_URL needs a value"},
      {plus(TOKEN), "Unexpected argument number 8: parameters are written /NAME=value"},
  };
  for (const auto& [args, expected] : cases) {
    const std::string message = refusal(args);
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_EQ(message.find("tok-3F9a"), std::string::npos) << message;
  }
}

TEST(SetupEnrolment, TheCaBundleMustHoldAPemCertificate) {
  const auto dir = kavrel::test::scratch_dir();
  std::ofstream(dir / "good.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir / "bad.pem") << "not a certificate\n";
  EXPECT_NO_THROW(ks::check_ca_bundle(dir / "good.pem"));
  EXPECT_THROW(ks::check_ca_bundle(dir / "bad.pem"), Failure);
  EXPECT_THROW(ks::check_ca_bundle(dir / "missing.pem"), Failure);
}

// The token is never a machine variable (every user could read it): it is
// the SYSTEM account's own, and a left-over machine copy is removed.
TEST(SetupVariables, TheTokenIsOnlyTheSystemAccounts) {
  auto e = *ks::parse_enrolment(good_args());
  const auto machine = ks::machine_variables(e, "C:\\Program Files\\Kavrel Agent\\portal-ca-bundle.pem");
  for (const auto& [name, value] : machine) {
    if (value) {
      EXPECT_EQ(value->find(TOKEN), std::string::npos) << name;
    }
  }
  const auto token =
      std::find_if(machine.begin(), machine.end(), [](auto& v) { return v.first == "KAVREL_DEVICE_TOKEN"; });
  ASSERT_NE(token, machine.end());
  EXPECT_FALSE(token->second);
  EXPECT_EQ(ks::system_account_variables(e),
            (std::vector<std::pair<std::string, std::string>>{{"KAVREL_DEVICE_TOKEN", TOKEN}}));

  // No CA bundle and no interval given: the variables go, so the agent's
  // defaults apply; a CA bundle given points at the installed copy.
  auto value_of = [](const auto& vars, const std::string& name) {
    for (const auto& [n, v] : vars)
      if (n == name) return v;
    return std::optional<std::string>("(absent)");
  };
  EXPECT_FALSE(value_of(machine, "KAVREL_CA_BUNDLE"));
  EXPECT_FALSE(value_of(machine, "KAVREL_HEARTBEAT_INTERVAL"));
  EXPECT_EQ(value_of(machine, "KAVREL_ORGANIZATION_CODE"), "ACME");
  e.ca_bundle = "D:\\share\\ca.pem";
  EXPECT_EQ(value_of(ks::machine_variables(e, "C:\\PF\\portal-ca-bundle.pem"), "KAVREL_CA_BUNDLE"),
            "C:\\PF\\portal-ca-bundle.pem");
}

// What the set-up writes is what the tray's own reader gets back.
TEST(SetupIdentity, TheTraysReaderGetsTheEnrolmentBack) {
  auto args = good_args();
  for (auto& a : args)
    if (a.rfind("/DEVICE_LABEL=", 0) == 0) a = "/DEVICE_LABEL=Sala \"ñ\" & co \\ 2";
  const auto e = *ks::parse_enrolment(args);
  const auto dir = kavrel::test::scratch_dir();
  const std::string json = ks::identity_json(e);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_TRUE(std::all_of(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  std::ofstream(dir / "identity.json", std::ios::binary) << json;
  std::ofstream(dir / "identity.txt", std::ios::binary) << ks::identity_text(e, "\r\n");
  const auto identity = kavrel::tray::device_identity(dir);
  EXPECT_EQ(identity, (kavrel::tray::EnrolmentIdentity{"ACME", "PC-0017", "Sala \"\xC3\xB1\" & co \\ 2"}));
  EXPECT_EQ(kavrel::tray::identity_text(dir),
            "Organizaci\xC3\xB3n: ACME\r\nDispositivo: PC-0017\r\nNombre: Sala \"\xC3\xB1\" & co \\ 2");
}

TEST(SetupTask, TheDefinitionRunsTheAgentAsSystemAtStartUpWithoutLimit) {
  const std::string xml = ks::task_definition_xml("C:\\Program Files\\A&B\\kavrel_agent.exe", "1.4.3");
  for (const char* part :
       {"<UserId>S-1-5-18</UserId>", "<BootTrigger>", "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
        "<RestartOnFailure>", "<Interval>PT1M</Interval>", "<Count>999</Count>",
        "<Command>C:\\Program Files\\A&amp;B\\kavrel_agent.exe</Command>",
        "<WorkingDirectory>C:\\Program Files\\A&amp;B</WorkingDirectory>",
        "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
        "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>", "encoding=\"UTF-16\"",
        "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  // Besides the start-up, a trigger every 5 minutes, without end.
  const size_t trigger = xml.find("<TimeTrigger>");
  ASSERT_NE(trigger, std::string::npos) << xml;
  const std::string repeating = xml.substr(trigger, xml.find("</TimeTrigger>") - trigger);
  for (const char* part : {"<Repetition>", "<Interval>PT5M</Interval>", "<StopAtDurationEnd>false</StopAtDurationEnd>",
                           "<StartBoundary>", "<Enabled>true</Enabled>"})
    EXPECT_NE(repeating.find(part), std::string::npos) << part << "\n" << repeating;
  EXPECT_EQ(repeating.find("<Duration>"), std::string::npos) << "repeats for ever";
  EXPECT_EQ(repeating.find("<EndBoundary>"), std::string::npos);
}

TEST(SetupTask, Utf16TextCarriesEveryCharacter) {
  EXPECT_EQ(ks::utf16le_with_bom("A\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"), std::string("\xFF\xFE"
                                                                                       "A\0"
                                                                                       "\xF1\0"
                                                                                       "\xAC\x20"
                                                                                       "\x3D\xD8\x00\xDE",
                                                                                       12));
}
