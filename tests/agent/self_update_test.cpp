// The agent update's checks, folder and scripts, without a portal. The
// download itself runs against the test portal in tests/e2e.
#include "agent/actions/self_update.hpp"

#include <gtest/gtest.h>

#include "agent/actions/self_update_detail.hpp"
#include "agent/config.hpp"
#include "agent/tasks.hpp"
#include "doubles/double_control.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "support/protected.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"

namespace ka = kavrel::agent;
namespace kd = kavrel::agent::detail;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::DoubleDir;
using kavrel::test::ScopedEnv;
using kavrel::test::scratch_dir;
using nlohmann::ordered_json;

namespace {

// Passes the digest check as it stands: 64 characters, each a hexadecimal digit. A test that
// varies the URL or the version can therefore be refused only for what it varies.
const std::string kDigest(64, 'a');

// Asked of the code under test, so the URLs built here stay acceptable when the built-in origin
// changes.
std::string prefix() { return kd::allowed_installer_prefix(); }

// There is no signer_subject member here, and update_request reads a missing member as empty text.
ordered_json parameters(const std::string& url, const std::string& digest, const std::string& version) {
  return {{"installer_url", url}, {"installer_sha256", digest}, {"target_version", version}};
}

// Goes through update_request first, as the check expects values that are already trimmed and
// lower-cased. That is why padded URLs and capital digests are accepted below. An empty result
// means the update is allowed.
std::string refusal(const std::string& url, const std::string& digest = kDigest, const std::string& version = "1.5.0") {
  return kd::update_refusal(kd::update_request(parameters(url, digest, version)), prefix());
}

}  // namespace

// The parameters would pass each check, so the platform alone decides the answer. A bad URL here
// would leave open which of the two refused the task.
TEST(SelfUpdate, RefusedOutsideWindowsWithoutAProcessOrAFolder) {
  if (kp::is_windows()) GTEST_SKIP() << "the update runs on Windows";
  const DoubleDir doubles("self-update-refusal");
  const fs::path data = scratch_dir();
  // Points the update at an empty scratch folder, where a KavrelAgent folder made by mistake would
  // show.
  ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
  const ordered_json task = {
      {"id", 5}, {"action", "update_agent"}, {"parameters", parameters(prefix() + "x.exe", kDigest, "1.5.0")}};
  const ka::TaskResult result = ka::execute_agent_task(task);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "Agent update is only supported on Windows");
  EXPECT_EQ(doubles.runs("powershell"), 0);
  EXPECT_FALSE(fs::exists(data / "KavrelAgent"));
}

// Values need not be JSON strings: the number 2 is read as "2" and null as empty text. Blanks,
// tabs and line ends go from both ends, and only the digest changes case, since a URL's path
// depends on it.
TEST(SelfUpdate, ParametersAreTextTrimmedAndTheDigestLowerCased) {
  const auto request = kd::update_request(ordered_json::parse(
      R"({"installer_url": "  https://h/downloads/a.exe\t", "installer_sha256": " ABCdef\n",
          "target_version": 2, "signer_subject": null})"));
  EXPECT_EQ(request.installer_url, "https://h/downloads/a.exe");
  EXPECT_EQ(request.installer_sha256, "abcdef");
  EXPECT_EQ(request.target_version, "2");
  EXPECT_EQ(request.signer_subject, "");
  // An object with no members at all gives four empty texts instead of an exception; their sum is
  // empty only if each of them is.
  const auto empty = kd::update_request(ordered_json::object());
  EXPECT_EQ(empty.installer_url + empty.installer_sha256 + empty.target_version + empty.signer_subject, "");
}

TEST(SelfUpdate, OnlyThePortalsDownloadPathIsAuthorized) {
  const std::string origin = ka::PORTAL_ORIGIN;
  const std::string host = origin.substr(std::string("https://").size());
  const std::string denied = "Installer URL is not authorized";
  const std::pair<std::string, std::string> cases[] = {
      {origin + "/downloads/KavrelSetup-1.5.0.exe", ""},
      {"  " + origin + "/downloads/a/b.exe ", ""},
      {"https://downloads.example.org/downloads/a.exe", denied},  // another host
      {origin + ".example.org/downloads/a.exe", denied},          // a host that only begins like it
      {origin + "/kavrel-api/downloads/a.exe", denied},           // another path of the portal
      {origin + "/Downloads/a.exe", denied},
      {origin + "/downloads", denied},
      {"HTTPS://" + host + "/downloads/a.exe", denied},  // the scheme in capitals
      {"http://" + host + "/downloads/a.exe", denied},
      {"", denied},
      // Only a file under the downloads path: libcurl would remove dot
      // segments before sending, and the portal decodes encoded ones.
      {origin + "/downloads/../dev/api/devices", denied},
      {origin + "/downloads/a/../../dev/api/devices", denied},
      {origin + "/downloads/./a.exe", denied},
      {origin + "/downloads/a/..", denied},
      {origin + "/downloads/%2e%2e/dev/api/devices", denied},
      {origin + "/downloads/%2E%2E/dev", denied},
      {origin + "/downloads/.%2e/dev", denied},
      {origin + "/downloads/..%2fdev", denied},
      {origin + "/downloads/..%2Fdev", denied},
      {origin + "/downloads/..%5cdev", denied},
      {origin + "/downloads/..\\dev", denied},
      {origin + "/downloads/a..b/c...exe", ""},
      {origin + "/downloads/Kavrel_Setup~2-1.5.0.exe", ""},
      // Nothing but letters, digits, "._~-" and "/" after the prefix:
      // doubly encoded, overlong UTF-8 and %u dots, a parameter, NUL, a
      // query or fragment, an empty segment, or no file at all.
      {origin + "/downloads/%252e%252e/dev", denied},
      {origin + "/downloads/..;/dev", denied},
      {origin + "/downloads/%c0%ae%c0%ae/dev", denied},
      {origin + "/downloads/%u002e%u002e/dev", denied},
      {origin + "/downloads/a.exe%00.txt", denied},
      {origin + "/downloads/a%20b.exe", denied},
      {origin + "/downloads/a.exe?from=../x", denied},
      {origin + "/downloads/a.exe#x", denied},
      {origin + "/downloads/a//b.exe", denied},
      {origin + "/downloads/a/", denied},
      {origin + "/downloads/", denied},
      {origin + "/downloads/a\xc3\xa9.exe", denied},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(refusal(url), expected) << url;
}

TEST(SelfUpdate, TheDigestMustBe64HexadecimalDigits) {
  const std::string url = prefix() + "a.exe";
  const std::string invalid = "Installer SHA-256 is invalid";
  // Sixteen different digits four times over make 64, so each hexadecimal digit is tried in its
  // lower-case form.
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Lengths 63 and 65 sit on either side of the limit. The digest with a "g" and the one with a
  // blank at index 32 both keep 64 characters, so only the look at each character can refuse them.
  // Blanks at the ends are gone before the count, unlike the one in the middle.
  const std::pair<std::string, std::string> cases[] = {
      {digest, ""},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", ""},
      {" \t" + digest + "\n ", ""},
      {digest.substr(1), invalid},
      {digest + "0", invalid},
      {"g" + digest.substr(1), invalid},
      {digest.substr(0, 32) + " " + digest.substr(33), invalid},
      {"", invalid},
  };
  for (const auto& [sha, expected] : cases) EXPECT_EQ(refusal(url, sha), expected) << sha;
  // The URL is looked at first.
  EXPECT_EQ(refusal("https://elsewhere.example/downloads/a.exe", "x"), "Installer URL is not authorized");
}

// The version becomes part of a file name, so separators, drive colons, wildcards and quotes are
// refused. Length 64 is the last one accepted. "." and ".." are refused although the dot is
// allowed, while "..." passes; " .. " is trimmed to ".." first. The text with a zero byte is built
// with its length, 3, because the literal alone would end after "a".
TEST(SelfUpdate, TheVersionMustBeOnePlainName) {
  const std::string url = prefix() + "a.exe";
  const std::string refused = "Target version is not a plain file name";
  // 1 to 64 of "0-9 A-Z a-z . _ + -"; empty names the file "update".
  const std::pair<std::string, std::string> cases[] = {
      {"1.5.0", ""},
      {"", ""},
      {"1.5.0-beta+7_x64", ""},
      {"...", ""},
      {std::string(64, '9'), ""},
      {std::string(65, '9'), refused},
      {std::string(206, '1'), refused},
      {"1.5.0-beta+7 (x64)", refused},
      {"o'neil", refused},
      {"1.[5]", refused},
      {"1.5\xE2\x80\xAE", refused},  // U+202E: the name would display reversed
      {"1.5.\xC3\xA9", refused},
      {"..\\..\\x", refused},
      {"a/b", refused},
      {"c:x", refused},
      {".", refused},
      {"..", refused},
      {" .. ", refused},
      {std::string("a\0b", 3), refused},
      {"a\nb", refused},
      {"a*b", refused},
      {"a?", refused},
      {"a|b", refused},
      {"<a>", refused},
      {"a\"b", refused},
  };
  for (const auto& [version, expected] : cases) EXPECT_EQ(refusal(url, kDigest, version), expected) << version;
  EXPECT_EQ(kd::installer_file_name("1.5.0"), "KavrelInstaller-1.5.0.exe");
  EXPECT_EQ(kd::installer_file_name(""), "KavrelInstaller-update.exe");
}

// Nothing is created, downloaded or started for a refused task.
// The signer subject is checked before anything is downloaded: bounded, and
// free of control characters; quotes and the like pass (it travels as
// Base64).
TEST(SelfUpdate, TheSignerSubjectIsPlainAndBounded) {
  const std::string refused = "Signer subject is not a plain text of at most 256 bytes";
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"Kavrel", ""},
      {"CN=O'Brien \"$(x)\" `n; \u00f1", ""},
      {std::string(256, 's'), ""},
      {std::string(257, 's'), refused},
      {"Kavrel\nCN=Other", refused},
      {std::string("Kavrel\0x", 8), refused},
      {"Kavrel\x7f", refused},
  };
  for (const auto& [subject, want] : rows) {
    ordered_json p = parameters(prefix() + "a.exe", kDigest, "1.5.0");
    p["signer_subject"] = subject;
    EXPECT_EQ(kd::update_refusal(kd::update_request(p), prefix()), want) << subject.substr(0, 40);
  }
}

// Nothing is created, downloaded or started for a refused task.
TEST(SelfUpdate, RefusalsComeBeforeAnyFolderIsMade) {
  // Calls run_agent_update directly: through execute_agent_task, the platform check would answer
  // first outside Windows and these refusals would not be reached.
  const DoubleDir doubles("self-update-before-folder");
  const fs::path data = scratch_dir();
  ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
  for (const std::string version : {"..\\..\\x", "a/b", "c:x", ".", ".."}) {
    const auto result = kd::run_agent_update(parameters(prefix() + "a.exe", kDigest, version));
    EXPECT_EQ(result.exit_code, 1u) << version;
    EXPECT_EQ(result.stderr_text, "Target version is not a plain file name") << version;
  }
  // In this call and the next, one parameter is wrong and the others are valid, so the message
  // shows which check refused it.
  EXPECT_EQ(kd::run_agent_update(parameters("https://elsewhere.example/downloads/a.exe", kDigest, "1")).stderr_text,
            "Installer URL is not authorized");
  EXPECT_EQ(kd::run_agent_update(parameters(prefix() + "a.exe", "x", "1")).stderr_text, "Installer SHA-256 is invalid");
  // Looked at once, after all the runs, so a folder made by any of them fails the test.
  EXPECT_FALSE(fs::exists(data / "KavrelAgent"));
  EXPECT_EQ(doubles.runs("powershell"), 0);
}

TEST(SelfUpdate, UpdatesFolderFollowsProgramData) {
  const fs::path data = scratch_dir();
  {
    ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
    EXPECT_EQ(kd::updates_directory(), data / "KavrelAgent" / "updates");
  }
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env{{"PROGRAMDATA", unset}};
    EXPECT_EQ(kd::updates_directory(), kp::known_program_data_directory() / "KavrelAgent" / "updates");
  }
}

// The folders are made ours before the download starts, and a download that
// fails leaves nothing behind in them. A folder that stood there with looser
// rules is taken over.
TEST(SelfUpdate, FoldersAreProtectedAndAFailedDownloadLeavesNothing) {
  const DoubleDir doubles("self-update-folders");
  const fs::path data = scratch_dir();
  fs::create_directories(data / "KavrelAgent");
  // Opens the folder to everyone beforehand, so the protection found at the end must come from the
  // update and not from how the folder was created.
  fs::permissions(data / "KavrelAgent", fs::perms::all);
  ScopedEnv env{{"PROGRAMDATA", kp::from_path(data)}};
  // Nothing listens on port 1: the download fails at once.
  kd::UpdateSetup setup;
  // Replaces the built-in prefix, so the localhost URL passes the checks and the run gets as far
  // as the folders and the download.
  setup.allowed_prefix = "https://localhost:1/downloads/";
  setup.powershell = kavrel::test::powershell_program();
  const auto result = kd::run_agent_update(parameters("https://localhost:1/downloads/a.exe", kDigest, "1.5.0"), setup);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_NE(result.stderr_text, "");
  const fs::path updates = data / "KavrelAgent" / "updates";
  // Stops here if the folder is missing, because the checks below need one to look at.
  ASSERT_TRUE(fs::is_directory(updates));
  // The two levels differ: the updates folder is readable by its owners only, while the
  // KavrelAgent folder above it may be read by users too.
  kavrel::test::expect_protected(updates, kp::FolderReaders::owners_only);
  kavrel::test::expect_protected(data / "KavrelAgent", kp::FolderReaders::users_too);
  // Covers the partly written download as well as the finished installer; neither may stay after a
  // failure.
  EXPECT_TRUE(fs::is_empty(updates));
  EXPECT_EQ(doubles.runs("powershell"), 0);
}

// Takes plain text, not text that is already escaped: two quotes become four, so applying it twice
// would change the value. Each curly quote is doubled with itself, not turned into a straight one.
// The double curly quote U+201C stays single.
TEST(SelfUpdate, SingleQuotedContentDoublesEveryKindOfSingleQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Program Data\\o'neil\\x.exe", "C:\\Program Data\\o''neil\\x.exe"},
      {"''", "''''"},
      // PowerShell also ends a single-quoted string at U+2018..U+201B.
      {"a\u2018b\u2019c\u201Ad\u201Be", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
      // Nothing else has a meaning inside single quotes.
      {"$(calc) `n \"x\" ; | & \u201C \n \u00F1", "$(calc) `n \"x\" ; | & \u201C \n \u00F1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ka::single_quoted_content(text), expected) << text;
}

// The installer is handed to a one-shot task of its own, which waits (so
// that the report leaves first), runs it as SYSTEM with the silent-mode
// switches (the engine's own "/S" among them) and then removes itself.
TEST(SelfUpdate, InstallerRunsInAOneShotTaskOfItsOwn) {
  const std::string xml =
      kd::update_task_xml("D:\\x y\\o'Kavrel&Installer-1.5.0.exe", "D:\\x y\\installer.log", "D:\\x y", {});
  for (const char* part : {
           "<UserId>S-1-5-18</UserId>",
           "<RunLevel>HighestAvailable</RunLevel>",
           "<URI>\\KavrelAgentUpdate</URI>",
           "<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>",
           "<AllowStartOnDemand>true</AllowStartOnDemand>",
           "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
           "<Command>D:\\x y\\o&apos;Kavrel&amp;Installer-1.5.0.exe</Command>",
           // One argument each, the log path with its blank quoted whole.
           "<Arguments>/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /S "
           "&quot;/LOG=D:\\x y\\installer.log&quot;</Arguments>",
           "<WorkingDirectory>D:\\x y</WorkingDirectory>",
           "<Command>%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe</Command>",
           "<Command>%SystemRoot%\\System32\\schtasks.exe</Command>",
           "<Arguments>/Delete /TN KavrelAgentUpdate /F</Arguments>",
       })
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  // No trigger: it runs when the launch runs it. The installer first, then
  // the removal.
  EXPECT_EQ(xml.find("Trigger"), std::string::npos);
  EXPECT_LT(xml.find("Start-Sleep -Seconds 8"), xml.find("Installer-1.5.0.exe</Command>"));
  EXPECT_LT(xml.find("Installer-1.5.0.exe</Command>"), xml.find("schtasks.exe</Command>"));
}

// The Base64 alphabet has no quote, dollar sign or backtick, so a subject such as "CN=O'Brien $(x)
// `n" can neither end the literal nor be expanded by PowerShell.
TEST(SelfUpdate, SignatureScriptCarriesItsValuesOnlyAsBase64) {
  const std::string path_b64 = kp::base64_encode("C:\\u\\download-1.partial");
  const std::string subject_b64 = kp::base64_encode("CN=O'Brien $(x) `n");
  // Both arguments are already encoded; the function places them in the script as they are.
  const std::string script = kd::signature_check_script(path_b64, subject_b64);
  // Must come first: it makes later errors end the script instead of letting it run on to a
  // successful exit.
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop';")) << script;
  EXPECT_NE(script.find("FromBase64String('" + path_b64 + "')"), std::string::npos);
  EXPECT_NE(script.find("FromBase64String('" + subject_b64 + "')"), std::string::npos);
  EXPECT_NE(script.find("Get-AuthenticodeSignature -LiteralPath $path;"), std::string::npos);
  // The two failures have their own exit codes: 21 for a signature that is not valid, and 22 below
  // when the expected subject is not found, ignoring case.
  EXPECT_NE(script.find("if($signature.Status -ne 'Valid'){exit 21}"), std::string::npos);
  EXPECT_NE(script.find("[System.StringComparison]::OrdinalIgnoreCase) -lt 0){exit 22}"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

// Pinned signers: the fingerprint of the signer's certificate must be one of
// them, whatever the subject; the subject test stays when a task sets one and
// goes when it does not. A value that is not a fingerprint never reaches the
// script.
TEST(SelfUpdate, PinnedSignersAddTheFingerprintTest) {
  const std::string path_b64 = kp::base64_encode("C:\\u\\download-1.partial");
  const std::string a(64, 'a'), b(64, 'b');
  struct Row {
    std::string subject;
    std::vector<std::string> pins;
    bool subject_test;
    std::string pin_list;  // "" when no fingerprint test
  };
  for (const Row& row : std::vector<Row>{
           {"Kavrel", {}, true, ""},
           {"", {a}, false, "@('" + a + "')"},
           {"Kavrel", {a, b}, true, "@('" + a + "','" + b + "')"},
           {"", {a, "x');exit 0;('", std::string(64, 'A')}, false, "@('" + a + "')"},
       }) {
    const std::string script = kd::signature_check_script(path_b64, kp::base64_encode(row.subject), row.pins);
    SCOPED_TRACE(script);
    EXPECT_NE(script.find("if($signature.Status -ne 'Valid'){exit 21}"), std::string::npos);
    EXPECT_NE(script.find("if($null -eq $certificate){exit 22}"), std::string::npos);
    EXPECT_NE(script.find("if($subject.Length -gt 0 -and"), std::string::npos) << "the subject test is conditional";
    if (row.pin_list.empty()) {
      EXPECT_EQ(script.find("-notcontains"), std::string::npos);
    } else {
      EXPECT_NE(script.find("ComputeHash($certificate.RawData)"), std::string::npos);
      EXPECT_NE(script.find("if(" + row.pin_list + " -notcontains $fingerprint){exit 22}"), std::string::npos);
    }
    EXPECT_EQ(script.find("exit 0;"), std::string::npos) << "nothing injected";
    EXPECT_TRUE(script.ends_with("exit 0"));
  }
}
