// The Windows Installer package's rules: properties to the helper's
// parameters, the enrolment carried over, the deferred actions' data.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "installer/msi_setup.hpp"
#include "installer/setup.hpp"
#include "platform/failure.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace msi = kavrel::setup::msi;

TEST(MsiSetup, SetPropertiesBecomeTheHelpersParametersInOrder) {
  const std::map<std::string, std::string> properties = {{"CONFIG", "C:\\enrol\\kavrel.json"},
                                                         {"DEVICE_TOKEN", "tok en\"x"},
                                                         {"API_URL", "https://p.example/telemetry"},
                                                         {"DEVICE_LABEL", ""},  // empty: not given
                                                         {"UNRELATED", "x"}};
  const auto args = msi::arguments_of([&](const std::string& name) {
    const auto found = properties.find(name);
    return found == properties.end() ? std::string() : found->second;
  });
  EXPECT_EQ(args, (std::vector<std::string>{"/API_URL=https://p.example/telemetry", "/DEVICE_TOKEN=tok en\"x",
                                            "/CONFIG=C:\\enrol\\kavrel.json"}));
  EXPECT_TRUE(msi::arguments_of([](const std::string&) { return std::string(); }).empty());
}

// INSTALLDIR by the exe installer's /D= rules; an installed product stays
// where it is.
TEST(MsiSetup, TheProgramFolderIsTheInstalledOneOrAFolderBelowProgramFiles) {
  const std::string pf = "C:\\Program Files\\";
  struct Case {
    std::string given, installed, folder, refused;  // folder: the result; refused: a part of the message
  };
  const std::vector<Case> cases = {
      {"", "", "C:\\Program Files\\Kavrel Agent\\", ""},
      {"C:\\Program Files\\Kavrel Custom\\", "", "C:\\Program Files\\Kavrel Custom\\", ""},
      {"C:\\Program Files\\IT\\Kavrel", "", "C:\\Program Files\\IT\\Kavrel\\", ""},
      // An update (no INSTALLDIR, or the same one) stays in the recorded folder.
      {"", "C:\\Program Files\\Kavrel Custom\\", "C:\\Program Files\\Kavrel Custom\\", ""},
      {"c:\\program files\\kavrel custom\\", "C:\\Program Files\\Kavrel Custom", "C:\\Program Files\\Kavrel Custom\\",
       ""},
      {"C:\\Program Files\\Elsewhere\\", "C:\\Program Files\\Kavrel Custom\\", "",
       "Invalid INSTALLDIR: Kavrel Agent is installed in C:\\Program Files\\Kavrel Custom"},
      // Folders whose inherited rules let users replace the programs.
      {"C:\\KavrelCustom\\", "", "", "Invalid INSTALLDIR: the folder must be below C:\\Program Files"},
      {"C:\\Program Files\\", "", "", "Invalid INSTALLDIR: the folder must be below"},
      {"C:\\Program Files\\..\\Users\\Public\\K\\", "", "", "Invalid INSTALLDIR: the folder has an empty part"},
      {"Program Files\\Kavrel\\", "", "", "Invalid INSTALLDIR: the folder must be a full path"},
      {"C:\\Program Files\\K=tok-x\\", "", "", "Invalid INSTALLDIR: the folder holds a character"},
      // A recorded folder that the set-up would not choose is not filled again.
      {"", "C:\\KavrelCustom\\", "",
       "Kavrel Agent is installed in C:\\KavrelCustom, a folder that the set-up does not use: uninstall it first"},
  };
  for (const auto& c : cases) {
    if (c.refused.empty()) {
      EXPECT_EQ(msi::install_folder(c.given, pf, c.installed), c.folder) << c.given << " | " << c.installed;
      continue;
    }
    try {
      msi::install_folder(c.given, pf, c.installed);
      ADD_FAILURE() << "accepted: " << c.given << " | " << c.installed;
    } catch (const kavrel::Failure& f) {
      EXPECT_EQ(f.kind, kavrel::FailureKind::ValidationError);
      EXPECT_NE(std::string(f.what()).find(c.refused), std::string::npos) << f.what();
      EXPECT_EQ(std::string(f.what()).find("/D="), std::string::npos) << f.what();
    }
  }
}

TEST(MsiSetup, TheComputersEnrolmentIsCarriedOverWholeOrNotAtAll) {
  std::map<std::string, std::string> variables = {{"KAVREL_API_URL", "https://p.example/telemetry"},
                                                  {"KAVREL_DEVICE_TOKEN", "tok"},
                                                  {"KAVREL_ORGANIZATION_CODE", "ACME"},
                                                  {"KAVREL_DEVICE_NUMBER", "PC-1"},
                                                  {"KAVREL_DEVICE_LABEL", "Front desk"},
                                                  {"KAVREL_CA_BUNDLE", "C:\\Program Files\\x\\portal.pem"},
                                                  {"KAVREL_HEARTBEAT_INTERVAL", "45"}};
  const auto args = msi::kept_enrolment_arguments(variables, std::string("C:\\Temp\\w\\portal-ca-bundle.pem"));
  EXPECT_EQ(args,
            (std::vector<std::string>{"/API_URL=https://p.example/telemetry", "/DEVICE_TOKEN=tok",
                                      "/ORGANIZATION_CODE=ACME", "/DEVICE_NUMBER=PC-1", "/DEVICE_LABEL=Front desk",
                                      "/CA_BUNDLE=C:\\Temp\\w\\portal-ca-bundle.pem", "/HEARTBEAT_INTERVAL=45"}));
  // The helper accepts what it is given back.
  const auto enrolment = kavrel::setup::parse_enrolment(args);
  ASSERT_TRUE(enrolment);
  EXPECT_EQ(enrolment->device_token, "tok");

  // A CA bundle that could not be kept is left out: the agent's default applies.
  const auto without_copy = msi::kept_enrolment_arguments(variables, std::nullopt);
  EXPECT_EQ(without_copy.size(), 6u);
  for (const auto& a : without_copy) EXPECT_EQ(a.rfind("/CA_BUNDLE=", 0), std::string::npos) << a;

  // Without one required variable nothing is carried over.
  for (const char* required : {"KAVREL_API_URL", "KAVREL_DEVICE_TOKEN", "KAVREL_DEVICE_LABEL"}) {
    auto partial = variables;
    partial.erase(required);
    EXPECT_TRUE(msi::kept_enrolment_arguments(partial, std::nullopt).empty()) << required;
  }
}

TEST(MsiSetup, ActionDataRoundTripsAndRefusesOtherText) {
  msi::ActionData data;
  data.install_dir = "C:\\Program Files\\Kavrel \xC3\xB1\\";
  data.version = "1.4.3";
  data.first_install = true;
  data.parameters = {"/API_URL=https://p.example/t", "/DEVICE_TOKEN=tok \"q\" \\"};
  // Bytes as they were checked, whatever they are (not text).
  data.ca_bundle = std::string("-----BEGIN\0\xFF\xC3\r\n", 15);
  data.previous = {"/DEVICE_LABEL=\xE2\x80\x8B"};
  const std::string text = msi::action_data_text(data);
  EXPECT_EQ(text.find('\xC3'), std::string::npos) << "ASCII only: " << text;
  const auto back = msi::parse_action_data(text);
  EXPECT_EQ(back.install_dir, data.install_dir);
  EXPECT_EQ(back.version, data.version);
  EXPECT_TRUE(back.first_install);
  EXPECT_EQ(back.parameters, data.parameters);
  EXPECT_EQ(back.ca_bundle, data.ca_bundle);
  EXPECT_EQ(back.previous, data.previous);
  EXPECT_EQ(back.previous_ca_bundle, std::nullopt);
  const std::string fields = R"("install_dir": "x", "version": "1", "first_install": false, "parameters": [], )";
  for (const std::string& bad :
       {std::string(""), std::string("C:\\Program Files\\Kavrel Agent\\"),
        std::string(R"({"install_dir": "x", "version": "1"})"), "{" + fields + R"("ca_bundle": null, "previous": []})",
        "{" + fields + R"("ca_bundle": "not base64!", "previous": [], "previous_ca_bundle": null})",
        "{" + fields + R"("ca_bundle": null, "previous": [1], "previous_ca_bundle": null})",
        std::string(R"({"a": [[[[]]]]})"), std::string(msi::MAX_ACTION_DATA_BYTES + 1, ' ')})
    EXPECT_THROW(msi::parse_action_data(bad), kavrel::Failure) << bad.substr(0, 60);
  // The data is bounded where it is made: two enrolments with the largest
  // CA bundles fit, one more byte of a bundle or of an enrolment does not.
  data.ca_bundle = std::string(kavrel::setup::MAX_CA_BUNDLE, 'a');
  data.previous_ca_bundle = data.ca_bundle;
  data.parameters = {std::string(msi::MAX_PARAMETERS_BYTES - 3, 'p')};
  data.previous = data.parameters;
  const std::string largest = msi::action_data_text(data);
  EXPECT_LE(largest.size(), msi::MAX_ACTION_DATA_BYTES);
  EXPECT_EQ(msi::parse_action_data(largest).previous_ca_bundle, data.ca_bundle);
  // ...and the deferred steps take all of it behind the starter's fields.
  const auto deferred = msi::parse_deferred_data("1|1|S-1-5-18|" + largest);
  EXPECT_EQ(deferred.data.ca_bundle, data.ca_bundle);
  EXPECT_EQ(deferred.data.previous, data.previous);
  EXPECT_EQ(deferred.starter.user_sid, "S-1-5-18");
  auto longer = data;
  longer.parameters[0] += 'p';
  EXPECT_THROW(msi::action_data_text(longer), kavrel::Failure);
  longer = data;
  *longer.ca_bundle += 'a';
  EXPECT_THROW(msi::parse_action_data(msi::action_data_text(longer)), kavrel::Failure);
}

// The package refuses in its own words: property names, never the exe's
// "/NAME=" forms; values and other text stay as they are.
TEST(MsiSetup, RefusalsNameThePackagesProperties) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Missing parameter /DEVICE_LABEL=: an enrolment needs /API_URL=, /DEVICE_TOKEN=",
       "Missing property DEVICE_LABEL: an enrolment needs API_URL, DEVICE_TOKEN"},
      {"Invalid /HEARTBEAT_INTERVAL=: it must be a whole number",
       "Invalid HEARTBEAT_INTERVAL: it must be a whole number"},
      {"Invalid /D=: the folder must be below C:\\Program Files",
       "Invalid INSTALLDIR: the folder must be below C:\\Program Files"},
      {"Parameter /DEVICE_TOKEN= is given both on the command line and in the /CONFIG= file",
       "Property DEVICE_TOKEN is given both as a property and in the CONFIG file"},
      {"Parameter /CONFIG= needs a file: /CONFIG=path", "Property CONFIG needs a file: CONFIG=path"},
      {"Invalid /CONFIG=: line 3: unknown parameter COLOUR", "Invalid CONFIG: line 3: unknown parameter COLOUR"},
      // Only whole names are rows: a name that merely begins like one stays.
      {"Invalid /API_URLX=: x", "Invalid /API_URLX=: x"},
      {"Parameter /", "Property /"},
      {"", ""},
  };
  for (const auto& [exe, package] : cases) EXPECT_EQ(kavrel::setup::in_package_words(exe), package) << exe;
  // Every property of the package has its row.
  for (const auto& name : msi::property_names())
    EXPECT_EQ(kavrel::setup::in_package_words("Invalid /" + name + "=: x"), "Invalid " + name + ": x") << name;
}

// Who started the run comes first, from Windows Installer; only an
// administrator's elevated run or SYSTEM's may change the enrolment, and the
// test's variable only ever takes that away.
TEST(MsiSetup, OnlyAnAdministratorsOrSystemsRunMayChangeTheEnrolment) {
  msi::ActionData data;
  data.install_dir = "C:\\Program Files\\Kavrel Agent\\";
  data.version = "1.2.3";
  data.parameters = {"/DEVICE_LABEL=a|b"};
  const std::string json = msi::action_data_text(data);
  struct Case {
    std::string prefix;
    bool lowered, allowed;
    std::string why;  // a part of the message when kept
  };
  const std::vector<Case> cases = {
      {"1|1|S-1-5-21-1-2-3-1001|", false, true, ""},
      {"1|1|S-1-5-18|", false, true, ""},
      {"||S-1-5-18|", false, true, ""},  // SYSTEM (a deployment tool)
      // A standard user's repair of the per-machine product runs elevated.
      {"|1|S-1-5-21-1-2-3-1002|", false, false, "started by S-1-5-21-1-2-3-1002, who is not an administrator"},
      {"1||S-1-5-21-1-2-3-1001|", false, false, "without the administrator rights of S-1-5-21-1-2-3-1001"},
      {"0|0||", false, false, "started by an unknown account"},
      {"1|1|S-1-5-21-1-2-3-1001|", true, false, "counts as started by a standard user"},
      {"1|1|S-1-5-18|", true, false, "counts as started by a standard user"},
  };
  for (const auto& c : cases) {
    const auto deferred = msi::parse_deferred_data(c.prefix + json);
    EXPECT_EQ(deferred.data.parameters, data.parameters) << c.prefix;
    EXPECT_EQ(msi::may_change_enrolment(deferred.starter, c.lowered), c.allowed) << c.prefix;
    if (!c.allowed) {
      EXPECT_NE(msi::enrolment_kept_message(deferred.starter, c.lowered).find(c.why), std::string::npos)
          << msi::enrolment_kept_message(deferred.starter, c.lowered);
    }
  }
  // The immediate step's data cannot pose as the starter's fields: they are
  // the first three, and what follows must be the data itself.
  for (const std::string& bad : {json, "1|1|" + json, "1|1|S-1-5-18|1|1|S-1-5-18|" + json, std::string("||"),
                                 "1|1|S-1-5-21-" + std::string(msi::MAX_STARTER_BYTES, '1') + "|" + json})
    EXPECT_THROW(msi::parse_deferred_data(bad), kavrel::Failure) << bad.substr(0, 40);
}

TEST(MsiSetup, TheHelpersAnswerReadsAsLines) {
  // "1\r\nNi\xC3\xB1o \xF0\x9F\x98\x80\r\n" as UTF-16LE with a byte-order mark, then a lone surrogate.
  const std::string bytes = std::string(
      "\xFF\xFE"
      "1\0\r\0\n\0N\0i\0\xF1\0o\0 \0\x3D\xD8\x00\xDE\r\0\n\0\x00\xD8x\0",
      30);
  EXPECT_EQ(msi::utf16le_lines(bytes),
            (std::vector<std::string>{"1", "Ni\xC3\xB1o \xF0\x9F\x98\x80", "\xEF\xBF\xBDx"}));
  EXPECT_TRUE(msi::utf16le_lines("").empty());
  EXPECT_EQ(msi::utf16le_lines(kavrel::text::utf16le_with_bom("a\r\nb")), (std::vector<std::string>{"a", "b"}));
}

// The exe installer finds the package through the UpgradeCode's packed form
// in the registry (installer/msi_handover.nsh): it must be the packed form of
// the package's own UpgradeCode (installer/kavrel-agent.wxs).
TEST(MsiSetup, TheExeInstallerLooksForThePackagesUpgradeCode) {
  auto source = [](const char* name) {
    std::ifstream in(std::string(KAVREL_SOURCE_DIR) + "/installer/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string wxs = source("kavrel-agent.wxs");
  const auto at = wxs.find("UpgradeCode=\"");
  ASSERT_NE(at, std::string::npos);
  std::string code = wxs.substr(at + 13, 36);
  std::erase(code, '-');
  ASSERT_EQ(code.size(), 32u);
  // Groups of 8, 4 and 4 digits reversed; the remaining 8 bytes each with
  // their two digits swapped.
  std::string packed = std::string(code.rbegin() + 24, code.rend()) +
                       std::string(code.rbegin() + 20, code.rbegin() + 24) +
                       std::string(code.rbegin() + 16, code.rbegin() + 20);
  for (size_t i = 16; i < 32; i += 2) packed += std::string{code[i + 1], code[i]};
  EXPECT_NE(source("msi_handover.nsh").find("Installer\\UpgradeCodes\\" + packed + "\""), std::string::npos) << packed;
}

// The deferred steps get the enrolment as it was read and checked: the
// values of an enrolment file stand among the arguments (the file is not
// named again), normalised, and the CA bundle is the copy of checked bytes.
TEST(MsiSetup, TheDeferredStepsGetTheCheckedEnrolmentNotItsFiles) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kavrel-msi-enrolment-arguments";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "enrol.txt", std::ios::binary)
      << "API_URL=https://p.example/telemetry\nDEVICE_TOKEN= tok \nORGANIZATION_CODE=acme\nDEVICE_NUMBER=pc-1\n"
         "CA_BUNDLE=given.pem\n";
  const auto enrolment = kavrel::setup::parse_enrolment(
      {"/DEVICE_LABEL= Front desk ", "/CONFIG=" + kavrel::platform::from_path(dir / "enrol.txt")});
  ASSERT_TRUE(enrolment && enrolment->ca_bundle);
  const std::string copy = "C:\\Temp\\w\\checked-ca-bundle.pem";
  const auto args = msi::enrolment_arguments(*enrolment, copy);
  EXPECT_EQ(args, (std::vector<std::string>{"/API_URL=https://p.example/telemetry", "/DEVICE_TOKEN=tok",
                                            "/ORGANIZATION_CODE=ACME", "/DEVICE_NUMBER=PC-1",
                                            "/DEVICE_LABEL=Front desk", "/CA_BUNDLE=" + copy}));
  // Read back by the helper, it is the same enrolment, but for the copy.
  std::filesystem::remove_all(dir);
  auto back = kavrel::setup::parse_enrolment(args);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ca_bundle, copy);
  back->ca_bundle = enrolment->ca_bundle;
  EXPECT_EQ(kavrel::setup::enrolment_summary(*back), kavrel::setup::enrolment_summary(*enrolment));
  EXPECT_EQ(back->device_token, enrolment->device_token);
}

// The deferred step names its own copy of the checked CA bundle and checks
// the whole again: what it hands the helper is an enrolment or nothing.
TEST(MsiSetup, TheDeferredStepChecksTheEnrolmentAgainWithItsOwnCopy) {
  const std::vector<std::string> whole = {"/API_URL=https://p.example/telemetry", "/DEVICE_TOKEN=tok",
                                          "/ORGANIZATION_CODE=ACME", "/DEVICE_NUMBER=PC-1", "/DEVICE_LABEL=Front desk"};
  const std::string copy = "C:\\ProgramData\\KavrelAgent\\setup-1\\checked-ca-bundle.pem";
  auto with_ca = whole;
  with_ca.push_back("/CA_BUNDLE=" + copy);
  EXPECT_EQ(msi::arguments_with_ca_bundle(whole, copy), with_ca);
  EXPECT_EQ(msi::arguments_with_ca_bundle(whole, std::nullopt), whole);
  EXPECT_TRUE(msi::arguments_with_ca_bundle({}, std::nullopt).empty());
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"/API_URL=https://p.example/telemetry", "/DEVICE_TOKEN=tok"},
           {"/CONFIG=C:\\Users\\Public\\enrol.txt"},
           {"/API_URL=http://p.example/telemetry", "/DEVICE_TOKEN=tok", "/ORGANIZATION_CODE=ACME"}}) {
    try {
      msi::arguments_with_ca_bundle(bad, std::nullopt);
      ADD_FAILURE() << bad[0];
    } catch (const kavrel::Failure& f) {
      EXPECT_EQ(f.kind, kavrel::FailureKind::ValidationError) << f.what();
      EXPECT_EQ(std::string(f.what()).find("tok"), std::string::npos) << f.what();
    }
  }
}
