// The set-up's own rules: its command line, the enrolment checks, and the
// files it leaves for the tray and for schtasks.
#include <gtest/gtest.h>

#include <map>

#include <fstream>
#include <functional>

#include "installer/setup.hpp"
#include "installer/setup_detail.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/log_file.hpp"
#include "platform/system.hpp"
#include "support/failure_of.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_certificate.hpp"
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
      {with("DEVICE_LABEL", "a\nb"), "Invalid /DEVICE_LABEL=: it holds control characters"},
      {with("ORGANIZATION_CODE", "\x9f\xff"), "Invalid /ORGANIZATION_CODE=: it is not UTF-8 text"},
      {with("DEVICE_LABEL", "Sala \xed\xa0\x80"), "Invalid /DEVICE_LABEL=: it is not UTF-8 text"},
      {without("DEVICE_TOKEN"), "Missing parameter /DEVICE_TOKEN="},
      {{"/HEARTBEAT_INTERVAL=60"}, "Missing parameter /API_URL="},
      {plus("/HEARTBEAT_INTERVAL=soon"), "Invalid /HEARTBEAT_INTERVAL="},
      {plus("/HEARTBEAT_INTERVAL=-60"), "Invalid /HEARTBEAT_INTERVAL="},
      {plus("/CA_BUNDLE="), "Invalid /CA_BUNDLE=: no file is named"},
      // A drive and a name alone: relative to whatever that drive's current
      // folder is (below a share, a drive that has nothing to do with it).
      {plus("/CA_BUNDLE=C:ca.pem"), "Invalid /CA_BUNDLE=: a path on a drive must begin at the drive's root"},
      {plus("/CA_BUNDLE=z:..\\ca.pem"), "Invalid /CA_BUNDLE=: a path on a drive must begin at the drive's root"},
      {plus("/CONFIG=D:enrol.txt"), "Invalid /CONFIG=: a path on a drive must begin at the drive's root"},
      {plus("/DEVICE_TOKEN=" + TOKEN), "Parameter /DEVICE_TOKEN= is given twice"},
      {plus("/DEVICE_TOKN=" + TOKEN), "Unknown parameter beginning /DEVICE_TOKN"},
      // A mistyped "=" shows the parameter's name, never what follows it.
      {plus("/DEVICE_TOKEN:" + TOKEN), "Unknown parameter beginning /DEVICE_TOKEN ("},
      {plus("/DEVICE_TOKENtok-3F9a"), "Unknown parameter beginning /DEVICE_TOKEN ("},
      {plus("/tok-3F9a-secret:x"), "Unknown parameter beginning /TOK ("},
      {with("DEVICE_LABEL", std::string(257, 'x')), "Invalid /DEVICE_LABEL=: it is longer than 256 bytes"},
      {with("DEVICE_TOKEN", std::string(1025, 'x')), "Invalid /DEVICE_TOKEN=: it is longer than 1024 bytes"},
      {with("API_URL", "https:///telemetry"), "KAVREL_API_URL has no host"},
      {with("API_URL", "https://local host/kavrel-api/telemetry"), "KAVREL_API_URL holds a blank"},
      {plus("/HEARTBEAT_INTERVAL=1e3"), "the agent raises values below 30 to 30"},
      {plus("/CONFIG="), "Parameter /CONFIG= needs a file"},
      {plus("/API_URL"), "Parameter /API_URL needs a value"},
      {plus(TOKEN), "Unexpected argument number 8: parameters are written /NAME=value"},
  };
  for (const auto& [args, expected] : cases) {
    const std::string message = refusal(args);
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_EQ(message.find("tok-3F9a"), std::string::npos) << message;
  }
}

// The codes, the label and the token refuse every character that shows
// nothing or turns the text around it, as well as bytes that are no UTF-8;
// the message names the parameter and never shows the value.
TEST(SetupEnrolment, HiddenCharactersAreRefusedInTheCodesTheLabelAndTheToken) {
  const std::vector<std::pair<const char*, std::string>> hidden = {
      {"C0", "\x01"},
      {"DEL", "\x7F"},
      {"C1 next line", "\xC2\x85"},
      {"C1 last", "\xC2\x9F"},
      {"soft hyphen", "\xC2\xAD"},
      {"Arabic letter mark", "\xD8\x9C"},
      {"Mongolian vowel separator", "\xE1\xA0\x8E"},
      {"zero width space", "\xE2\x80\x8B"},
      {"right-to-left mark", "\xE2\x80\x8F"},
      {"line separator", "\xE2\x80\xA8"},
      {"paragraph separator", "\xE2\x80\xA9"},
      {"right-to-left override", "\xE2\x80\xAE"},
      {"word joiner", "\xE2\x81\xA0"},
      {"invisible plus", "\xE2\x81\xA4"},
      {"left-to-right isolate", "\xE2\x81\xA6"},
      {"pop directional isolate", "\xE2\x81\xA9"},
      {"byte-order mark", "\xEF\xBB\xBF"},
      {"language tag", "\xF3\xA0\x80\x81"},
      {"cancel tag", "\xF3\xA0\x81\xBF"},
      {"combining grapheme joiner", "\xCD\x8F"},
      {"Hangul choseong filler", "\xE1\x85\x9F"},
      {"Hangul jungseong filler", "\xE1\x85\xA0"},
      {"Hangul filler", "\xE3\x85\xA4"},
      {"halfwidth Hangul filler", "\xEF\xBE\xA0"},
      {"Mongolian free variation selector one", "\xE1\xA0\x8B"},
      {"Mongolian free variation selector four", "\xE1\xA0\x8F"},
      {"blank Braille pattern", "\xE2\xA0\x80"},
      {"variation selector 1", "\xEF\xB8\x80"},
      {"variation selector 16", "\xEF\xB8\x8F"},
      {"variation selector 17", "\xF3\xA0\x84\x80"},
      {"variation selector 256", "\xF3\xA0\x87\xAF"},
      {"not UTF-8", "\xC3"},
      {"surrogate", "\xED\xA0\x80"},
  };
  for (const char* name : {"ORGANIZATION_CODE", "DEVICE_NUMBER", "DEVICE_LABEL", "DEVICE_TOKEN"}) {
    for (const auto& [what, character] : hidden) {
      auto args = good_args();
      for (auto& a : args)
        if (a.rfind("/" + std::string(name) + "=", 0) == 0) a += character + "x";
      const std::string message = refusal(args);
      EXPECT_EQ(message.rfind("Invalid /" + std::string(name) + "=: ", 0), 0u)
          << name << " " << what << ": " << message;
      EXPECT_EQ(message.find("tok-3F9a"), std::string::npos) << message;
    }
  }
  // Letters of any script, marks, emoji and spaces stand.
  auto args = good_args();
  for (auto& a : args)
    if (a.rfind("/DEVICE_LABEL=", 0) == 0)
      a = "/DEVICE_LABEL=Sala \xC3\xB1 \xE5\x89\x8D\xE5\x8F\xB0 \xD9\x85\xD9\x83 \xF0\x9F\x98\x80 e\xCC\x81";
  const auto enrolment = ks::parse_enrolment(args);
  ASSERT_TRUE(enrolment);
  EXPECT_EQ(enrolment->device_label,
            "Sala \xC3\xB1 \xE5\x89\x8D\xE5\x8F\xB0 \xD9\x85\xD9\x83 \xF0\x9F\x98\x80 e\xCC\x81");
}

TEST(SetupEnrolment, TheCaBundleMustHoldACertificateThatDecodes) {
  const auto dir = kavrel::test::scratch_dir();
  const std::string good = kavrel::test::TEST_CA_CERTIFICATE;
  const std::string body = good.substr(28, good.size() - 28 - 26);  // between BEGIN and END
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, ""},
      {"not a certificate\n" + good + "trailing words\n", ""},
      // A bundle with one broken block still has a certificate that decodes.
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + good, ""},
      {"not a certificate\n", "the file holds no PEM certificate"},
      {"-----BEGIN CERTIFICATE-----\nMIIB garbage here\n", "no certificate in the file decodes"},
      {kavrel::test::HALF_TEST_CA_CERTIFICATE, "no certificate in the file decodes"},
      {"-----BEGIN CERTIFICATE-----\nMIIBdev\n-----END CERTIFICATE-----\n", "no certificate in the file decodes"},
      // Base64 that decodes, but cut short: the lengths do not hold.
      {"-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n-----END CERTIFICATE-----\n",
       "no certificate in the file decodes"},
  };
  int n = 0;
  for (const auto& [text, expected] : cases) {
    const auto file = dir / ("ca-" + std::to_string(++n) + ".pem");
    std::ofstream(file, std::ios::binary) << text;
    const std::string got = kavrel::test::failure_of([&] { ks::check_ca_bundle(file); }, "");
    if (expected.empty())
      EXPECT_EQ(got, "") << n;
    else
      EXPECT_NE(got.find(expected), std::string::npos) << n << ": " << got;
  }
  EXPECT_THROW(ks::check_ca_bundle(dir / "missing.pem"), Failure);
  // Only a regular file is read: a folder of that name is refused as one.
  std::filesystem::create_directories(dir / "folder.pem");
  EXPECT_NE(
      kavrel::test::failure_of([&] { (void)ks::check_ca_bundle(dir / "folder.pem"); }, "").find("Invalid /CA_BUNDLE="),
      std::string::npos);
}

// The bytes that pass the check are the bytes installed: a CA bundle
// replaced right after it was read is neither read again nor installed.
TEST(SetupCaBundle, TheCheckedBytesAreTheInstalledOnes) {
  const auto dir = kavrel::test::scratch_dir();
  const auto given = dir / "ca.pem";
  const auto folder = dir / "program";
  std::filesystem::create_directories(folder);
  const std::string checked = kavrel::test::TEST_CA_CERTIFICATE;
  const std::string planted = "# planted\n" + checked;
  std::ofstream(given, std::ios::binary) << checked;
  int reads = 0;
  ks::detail::after_reading = [&](const std::filesystem::path& path) {
    ++reads;
    EXPECT_EQ(path, given);
    std::filesystem::remove(given);
    std::ofstream(given, std::ios::binary) << planted;
  };
  std::string bytes;
  try {
    bytes = ks::check_ca_bundle(given);
    ks::install_ca_bundle(folder, bytes);
  } catch (...) {
    ks::detail::after_reading = nullptr;
    throw;
  }
  ks::detail::after_reading = nullptr;
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(bytes, checked);
  EXPECT_EQ(kavrel::test::read_file(folder / ks::INSTALLED_CA_BUNDLE), checked);
  // A second enrolment replaces the copy; no working file stays beside it.
  ks::install_ca_bundle(folder, planted);
  EXPECT_EQ(kavrel::test::read_file(folder / ks::INSTALLED_CA_BUNDLE), planted);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// The copy goes in under a name of its own and takes the final name through
// its handle; a link given as the CA bundle is not followed. (Under Wine a
// Unix file link is no reparse point but the file itself.)
TEST(SetupCaBundle, ALinkIsNeitherReadNorWrittenThrough) {
  if (kavrel::platform::is_windows()) GTEST_SKIP() << "links are made here with the Unix calls";
  const auto dir = kavrel::test::scratch_dir();
  const std::string pem = kavrel::test::TEST_CA_CERTIFICATE;
  const auto folder = dir / "program";
  std::filesystem::create_directories(folder);
  std::ofstream(dir / "victim.txt", std::ios::binary) << "keep";
  std::filesystem::create_symlink(dir / "victim.txt", folder / ks::INSTALLED_CA_BUNDLE);
  ks::install_ca_bundle(folder, pem);
  EXPECT_FALSE(std::filesystem::is_symlink(folder / ks::INSTALLED_CA_BUNDLE));
  EXPECT_EQ(kavrel::test::read_file(folder / ks::INSTALLED_CA_BUNDLE), pem);
  EXPECT_EQ(kavrel::test::read_file(dir / "victim.txt"), "keep");
  std::ofstream(dir / "real.pem", std::ios::binary) << pem;
  std::filesystem::create_symlink(dir / "real.pem", dir / "link.pem");
  EXPECT_NE(kavrel::test::failure_of([&] { (void)ks::check_ca_bundle(dir / "link.pem"); }, "")
                .find("Invalid /CA_BUNDLE=: the file cannot be read"),
            std::string::npos);
}

// The digest that ties the helper's apply to its check: any value or CA byte
// that differs gives another digest; the token is in none of them.
TEST(SetupCheckedEnrolment, EveryCheckedValueCountsButTheToken) {
  auto args = good_args();
  args.push_back("/CA_BUNDLE=C:\\certs\\portal.pem");
  args.push_back("/HEARTBEAT_INTERVAL=45");
  const auto base = ks::parse_enrolment(args);
  ASSERT_TRUE(base);
  const std::string pem = kavrel::test::TEST_CA_CERTIFICATE;
  const std::string digest = ks::checked_enrolment_digest(base, pem);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(ks::checked_enrolment_digest(std::nullopt, std::nullopt), "none");
  const std::vector<std::pair<std::string, std::function<void(ks::Enrolment&, std::string&)>>> changes = {
      {"url", [](ks::Enrolment& e, std::string&) { e.api_url = "https://elsewhere.example/telemetry"; }},
      {"token", [](ks::Enrolment& e, std::string&) { e.device_token = "tok-other"; }},
      {"organization", [](ks::Enrolment& e, std::string&) { e.organization_code = "OTHER"; }},
      {"number", [](ks::Enrolment& e, std::string&) { e.device_number = "PC-0018"; }},
      {"label", [](ks::Enrolment& e, std::string&) { e.device_label += " "; }},
      {"ca path", [](ks::Enrolment& e, std::string&) { e.ca_bundle = "C:\\certs\\other.pem"; }},
      {"heartbeat", [](ks::Enrolment& e, std::string&) { e.heartbeat_interval.reset(); }},
      {"ca bytes", [](ks::Enrolment&, std::string& bytes) { bytes.back() = ' '; }},
      // A value's end moved into the next one.
      {"boundary",
       [](ks::Enrolment& e, std::string&) {
         e.organization_code += e.device_number.substr(0, 1);
         e.device_number.erase(0, 1);
       }},
  };
  for (const auto& [name, change] : changes) {
    auto e = *base;
    std::string bytes = pem;
    change(e, bytes);
    EXPECT_NE(ks::checked_enrolment_digest(e, bytes), digest) << name;
  }
  EXPECT_NE(ks::checked_enrolment_digest(base, std::nullopt), digest);
}

// The set-up's log: its folders are made, a run appends to what an earlier
// run left (the byte-order mark only once), and a name planted where the log
// goes (a folder, a second name of another file, a link) is refused with
// nothing written to what it leads to.
TEST(SetupLog, TheLogIsNeverOpenedThroughAPlantedName) {
  const auto dir = kavrel::test::scratch_dir();
  const auto log = dir / "new folder" / "setup.log";
  for (const std::string& text : {std::string("a\0", 2), std::string("b\0", 2)}) {
    auto file = ks::open_setup_log(log);
    kavrel::platform::append_to_log_file(file, text);
  }
  EXPECT_EQ(kavrel::test::read_file(log), std::string("\xFF\xFE"
                                                      "a\0b\0",
                                                      6));

  const auto victim = dir / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "keep";
  std::filesystem::create_directories(dir / "folder.log");
  std::filesystem::create_hard_link(victim, dir / "second-name.log");
  std::vector<std::filesystem::path> planted = {dir / "folder.log", dir / "second-name.log"};
  // Under Wine a Unix link is no reparse point but the file itself.
  if (!kavrel::platform::is_windows()) {
    std::filesystem::create_symlink(victim, dir / "link.log");
    std::filesystem::create_symlink(dir / "not-there.txt", dir / "dangling.log");
    planted.insert(planted.end(), {dir / "link.log", dir / "dangling.log"});
  }
  for (const auto& path : planted) EXPECT_THROW(ks::open_setup_log(path), Failure) << path;
  EXPECT_EQ(kavrel::test::read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-there.txt"));

  // A folder on the way that is a link: nothing is made or written through
  // it, at any depth below it. (Wine makes no links of its own: the set-up's
  // run under Wine shows a link made from Linux.)
  const auto target = dir / "target";
  std::filesystem::create_directories(target);
  std::error_code no_links;
  std::filesystem::create_directory_symlink(target, dir / "lnk", no_links);
  if (!no_links) {
    for (const auto& path : {dir / "lnk" / "setup.log", dir / "lnk" / "made-by-setup" / "setup.log"})
      EXPECT_THROW(ks::open_setup_log(path), Failure) << path;
    EXPECT_TRUE(std::filesystem::is_empty(target));
  }
  // Only an absolute path names a log.
  EXPECT_THROW(ks::open_setup_log("setup.log"), Failure);
}

// Relative paths are made absolute once, against the folder the set-up was
// started in, so that later steps in other folders read the same file.
TEST(SetupEnrolment, ARelativeCaBundleIsTakenFromTheWorkingFolder) {
  const auto dir = kavrel::test::scratch_dir();
  auto args = good_args();
  args.push_back("/CA_BUNDLE=in/../certs/ca.pem");
  const auto e = ks::parse_enrolment(args, dir);
  ASSERT_TRUE(e && e->ca_bundle);
  EXPECT_EQ(kavrel::platform::to_path(*e->ca_bundle), (dir / "certs" / "ca.pem").lexically_normal());
}

// A share or one of the system's namespaces is absolute as written: never
// joined to the working folder, no separator of its root cut off (a path on
// the local drive would be one that any user may create).
TEST(SetupEnrolment, SharePathsAreTakenAsWritten) {
  const auto dir = kavrel::test::scratch_dir();
  // An enrolment file that names its CA bundle by a drive and a name alone
  // is refused wherever the file stands.
  kavrel::test::write_file(dir / "drive-relative.txt",
                           "API_URL=https://p.example/telemetry\nDEVICE_TOKEN=tok\nORGANIZATION_CODE=acme\n"
                           "CA_BUNDLE=C:ca.pem\n");
  EXPECT_NE(refusal({"/CONFIG=" + kavrel::platform::from_path(dir / "drive-relative.txt")})
                .find("Invalid /CA_BUNDLE=: a path on a drive must begin at the drive's root"),
            std::string::npos);
  for (const std::string path : {"\\\\nas01\\deploy\\ca.pem", "//nas01/deploy/ca.pem", "\\\\?\\C:\\certs\\ca.pem",
                                 "\\\\?\\UNC\\nas01\\deploy\\ca.pem", "\\\\.\\C:\\certs\\ca.pem"}) {
    EXPECT_EQ(ks::absolute_path(path, dir), path);
    auto args = good_args();
    args.push_back("/CA_BUNDLE=" + path);
    const auto e = ks::parse_enrolment(args, dir);
    ASSERT_TRUE(e && e->ca_bundle) << path;
    EXPECT_EQ(*e->ca_bundle, path);
  }
}

TEST(SetupCommandLine, TheProgramsNameIsSkippedByItsOwnRule) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\"C:\\Program Files\\kavrel-setup.exe\" /S /LOG=x", {"/S", "/LOG=x"}},
      {"kavrel-setup.exe", {}},
      {"C:\\t\\setup.exe \"/DEVICE_LABEL=Room /D=C:\\K\"", {"/DEVICE_LABEL=Room /D=C:\\K"}},
      // The name's quotes know no backslash escapes.
      {"\"C:\\a b\\\" /S", {"/S"}},
      {"  setup.exe\t/S", {"/S"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(ks::command_line_arguments(line), expected) << line;
  EXPECT_THROW(ks::command_line_arguments("setup.exe /DEVICE_LABEL=" + std::string(3 * 32767, 'x')), Failure);
}

TEST(SetupCommandLine, SilenceInAnyLetterCase) {
  for (const char* arg : {"/S", "/s", "/VERYSILENT", "/verysilent"})
    EXPECT_TRUE(ks::parse_switches({arg}).quiet()) << arg;
  EXPECT_FALSE(ks::parse_switches({"/SUPPRESSMSGBOXES", "/SILENTLY"}).quiet());
  EXPECT_EQ(ks::parse_switches({"/d=C:\\Program Files\\K"}).install_folder, "C:\\Program Files\\K");
}

TEST(SetupEnrolment, AHeartbeatBelowThirtyIsTakenAndSaidToBeRaised) {
  for (const auto& [given, note] : std::vector<std::pair<std::string, bool>>{
           {"0", true}, {"29", true}, {"30", false}, {"100", false}, {"007", true}}) {
    auto args = good_args();
    args.push_back("/HEARTBEAT_INTERVAL=" + given);
    const auto e = ks::parse_enrolment(args);
    ASSERT_TRUE(e) << given;
    EXPECT_EQ(e->heartbeat_interval, given);
    const auto summary = ks::enrolment_summary(*e);
    EXPECT_EQ(summary.back(), "Heartbeat interval: " + given + " s" + (note ? " (the agent raises it to 30 s)" : ""));
  }
}

// An enrolment file gives the same enrolment as the command line, by the
// same rules; a parameter in both places is refused.
// One command line for a fleet: the enrolment file's path may name the
// computer, and an enrolment without a device number or label takes the
// computer's name for them (an empty one counts as none, as the package
// cannot tell the two apart).
TEST(SetupEnrolment, TheComputersNameStandsInThePathAndForAMissingNumberOrLabel) {
  const auto dir = kavrel::test::scratch_dir();
  const std::string base = "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\nDEVICE_TOKEN=" + TOKEN +
                           "\nORGANIZATION_CODE=acme\n";
  kavrel::test::write_file(dir / "Ws-042.txt", base);
  kavrel::test::write_file(dir / "Ws-042-named.txt", base + "DEVICE_NUMBER=pc-9\nDEVICE_LABEL=Desk 9\n");
  kavrel::test::write_file(dir / "Ws-042-empty.txt", base + "DEVICE_NUMBER=\nDEVICE_LABEL= \n");
  struct Case {
    std::string config, number, label;
    bool number_from_name, label_from_name;
  };
  const std::vector<Case> cases = {
      {"%COMPUTERNAME%.txt", "WS-042", "Ws-042", true, true},
      {"%computername%-named.txt", "PC-9", "Desk 9", false, false},
      {"[ComputerName]-named.txt", "PC-9", "Desk 9", false, false},
      {"%COMPUTERNAME%-empty.txt", "WS-042", "Ws-042", true, true},
  };
  for (const auto& c : cases) {
    const auto e = ks::parse_enrolment({"/CONFIG=" + c.config}, dir, std::string("Ws-042"));
    ASSERT_TRUE(e) << c.config;
    EXPECT_EQ(e->device_number, c.number) << c.config;
    EXPECT_EQ(e->device_label, c.label) << c.config;
    EXPECT_EQ(e->number_is_computer_name, c.number_from_name) << c.config;
    EXPECT_EQ(e->label_is_computer_name, c.label_from_name) << c.config;
    const auto summary = ks::enrolment_summary(*e);
    EXPECT_EQ(
        std::count_if(summary.begin(), summary.end(),
                      [](const std::string& line) { return line.find("the computer's name") != std::string::npos; }),
        (c.number_from_name ? 1 : 0) + (c.label_from_name ? 1 : 0))
        << c.config;
  }
  // On the command line, the label alone may be left out.
  auto args = good_args();
  std::erase_if(args, [](const std::string& a) { return a.rfind("/DEVICE_LABEL=", 0) == 0; });
  const auto e = ks::parse_enrolment(args, {}, std::string("WS-7"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->device_number, "PC-0017");
  EXPECT_EQ(e->device_label, "WS-7");
  // A name that cannot stand in a path (or none) is refused, never put there.
  for (const std::string& name : {std::string(""), std::string(".."), std::string("a\\b"), std::string("a/b"),
                                  std::string("x y"), std::string(64, 'a')}) {
    try {
      ks::parse_enrolment({"/CONFIG=" + kavrel::platform::from_path(dir) + "/%COMPUTERNAME%.txt"}, dir, name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find("the computer's name cannot stand for %COMPUTERNAME%"), std::string::npos)
          << f.what();
    }
  }
  EXPECT_EQ(ks::with_computer_name("\\\\nas\\enrol\\%ComputerName%\\[COMPUTERNAME].txt", "PC1"),
            "\\\\nas\\enrol\\PC1\\PC1.txt");
  EXPECT_EQ(ks::with_computer_name("C:\\enrol\\100%\\x.txt", ""), "C:\\enrol\\100%\\x.txt");
}

// On an enrolled computer, a new token or a new label alone changes only
// that; anything else given is a new enrolment, refused when not whole.
TEST(SetupEnrolment, ATokenOrLabelAloneChangesOnlyThatOnAnEnrolledComputer) {
  const std::map<std::string, std::string> standing = {
      {"KAVREL_API_URL", "https://p.example/kavrel-api/api/v1/telemetry"},
      {"KAVREL_DEVICE_TOKEN", "tok-old"},
      {"KAVREL_ORGANIZATION_CODE", "ACME"},
      {"KAVREL_DEVICE_NUMBER", "PC-1"},
      {"KAVREL_DEVICE_LABEL", "Front desk"},
      {"KAVREL_HEARTBEAT_INTERVAL", "45"}};
  const auto dir = kavrel::test::scratch_dir();
  kavrel::test::write_file(dir / "rotate.txt", "DEVICE_TOKEN=tok-file\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string token, label, changed;
  };
  const std::vector<Case> cases = {
      {{"/DEVICE_TOKEN= tok-new "}, "tok-new", "Front desk", "Changed: DEVICE_TOKEN;"},
      {{"/CONFIG=rotate.txt"}, "tok-file", "Front desk", "Changed: DEVICE_TOKEN;"},
      {{"/DEVICE_LABEL=Reception"}, "tok-old", "Reception", "Changed: DEVICE_LABEL;"},
      {{"/DEVICE_LABEL=Reception", "/DEVICE_TOKEN=tok-new"},
       "tok-new",
       "Reception",
       "Changed: DEVICE_LABEL, DEVICE_TOKEN;"},
  };
  for (const auto& c : cases) {
    const auto e = ks::parse_enrolment(c.args, dir, std::string("WS-1"), standing);
    ASSERT_TRUE(e) << c.args[0];
    EXPECT_EQ(e->device_token, c.token);
    EXPECT_EQ(e->device_label, c.label);
    EXPECT_EQ(e->api_url, "https://p.example/kavrel-api/api/v1/telemetry");
    EXPECT_EQ(e->organization_code, "ACME");
    EXPECT_EQ(e->device_number, "PC-1");
    EXPECT_EQ(e->heartbeat_interval, "45");
    EXPECT_FALSE(e->label_is_computer_name);
    const auto summary = ks::enrolment_summary(*e);
    EXPECT_TRUE(std::any_of(summary.begin(), summary.end(), [&](const std::string& line) {
      return line.rfind(c.changed, 0) == 0;
    })) << c.changed;
  }
  // An empty label alone is nothing given: the enrolment stays.
  EXPECT_FALSE(ks::parse_enrolment({"/DEVICE_LABEL= "}, dir, std::string("WS-1"), standing));
  // More than a token or label is a new enrolment, whole or refused.
  auto refused = [&](const std::vector<std::string>& args, const std::map<std::string, std::string>& on) {
    try {
      ks::parse_enrolment(args, dir, std::string("WS-1"), on);
    } catch (const Failure& f) {
      return std::string(f.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(refused({"/DEVICE_TOKEN=t", "/DEVICE_NUMBER=PC-2"}, standing).rfind("Missing parameter /API_URL=", 0), 0u);
  // Without a whole standing enrolment, a token alone is no enrolment.
  auto partial = standing;
  partial.erase("KAVREL_DEVICE_LABEL");
  EXPECT_EQ(refused({"/DEVICE_TOKEN=t"}, partial).rfind("Missing parameter /API_URL=", 0), 0u);
  EXPECT_EQ(refused({"/DEVICE_TOKEN=t"}, {}).rfind("Missing parameter /API_URL=", 0), 0u);
}

TEST(SetupEnrolmentFile, GivesTheSameEnrolmentAsTheCommandLine) {
  const auto dir = kavrel::test::scratch_dir();
  kavrel::test::write_file(dir / "enrol.txt",
                           "\xEF\xBB\xBF# Kavrel enrolment\r\n"
                           "API_URL= https://portal.example/kavrel-api/api/v1/telemetry/ \r\n"
                           "device_token=" +
                               TOKEN +
                               "\r\n\r\n"
                               "ORGANIZATION_CODE= acme \n"
                               "DEVICE_NUMBER=pc-0017\n"
                               "DEVICE_LABEL=  Sala de juntas 2 = A\n"
                               "CA_BUNDLE=certs/ca.pem\n");
  const auto e = ks::parse_enrolment({"/S", "/CONFIG=enrol.txt"}, dir);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->api_url, "https://portal.example/kavrel-api/api/v1/telemetry/");
  EXPECT_EQ(e->device_token, TOKEN);
  EXPECT_EQ(e->organization_code, "ACME");
  EXPECT_EQ(e->device_number, "PC-0017");
  EXPECT_EQ(e->device_label, "Sala de juntas 2 = A");
  // A CA bundle named in the file is found beside the file.
  EXPECT_EQ(kavrel::platform::to_path(*e->ca_bundle), (dir / "certs" / "ca.pem").lexically_normal());
  // The rest may come from the command line.
  kavrel::test::write_file(dir / "token-only.txt", "DEVICE_TOKEN=" + TOKEN + "\n");
  auto args = good_args();
  std::erase_if(args, [](const std::string& a) { return a.rfind("/DEVICE_TOKEN=", 0) == 0; });
  args.push_back("/config=" + kavrel::platform::from_path(dir / "token-only.txt"));
  const auto mixed = ks::parse_enrolment(args);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->device_token, TOKEN);
}

TEST(SetupEnrolmentFile, BadFilesAreRefusedWithoutTheirValues) {
  const auto dir = kavrel::test::scratch_dir();
  const std::string whole = "API_URL=https://portal.example/kavrel-api/api/v1/telemetry\nDEVICE_TOKEN=" + TOKEN +
                            "\nORGANIZATION_CODE=acme\nDEVICE_NUMBER=pc-1\nDEVICE_LABEL=x\n";
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {whole,
       {"/DEVICE_TOKEN=" + TOKEN},
       "Parameter /DEVICE_TOKEN= is given both on the command line and in the /CONFIG= file"},
      {whole + "DEVICE_TOKEN=" + TOKEN + "\n", {}, "line 6: DEVICE_TOKEN is given twice"},
      {whole + "DEVICE_TOKEN " + TOKEN + "\n", {}, "line 6 is not NAME=value"},
      {whole + "DEVICE_TOKN=" + TOKEN + "\n", {}, "line 6: unknown parameter DEVICE_TOKN"},
      {whole + "LOG=C:\\x.log\n", {}, "line 6: unknown parameter LOG"},
      {whole + "HEARTBEAT_INTERVAL=soon\n", {}, "Invalid /HEARTBEAT_INTERVAL="},
      {"API_URL=http://portal.example/telemetry\nDEVICE_TOKEN=" + TOKEN +
           "\nORGANIZATION_CODE=a\nDEVICE_NUMBER=b\nDEVICE_LABEL=c\n",
       {},
       "KAVREL_API_URL must use HTTPS"},
      {"DEVICE_TOKEN=" + TOKEN + "\n", {}, "Missing parameter /API_URL="},
      {"DEVICE_TOKEN=" + TOKEN + "\xFF\n", {}, "the file is not UTF-8 text"},
      {"# nothing\n", {}, "the file gives no parameter"},
      {std::string(ks::MAX_CONFIG_FILE + 1, '#'), {}, "the file is larger than"},
  };
  int n = 0;
  for (const auto& [text, extra, expected] : cases) {
    const auto file = dir / ("enrol-" + std::to_string(++n) + ".txt");
    kavrel::test::write_file(file, text);
    std::vector<std::string> args = {"/CONFIG=" + kavrel::platform::from_path(file)};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string message = refusal(args);
    EXPECT_NE(message.find(expected), std::string::npos) << n << ": " << message;
    EXPECT_EQ(message.find("tok-3F9a"), std::string::npos) << message;
  }
  EXPECT_NE(refusal({"/CONFIG=" + kavrel::platform::from_path(dir / "missing.txt")}).find("the file cannot be read"),
            std::string::npos);
  EXPECT_NE(refusal({"/CONFIG=a", "/CONFIG=b"}).find("Parameter /CONFIG= is given twice"), std::string::npos);
}

TEST(SetupFolder, TheInstallFolderIsCheckedStrictly) {
  const std::string pf = "C:\\Program Files";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\Kavrel", ""},
      {"c:\\program files\\Acme\\Kavrel Agent", ""},
      {"C:\\Program Files", "must be below C:\\Program Files"},
      {"C:\\Program FilesX\\K", "must be below"},
      {"C:\\Users\\Public\\K", "must be below"},
      {"D:\\Program Files\\K", "must be below"},
      {"Program Files\\K", "must be a full path"},
      {"\\\\server\\share\\K", "must be a full path"},
      {"C:\\Program Files\\..\\Users\\K", "part"},
      {"C:\\Program Files\\.\\K", "part"},
      {"C:\\Program Files\\\\K", "part"},
      {"C:\\Program Files\\K.", "part"},
      {"C:\\Program Files\\K /API_URL=https:", "not allowed"},
      {"C:\\Program Files\\K\" x", "not allowed"},
      {"C:\\Program Files\\K\\tok-3F9a-secret /DEVICE_TOKEN=tok-3F9a-secret", "not allowed"},
      {"C:\\Program Files/K", "not allowed"},
      {"C:\\Program Files\\" + std::string(190, 'k'), "longer than 200"},
      // Names Windows keeps for devices, in any part, case and extension.
      {"C:\\Program Files\\NUL", "for a device (NUL)"},
      {"C:\\Program Files\\con\\Kavrel", "for a device (con)"},
      {"C:\\Program Files\\Kavrel\\com1.log", "for a device (com1.log)"},
      {"C:\\Program Files\\LPT9 .x", "for a device"},
      {"C:\\Program Files\\AUX\\K", "for a device"},
      {"C:\\Program Files\\CONIN$", "for a device"},
      {"C:\\Program Files\\COM0", ""},
      {"C:\\Program Files\\NULL\\CONSOLE\\COM10", ""},
  };
  for (const auto& [folder, expected] : cases) {
    const std::string got = kavrel::test::failure_of([&] { ks::check_install_folder(folder, pf); }, "");
    if (expected.empty())
      EXPECT_EQ(got, "") << folder;
    else
      EXPECT_NE(got.find(expected), std::string::npos) << folder << ": " << got;
    EXPECT_EQ(got.find("tok-3F9a"), std::string::npos) << got;
  }
}

// A new install folder may be missing, empty, or one that a Kavrel Agent
// set-up left; a folder holding anything else is not taken over.
TEST(SetupFolder, AFolderOfSomethingElseIsNotTakenOver) {
  const auto root = kavrel::test::scratch_dir();
  std::filesystem::create_directories(root / "empty");
  std::filesystem::create_directories(root / "ours" / "assets");
  std::ofstream(root / "ours" / "kavrel_agent.exe") << "MZ";
  std::filesystem::create_directories(root / "foreign");
  std::ofstream(root / "foreign" / "tool.exe") << "MZ";
  std::filesystem::create_directories(root / "foreign-folder" / "data");
  std::ofstream(root / "a-file") << "x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", ""},
      {"empty", ""},
      {"ours", ""},
      {"foreign", "already holds other files"},
      {"foreign-folder", "already holds other files"},
      {"a-file", "exists and is not a folder"},
  };
  for (const auto& [name, expected] : cases) {
    std::string got;
    try {
      ks::check_folder_is_free(root / name);
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, kavrel::FailureKind::ValidationError);
      got = f.what();
    }
    if (expected.empty())
      EXPECT_EQ(got, "") << name;
    else
      EXPECT_NE(got.find(expected), std::string::npos) << name << ": " << got;
  }
}

TEST(SetupFolder, AnUpdateStaysWhereTheProductIs) {
  const std::string pf = "C:\\Program Files";
  auto folder_for = [&](const std::vector<std::string>& args, const std::string& installed) {
    try {
      return ks::install_folder_for(ks::parse_switches(args), pf, installed);
    } catch (const Failure& f) {
      return std::string("refused: ") + f.what();
    }
  };
  EXPECT_EQ(folder_for({}, ""), "C:\\Program Files\\Kavrel Agent");
  EXPECT_EQ(folder_for({"/D=C:\\Program Files\\Acme K\\"}, ""), "C:\\Program Files\\Acme K");
  EXPECT_EQ(folder_for({}, "C:\\Program Files\\Acme K"), "C:\\Program Files\\Acme K");
  EXPECT_EQ(folder_for({"/D=c:\\program files\\acme k"}, "C:\\Program Files\\Acme K"), "C:\\Program Files\\Acme K");
  EXPECT_NE(folder_for({"/D=C:\\Program Files\\Other"}, "C:\\Program Files\\Acme K")
                .find("refused: Invalid /D=: Kavrel Agent is installed in C:\\Program Files\\Acme K"),
            std::string::npos);
  EXPECT_NE(folder_for({"/D=C:\\K2"}, "").find("refused: Invalid /D=: the folder must be below"), std::string::npos);
  EXPECT_NE(folder_for({}, "relative\\x").find("refused: "), std::string::npos);
}

TEST(SetupVersion, TheLogSaysWhichVersionReplacesWhich) {
  EXPECT_EQ(ks::version_change("", "1.4.3"), "Installing version 1.4.3 (not installed before)");
  EXPECT_EQ(ks::version_change("1.4.2", "1.4.3"), "Version 1.4.3 replaces version 1.4.2");
  EXPECT_EQ(ks::version_change("1.4.3", "1.4.3"), "Version 1.4.3 is installed again over itself");
  EXPECT_EQ(ks::version_change("1.10.0", "1.4.3"), "Version 1.4.3 replaces the newer version 1.10.0 (a downgrade)");
  EXPECT_EQ(ks::version_change("1.4.3", "1.10.0"), "Version 1.10.0 replaces version 1.4.3");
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

// The uninstall's (and a failed first install's) removal of the agent's
// data: its own folders go, the logs stay, and a link planted where the data
// folder or one of its folders stands is never followed: what it leads to
// stays whole, and rules kept in a folder that is not ours are never applied.
TEST(SetupRemoval, TheDataFolderIsRemovedWithoutFollowingAnyLink) {
  namespace fs = std::filesystem;
  using kavrel::test::make_symlink;
  using kavrel::test::write_file;
  struct Case {
    std::string name;
    std::string link;  // the place of the link, below the computer's ProgramData; empty: none
  };
  const std::vector<Case> cases = {
      {"no link", ""},
      {"the data folder is a link", "KavrelAgent"},
      {"public is a link", "KavrelAgent/public"},
      {"updates is a link", "KavrelAgent/updates"},
      {"a backup job's folder is a link", "KavrelAgent/backup-jobs/job-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = kavrel::test::scratch_dir();
    const fs::path programdata = dir / "ProgramData";
    const fs::path data = programdata / "KavrelAgent";
    const fs::path victim = dir / "victim";
    // The user's folder holds folders of the data folder's names too: a walk
    // by path through a linked data folder would empty them.
    for (const char* folder : {"sub", "public", "updates"}) {
      fs::create_directories(victim / folder);
      write_file(victim / folder / "kept.txt", "kept");
    }
    write_file(victim / ks::KEPT_RULES_FILE, "D:(A;;KA;;;WD)\r\n");
    fs::create_directories(programdata);
    if (c.link != "KavrelAgent") {
      fs::create_directories(data / "logs");
      write_file(data / "logs" / "agent.log", "log");
      for (const char* folder : ks::REMOVED_DATA_FOLDERS) {
        fs::create_directories(data / folder / "inner");
        write_file(data / folder / "inner" / "file.txt", "x");
      }
    }
    if (!c.link.empty()) {
      kavrel::test::remove_tree(programdata / c.link);
      make_symlink(victim, programdata / c.link);
    }
    if (c.link == "KavrelAgent") {
      EXPECT_NE(ks::restore_system_account_rules(data / ks::KEPT_RULES_FILE).find("is not a folder of ours"),
                std::string::npos);
    }
    const auto lines = ks::remove_agent_data(data);
    for (const char* folder : {"sub", "public", "updates"})
      EXPECT_EQ(kavrel::test::read_file(victim / folder / "kept.txt"), "kept") << folder;
    EXPECT_EQ(kavrel::test::read_file(victim / ks::KEPT_RULES_FILE), "D:(A;;KA;;;WD)\r\n");
    if (c.link == "KavrelAgent") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("is not a folder of ours"), std::string::npos) << lines[0];
      continue;
    }
    EXPECT_EQ(kavrel::test::read_file(data / "logs" / "agent.log"), "log");
    if (kavrel::platform::is_windows() && !c.link.empty()) continue;  // Wine may keep a Unix link: see FileStatus
    EXPECT_TRUE(lines.empty()) << lines[0];
    for (const char* folder : ks::REMOVED_DATA_FOLDERS) EXPECT_FALSE(fs::exists(data / folder)) << folder;
    // Without the logs the folder goes too.
    kavrel::test::remove_tree(data / "logs");
    EXPECT_TRUE(ks::remove_agent_data(data).empty());
    EXPECT_FALSE(fs::exists(data));
    EXPECT_TRUE(fs::exists(programdata));
  }
}
