// The agent update against the test portal's "/downloads/" path, with the
// PowerShell double as the signature check and the installer script: the
// Linux build natively and the Windows build under Wine, each through
// self_update_driver with the portal's prefix as the allowed one.
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>

#include "agent/actions/self_update_detail.hpp"
#include "doubles/double_control.hpp"
#include "platform/crypto.hpp"
#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"
#include "support/agent_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"
#include "support/hostile_portal.hpp"

namespace fs = std::filesystem;
namespace kd = kavrel::agent::detail;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::PortalOptions;
using kavrel::devportal::Reply;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// More than two pieces of the download, not a multiple of the piece size.
std::string installer_bytes() {
  std::string bytes(2 * kd::INSTALLER_PIECE_BYTES + 12345, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

const std::string& installer() {
  static const std::string bytes = installer_bytes();
  return bytes;
}

std::string upper_hex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The text between the first "FromBase64String('" after `from` and its "'".
std::string base64_value(const std::string& script, std::size_t nth) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= nth; ++i) {
    at = script.find("FromBase64String('", at);
    if (at == std::string::npos) return "";
    at += std::string("FromBase64String('").size();
  }
  return kavrel::platform::base64_decode(script.substr(at, script.find('\'', at) - at));
}

// The ASCII part of a UTF-16LE file (a task definition).
std::string utf16_as_ascii(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == '\0') out += bytes[i];
  return out;
}

std::string xml_text(std::string text) {
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("&apos;") : std::string(1, c);
  return out;
}

class SelfUpdate : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    KAVREL_REQUIRE_BUILD(build());
    // A single quote in every path the scripts carry.
    const std::string name = std::string("self-update-o'q-") + build_name(build()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    tag = name.substr(0, name.find('/'));
    home = fresh_dir(tag);
    use_doubles("");
    fs::create_directories(home / "served" / "kavrel");
    write_file(home / "served" / "kavrel" / "KavrelSetup-1.5.0.exe", installer());
    PortalOptions options;
    options.server = portal_certificates().server;
    options.downloads_dir = home / "served";
    portal = std::make_unique<Portal>(options);
    updates = home / "KavrelAgent" / "updates";
  }

  Build build() const { return GetParam(); }
  // A fresh control folder for the doubles, one per test and build.
  void use_doubles(const std::string& suffix) {
    doubles.reset();
    doubles = std::make_unique<DoubleDir>(tag + suffix);
  }
  std::string url(const std::string& path) const { return portal->url(path, portal_host(build())); }
  std::string prefix() const { return url("/downloads/"); }
  std::string good_url() const { return url("/downloads/kavrel/KavrelSetup-1.5.0.exe"); }

  ordered_json run_update(const ordered_json& parameters, const std::string& prefix_used = "",
                          const ordered_json& limits = nullptr, const std::string& result_name = "result.json") {
    const fs::path result = home / result_name;
    fs::remove(result);
    std::vector<std::string> argv;
    EnvChanges env = {
        {"KAVREL_CA_BUNDLE", agent_path(build(), portal_certificates().ca.cert)},
        // What the task channel sends; none of it may reach the download.
        {"KAVREL_DEVICE_TOKEN", "tok-secret"},
        {"KAVREL_ORGANIZATION_CODE", "acme"},
        {"KAVREL_DEVICE_NUMBER", "pc-001"},
        {"KAVREL_DOUBLE_DIR", doubles->dir.string()},
        {"PROGRAMDATA", home.string()},
    };
    if (build() == Build::Linux) {
      argv = {(fs::path(KAVREL_BIN_DIR) / "self_update_driver").string(), result.string(),
              prefix_used.empty() ? prefix() : prefix_used, parameters.dump(),
              (fs::path(KAVREL_BIN_DIR) / "powershell").string()};
    } else {
      // The bare name: the double beside the driver wins the search.
      argv = {(windows_build_dir() / "wine-run").string(),
              (windows_build_dir() / "bin" / "with_env.exe").string(),
              "PROGRAMDATA=" + wine_path(home),
              "KAVREL_DOUBLE_DIR=" + wine_path(doubles->dir),
              "--",
              wine_path(windows_build_dir() / "bin" / "self_update_driver.exe"),
              wine_path(result),
              prefix_used.empty() ? prefix() : prefix_used,
              parameters.dump()};
      if (!limits.is_null()) argv.push_back("");
    }
    if (!limits.is_null()) argv.push_back(limits.dump());
    EXPECT_EQ(run(argv, env, std::chrono::seconds(180), true), 0);
    return ordered_json::parse(read_file(result));
  }

  // The scripts reach the double as the agent of this build names paths.
  std::string named(const fs::path& path) const { return agent_path(build(), path); }

  void expect_failed(const ordered_json& outcome, const std::string& stderr_text) {
    ASSERT_TRUE(outcome.contains("exit_code")) << outcome.dump();
    EXPECT_EQ(outcome["exit_code"], 1);
    EXPECT_EQ(outcome["stdout"], "");
    if (!stderr_text.empty()) {
      EXPECT_EQ(outcome["stderr"], stderr_text);
    }
  }

  std::string tag;
  fs::path home, updates;
  std::unique_ptr<Portal> portal;
  std::unique_ptr<DoubleDir> doubles;
};

}  // namespace

// A verified installer is renamed into place over a file planted under its
// name and handed to a one-shot task, defined and run at once; the download
// is anonymous.
TEST_P(SelfUpdate, VerifiedInstallerIsScheduled) {
  fs::create_directories(updates);
  write_file(updates / "KavrelInstaller-1.5.0.exe", "planted");
  // The portal's "latest" link redirects to the file itself.
  portal->script("/downloads/latest.exe", Reply::redirect("/downloads/kavrel/KavrelSetup-1.5.0.exe", 302));
  const ordered_json outcome = run_update({{"installer_url", " " + url("/downloads/latest.exe") + " "},
                                           {"installer_sha256", upper_hex(kavrel::platform::sha256_hex(installer()))},
                                           {"target_version", "1.5.0"}});
  EXPECT_EQ(outcome.dump(),
            R"({"exit_code":0,"stdout":"Kavrel Agent update to 1.5.0 scheduled and integrity verified","stderr":""})");
  EXPECT_EQ(names_in(updates), (std::vector<std::string>{"KavrelInstaller-1.5.0.exe", "update-task.xml"}));
  EXPECT_TRUE(read_file(updates / "KavrelInstaller-1.5.0.exe") == installer()) << "the planted file is gone";
  if (build() == Build::Linux) {
    EXPECT_EQ(kavrel::platform::folder_access_rules(updates), "0700");
    EXPECT_EQ(kavrel::platform::folder_access_rules(home / "KavrelAgent"), "0755");
  }

  // The task is defined from its file and run, in that order.
  const json create = doubles->call("schtasks", 1), start = doubles->call("schtasks", 2);
  ASSERT_TRUE(create.is_object() && start.is_object()) << "the update task was not defined and run";
  EXPECT_EQ(doubles->runs("schtasks"), 2);
  const std::string installer_path = named(updates / "KavrelInstaller-1.5.0.exe");
  const std::string log_path = named(updates / "installer.log");
  const std::string task_path = named(updates / "update-task.xml");
  ASSERT_NE(installer_path.find("o'q"), std::string::npos);
  EXPECT_EQ(json(std::vector<json>(create["argv"].begin() + 1, create["argv"].end())),
            json::array({"/Create", "/TN", "KavrelAgentUpdate", "/XML", task_path, "/F"}));
  EXPECT_EQ(json(std::vector<json>(start["argv"].begin() + 1, start["argv"].end())),
            json::array({"/Run", "/TN", "KavrelAgentUpdate"}));
  // The one-shot task waits, then runs the verified installer with its
  // switches.
  const std::string task = read_file(updates / "update-task.xml");
  EXPECT_EQ(task.substr(0, 2), "\xFF\xFE");
  const std::string xml = utf16_as_ascii(task);
  EXPECT_NE(xml.find("<Command>" + xml_text(installer_path) + "</Command>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Arguments>/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /S /LOG=" +
                     xml_text(log_path) + "</Arguments>"),
            std::string::npos)
      << xml;
  EXPECT_LT(xml.find("-Command &quot;Start-Sleep -Seconds 8&quot;</Arguments>"), xml.find("/VERYSILENT")) << xml;
  EXPECT_EQ(doubles->runs("powershell"), 0) << "no signature check without a signer";

  const auto requests = portal->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/downloads/latest.exe");
  EXPECT_EQ(requests[1].path, "/downloads/kavrel/KavrelSetup-1.5.0.exe");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_FALSE(request.has_query) << request.target;
    EXPECT_EQ(request.header_count("X-Device-Token"), 0u);
    EXPECT_EQ(request.header("User-Agent").value_or("").find("KavrelAgent"), std::string::npos);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("tok-secret"), std::string::npos) << name;
      EXPECT_EQ(value.find("ACME"), std::string::npos) << name;
    }
  }
  // A client of its own: the portal's session cookie from the first answer
  // is all it may send back.
  EXPECT_EQ(requests[0].header_count("Cookie"), 0u);

  // A second update while the first may still run is refused before
  // anything is downloaded or started.
  const ordered_json second = run_update({{"installer_url", good_url()},
                                          {"installer_sha256", kavrel::platform::sha256_hex(installer())},
                                          {"target_version", "1.5.1"}});
  expect_failed(second, "Another agent update was started less than 10 minutes ago and may still be running");
  EXPECT_EQ(portal->requests().size(), 2u);
  EXPECT_EQ(doubles->runs("powershell"), 0);
  EXPECT_EQ(doubles->runs("schtasks"), 2);
  EXPECT_EQ(names_in(updates), (std::vector<std::string>{"KavrelInstaller-1.5.0.exe", "update-task.xml"}));
}

// The signature check runs on the downloaded file under the "AllSigned"
// policy with both values in Base64; its status decides.
TEST_P(SelfUpdate, SignatureCheckStatusDecides) {
  // (No control character: a subject with one is refused before the download.)
  const std::string subject = "CN=Kavrel O'Brien $(calc) `n; \u201Cx\u201D L\u00EDnea";
  for (const std::uint32_t status : {21u, 22u, 0u}) {
    SCOPED_TRACE(status);
    use_doubles("-" + std::to_string(status));
    const DoubleDir& run_doubles = *doubles;
    write_file(run_doubles.dir / "powershell.replies.json",
               json::array({{{"match", "AllSigned"}, {"exit_code", status}}}).dump());
    const ordered_json outcome = run_update({{"installer_url", good_url()},
                                             {"installer_sha256", kavrel::platform::sha256_hex(installer())},
                                             {"target_version", ""},
                                             {"signer_subject", subject}});
    const json check = run_doubles.call("powershell", 1);
    ASSERT_TRUE(check.is_object());
    const std::vector<std::string> argv = check["argv"];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "AllSigned"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "-WindowStyle"), argv.end());
    const std::string script = check["script"];
    const std::string checked = base64_value(script, 0);
    EXPECT_EQ(base64_value(script, 1), subject);
    EXPECT_TRUE(checked.starts_with(named(updates)) && checked.ends_with(".partial")) << checked;
    if (status != 0) {
      expect_failed(outcome, "Authenticode validation failed (" + std::to_string(status) + ")");
      EXPECT_TRUE(names_in(updates).empty());
      EXPECT_EQ(run_doubles.runs("powershell"), 1);
    } else {
      // An empty version names the file "update" and leaves two blanks.
      EXPECT_EQ(outcome["stdout"], "Kavrel Agent update to  scheduled and integrity verified");
      EXPECT_EQ(names_in(updates), (std::vector<std::string>{"KavrelInstaller-update.exe", "update-task.xml"}));
      const json create = run_doubles.call("schtasks", 1);
      ASSERT_TRUE(create.is_object());
      EXPECT_EQ(create["argv"][5], named(updates / "update-task.xml"));
      EXPECT_EQ(run_doubles.runs("powershell"), 1);
      EXPECT_NE(utf16_as_ascii(read_file(updates / "update-task.xml"))
                    .find(xml_text(named(updates / "KavrelInstaller-update.exe"))),
                std::string::npos);
    }
  }
}

// A build that pins its update signers checks every installer, whether the
// task names a subject or not, and the check's status decides; a task's
// subject only narrows it. Without pins and without a subject nothing is
// checked. (The double stands for the signature check; its statuses are
// those of a valid signature by a pinned signer, 0, by another signer, 22,
// and of an unsigned file, 21.)
TEST_P(SelfUpdate, PinnedSignerChecksEveryUpdate) {
  const std::string pin(64, 'c');
  struct Row {
    std::string name;
    bool pinned;
    std::string subject;
    int check_status;  // -1: no check may run
  };
  for (const Row& row : std::vector<Row>{
           {"pinned-matching", true, "", 0},
           {"pinned-other-signer", true, "", 22},
           {"pinned-unsigned", true, "", 21},
           {"pinned-and-subject", true, "Kavrel", 0},
           {"not-pinned-subject", false, "Kavrel", 22},
           {"not-pinned-no-subject", false, "", -1},
       }) {
    SCOPED_TRACE(row.name);
    use_doubles("-" + row.name);
    write_file(doubles->dir / "powershell.replies.json",
               json::array({{{"match", "AllSigned"}, {"exit_code", std::max(row.check_status, 0)}}}).dump());
    ordered_json parameters = {{"installer_url", good_url()},
                               {"installer_sha256", kavrel::platform::sha256_hex(installer())},
                               {"target_version", "1.5.0"}};
    if (!row.subject.empty()) parameters["signer_subject"] = row.subject;
    const ordered_json outcome =
        run_update(parameters, "", {{"pinned_signers", row.pinned ? json::array({pin}) : json::array()}},
                   "result-" + row.name + ".json");
    if (row.check_status < 0) {
      EXPECT_EQ(doubles->runs("powershell"), 0);
    } else {
      ASSERT_EQ(doubles->runs("powershell"), 1);
      const std::string script = doubles->call("powershell", 1)["script"];
      EXPECT_EQ(script.find("-notcontains") != std::string::npos, row.pinned) << script;
      if (row.pinned) {
        EXPECT_NE(script.find("'" + pin + "'"), std::string::npos) << script;
      }
    }
    if (row.check_status > 0) {
      expect_failed(outcome, "Authenticode validation failed (" + std::to_string(row.check_status) + ")");
      EXPECT_TRUE(names_in(updates).empty()) << "the refused installer is removed";
    } else {
      EXPECT_EQ(outcome["exit_code"], 0) << outcome.dump();
      EXPECT_EQ(names_in(updates), (std::vector<std::string>{"KavrelInstaller-1.5.0.exe", "update-task.xml"}));
      // The next row starts without this row's update and its guard.
      fs::remove_all(updates);
    }
  }
}

// A throw-away code-signing CA and signer (scripts/test-signer.sh).
struct TestSigner {
  fs::path dir;
  std::string fingerprint;  // of the signer's certificate
};
TestSigner make_signer(const fs::path& dir, const std::string& subject) {
  const auto made = kavrel::platform::run_captured(
      {"bash", (fs::path(KAVREL_SOURCE_DIR) / "scripts" / "test-signer.sh").string(), dir.string(), subject},
      std::chrono::seconds(60));
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  const auto x509 = kavrel::platform::run_captured(
      {"openssl", "x509", "-in", (dir / "signer.pem").string(), "-noout", "-fingerprint", "-sha256"},
      std::chrono::seconds(30));
  std::string fingerprint;
  for (char c : x509.stdout_text.substr(x509.stdout_text.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) fingerprint += static_cast<char>(std::tolower(c));
  return {dir, fingerprint};
}

// `in` signed by `signer` into `out`, as the release signs its installers.
void sign(const fs::path& in, const fs::path& out, const TestSigner& signer) {
  const auto signed_run =
      kavrel::platform::run_captured({"osslsigncode", "sign", "-pkcs12", (signer.dir / "signer.pfx").string(),
                                      "-readpass", (signer.dir / "password").string(), "-h", "sha256", "-time",
                                      "1700000000", "-in", in.string(), "-out", out.string()},
                                     std::chrono::seconds(60));
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.stdout_text << signed_run.stderr_text;
}

// The real signature check of the double (WinVerifyTrust under Wine,
// osslsigncode natively) on real signed programs, as a pinning build runs
// it: only a valid signature whose signer is pinned admits the installer;
// an unsigned file, one changed after signing and one signed by a signer of
// another, untrusted CA fail with 21, a valid signature by a signer that is
// not pinned (or whose subject the task does not expect) with 22; each
// refused file is removed.
TEST_P(SelfUpdate, SignedInstallersMeetThePinnedSigner) {
  const fs::path program = windows_build_dir() / "bin" / "with_env.exe";
  if (!fs::exists(program)) GTEST_SKIP() << "no Windows build to take a program from";
  const TestSigner ours = make_signer(home / "signer-ours", "/CN=Kavrel Test Signer/O=Kavrel");
  const TestSigner other = make_signer(home / "signer-other", "/CN=Kavrel Test Signer/O=Kavrel");
  ASSERT_EQ(ours.fingerprint.size(), 64u);
  ASSERT_NE(ours.fingerprint, other.fingerprint);
  const fs::path served = home / "served" / "kavrel";
  sign(program, served / "ours.exe", ours);
  sign(program, served / "other.exe", other);
  fs::copy_file(program, served / "unsigned.exe");
  std::string changed = read_file(served / "ours.exe");
  changed[changed.size() / 3] = static_cast<char>(changed[changed.size() / 3] ^ 0x20);
  write_file(served / "changed.exe", changed);

  struct Row {
    std::string file;
    std::vector<std::string> pins;
    std::string subject;
    int status;
  };
  for (const Row& row : std::vector<Row>{
           {"ours.exe", {ours.fingerprint}, "", 0},
           {"ours.exe", {std::string(64, 'e'), ours.fingerprint}, "kavrel test signer", 0},
           {"ours.exe", {other.fingerprint}, "", 22},
           {"ours.exe", {ours.fingerprint}, "Someone Else", 22},
           {"other.exe", {ours.fingerprint}, "", 21},
           {"unsigned.exe", {ours.fingerprint}, "", 21},
           {"changed.exe", {ours.fingerprint}, "", 21},
       }) {
    const std::string name = row.file + "-" + std::to_string(row.status) + "-" + std::to_string(row.pins.size()) +
                             (row.subject.empty() ? "" : "-subject");
    SCOPED_TRACE(name);
    use_doubles("-" + name);
    write_file(
        doubles->dir / "powershell.replies.json",
        json::array({{{"match", "AllSigned"}, {"authenticode", {{"trusted_ca", named(ours.dir / "ca.pem")}}}}}).dump());
    ordered_json parameters = {{"installer_url", url("/downloads/kavrel/" + row.file)},
                               {"installer_sha256", kavrel::platform::sha256_hex(read_file(served / row.file))},
                               {"target_version", "1.5.0"}};
    if (!row.subject.empty()) parameters["signer_subject"] = row.subject;
    const ordered_json outcome = run_update(parameters, "", {{"pinned_signers", row.pins}}, "result-" + name + ".json");
    const json seen = json::parse(read_file(doubles->dir / "powershell.1" / "authenticode.json"), nullptr, false);
    if (row.status == 0) {
      EXPECT_EQ(outcome["exit_code"], 0) << outcome.dump() << "\n" << seen.dump();
      EXPECT_EQ(names_in(updates), (std::vector<std::string>{"KavrelInstaller-1.5.0.exe", "update-task.xml"}));
      fs::remove_all(updates);
    } else {
      // Wine's WinVerifyTrust takes a chain to any root for valid (it checks
      // the digest and the signature, not the root's trust): there the
      // foreign CA's signer is refused by the pin instead, with 22. Real
      // Windows, like osslsigncode, says 21.
      const bool foreign_under_wine = row.file == "other.exe" && build() == Build::Windows;
      expect_failed(outcome, "");
      const std::string got = outcome["stderr"];
      if (foreign_under_wine) {
        EXPECT_TRUE(got == "Authenticode validation failed (21)" || got == "Authenticode validation failed (22)")
            << got;
      } else {
        EXPECT_EQ(got, "Authenticode validation failed (" + std::to_string(row.status) + ")") << seen.dump();
      }
      EXPECT_TRUE(names_in(updates).empty()) << "the refused installer is removed";
    }
  }
}

// Downloads that must not be run leave nothing in the updates folder and
// start nothing.
TEST_P(SelfUpdate, FailedDownloadsLeaveNothing) {
  const std::string& bytes = installer();
  Reply cut{200, bytes, "application/octet-stream"};
  cut.cut_after = kd::INSTALLER_PIECE_BYTES + 7;
  portal->script("/downloads/cut.exe", cut);
  struct Case {
    std::string path, digest, stderr_text;
  };
  const Case cases[] = {
      {"/downloads/kavrel/KavrelSetup-1.5.0.exe", kavrel::platform::sha256_hex("other bytes"),
       "Downloaded installer failed SHA-256 validation"},
      {"/downloads/missing.exe", kavrel::platform::sha256_hex(bytes), ""},
      {"/downloads/cut.exe", kavrel::platform::sha256_hex(bytes), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ordered_json outcome =
        run_update({{"installer_url", url(c.path)}, {"installer_sha256", c.digest}, {"target_version", "1.5.0"}});
    expect_failed(outcome, c.stderr_text);
    EXPECT_TRUE(names_in(updates).empty()) << ::testing::PrintToString(names_in(updates));
  }
  const auto requests = portal->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].status, 404);
  EXPECT_NE(run_update({{"installer_url", url("/downloads/missing.exe")}, {"installer_sha256", std::string(64, '0')}})
                .value("stderr", "")
                .find("404"),
            std::string::npos);
  EXPECT_EQ(portal->requests("/downloads/cut.exe").size(), 1u);
  EXPECT_EQ(doubles->runs("powershell"), 0);
}

// A portal that sends the installer too slowly, or more of it than any
// installer is, has the download broken off at its limit (shortened here),
// and the partial file goes; so does a download that would not reach a file
// under the downloads path.
TEST_P(SelfUpdate, ASlowOrOversizeDownloadIsBrokenOffAndLeavesNothing) {
  kavrel::test::HostilePortal front{portal_certificates()};
  const std::string front_prefix = front.url("/downloads/", portal_host(build()));
  front.misbehave(
      "/slow.exe",
      {.what = kavrel::test::Hostility::drip, .drip_every = std::chrono::milliseconds(300), .drip_bytes = 100000});
  front.misbehave("/huge.exe", {.what = kavrel::test::Hostility::oversize, .size = 1024u * 1024 * 1024});
  // Each hop keeps to the rule of the first: a redirect out of the
  // downloads path, or to a name it would refuse, is not followed.
  front.misbehave("/away.exe", {.what = kavrel::test::Hostility::redirect, .location = "/admin/secret.bin"});
  front.misbehave("/odd.exe",
                  {.what = kavrel::test::Hostility::redirect, .location = "/downloads/%252e%252e/admin/secret.bin"});
  const ordered_json limits = {{"max_bytes", 3 * 1024 * 1024}, {"min_bytes_per_second", 100}, {"low_speed_window", 3}};
  const std::string digest(64, 'a');
  struct Case {
    std::string path, failure;
  };
  const Case cases[] = {
      {"slow.exe", "Download too slow: fewer than 100 bytes per second over 3 seconds: " + front_prefix + "slow.exe"},
      {"huge.exe", "Refused an answer body larger than 3145728 bytes: " + front_prefix + "huge.exe"},
      {"away.exe",
       "Refused a redirect to a URL that is not allowed: " + front.url("/admin/secret.bin", portal_host(build()))},
      {"odd.exe", "Refused a redirect to a URL that is not allowed: " + front_prefix + "%252e%252e/admin/secret.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    const ordered_json outcome = run_update(
        {{"installer_url", front_prefix + c.path}, {"installer_sha256", digest}, {"target_version", "1.5.0"}},
        front_prefix, limits);
    expect_failed(outcome, c.failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(build() == Build::Windows ? 30 : 10));
    EXPECT_TRUE(names_in(updates).empty()) << ::testing::PrintToString(names_in(updates));
  }
  for (const auto& r : front.requests()) EXPECT_FALSE(r.path.ends_with("secret.bin")) << r.path;
  // After the downloads path, no dot segment and no character but the
  // plain ones: nothing is fetched.
  const std::size_t before = front.requests().size();
  for (const std::string rest : {"../dev/api/devices", "%2e%2e/dev", "a/..%2F..%2Fdev", "%252e%252e/dev", "..;/dev",
                                 "%c0%ae%c0%ae/dev", "%u002e%u002e/dev", "a.exe%00.txt"}) {
    expect_failed(run_update({{"installer_url", front_prefix + rest}, {"installer_sha256", digest}}, front_prefix),
                  "Installer URL is not authorized");
  }
  EXPECT_EQ(front.requests().size(), before);
  EXPECT_EQ(doubles->runs("powershell"), 0);
}

// The guard is claimed before the download: an update that starts while
// another still downloads is refused without fetching anything, and the
// first one, failing, leaves the guard free again.
TEST_P(SelfUpdate, ASecondUpdateDuringTheDownloadIsRefused) {
  kavrel::test::HostilePortal front{portal_certificates()};
  const std::string front_prefix = front.url("/downloads/", portal_host(build()));
  front.misbehave(
      "/slow.exe",
      {.what = kavrel::test::Hostility::drip, .drip_every = std::chrono::milliseconds(300), .drip_bytes = 100000});
  const ordered_json limits = {{"max_bytes", 3 * 1024 * 1024}, {"min_bytes_per_second", 100}, {"low_speed_window", 8}};
  ordered_json first;
  std::thread downloading([&] {
    first = run_update({{"installer_url", front_prefix + "slow.exe"},
                        {"installer_sha256", std::string(64, 'a')},
                        {"target_version", "1.5.0"}},
                       front_prefix, limits, "first.json");
  });
  // The second starts once the first one's download is under way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (front.requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ordered_json second = run_update({{"installer_url", front_prefix + "slow.exe"},
                                          {"installer_sha256", std::string(64, 'a')},
                                          {"target_version", "1.5.1"}},
                                         front_prefix, limits, "second.json");
  downloading.join();
  expect_failed(second, "Another agent update was started less than 10 minutes ago and may still be running");
  expect_failed(first, "");
  EXPECT_EQ(front.requests().size(), 1u);
  EXPECT_TRUE(names_in(updates).empty()) << ::testing::PrintToString(names_in(updates));
  EXPECT_EQ(doubles->runs("powershell"), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, SelfUpdate, ::testing::Values(Build::Linux, Build::Windows),
                         [](const ::testing::TestParamInfo<Build>& p) { return build_name(p.param); });

// A signature check that cannot start fails the task with the system's
// text; one that passes its limit is no result of the task: that failure
// goes on to the task's guard. Either way the download goes away, unrun.
TEST(SelfUpdateInProcess, SignatureCheckThatFailsToRunRemovesTheDownload) {
  const fs::path home = fresh_dir("self-update-check-fails");
  fs::create_directories(home / "served");
  write_file(home / "served" / "i.exe", "MZ tiny");
  PortalOptions options;
  options.server = portal_certificates().server;
  options.downloads_dir = home / "served";
  Portal portal(options);
  const DoubleDir doubles("self-update-check-fails");
  doubles.reply("powershell", {{"sleep_ms", 3000}});
  ScopedEnv env{{"PROGRAMDATA", home.string()}, {"KAVREL_CA_BUNDLE", portal_certificates().ca.cert.string()}};
  const ordered_json parameters = {{"installer_url", portal.url("/downloads/i.exe")},
                                   {"installer_sha256", kavrel::platform::sha256_hex("MZ tiny")},
                                   {"target_version", "2"},
                                   {"signer_subject", "Kavrel"}};
  kd::UpdateSetup setup;
  setup.allowed_prefix = portal.url("/downloads/");
  setup.powershell = (home / "no-such-powershell").string();
  const auto result = kd::run_agent_update(parameters, setup);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_NE(result.stderr_text, "");
  EXPECT_TRUE(names_in(home / "KavrelAgent" / "updates").empty());

  setup.powershell = (fs::path(KAVREL_BIN_DIR) / "powershell").string();
  setup.signature_check_seconds = 0.5;
  std::string kind;
  try {
    kd::run_agent_update(parameters, setup);
  } catch (const kavrel::Failure& f) {
    kind = f.kind_text();
  }
  EXPECT_EQ(kind, "TimeoutError");
  EXPECT_TRUE(names_in(home / "KavrelAgent" / "updates").empty());
  EXPECT_EQ(doubles.runs("powershell"), 1);
}

// The Windows agent itself takes the allowed prefix from its build, not from
// KAVREL_API_URL: ordered by the test portal to fetch from that portal's own
// downloads, it refuses before anything is made or fetched.
TEST(SelfUpdateAgent, WindowsAgentAuthorizesOnlyTheBuildsPortal) {
  KAVREL_REQUIRE_BUILD(Build::Windows);
  const fs::path home = fresh_dir("self-update-agent");
  fs::create_directories(home / "served");
  write_file(home / "served" / "i.exe", "MZ");
  PortalOptions options;
  options.server = portal_certificates().server;
  options.downloads_dir = home / "served";
  Portal portal(options);
  portal.queue_task("ACME", "PC-001",
                    {{"id", "a-1"},
                     {"action", "update_agent"},
                     {"parameters",
                      {{"installer_url", portal.url("/downloads/i.exe", "localhost")},
                       {"installer_sha256", kavrel::platform::sha256_hex("MZ")},
                       {"target_version", "9.9.9"}}}});
  Child agent = spawn(agent_argv(Build::Windows, {}, home), agent_env(Build::Windows, portal, home));
  const auto reports = portal.wait_for("/agent/tasks/report", 1, std::chrono::seconds(90));
  agent.kill();
  ASSERT_EQ(reports.size(), 1u) << read_file(agent_log(Build::Windows, home));
  EXPECT_EQ(
      reports[0].json().dump(),
      R"({"task_id":"a-1","status":"failed","exit_code":1,"stdout":"","stderr":"Installer URL is not authorized"})");
  EXPECT_TRUE(portal.requests("/downloads/i.exe").empty());
  EXPECT_FALSE(fs::exists(home / "KavrelAgent" / "updates"));
}
