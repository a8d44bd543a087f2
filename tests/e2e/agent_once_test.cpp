// The one-shot report of the real agent program against the test portal
// over TLS, for the Linux build and (under Wine) the Windows build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/agent_fixture.hpp"
#include "support/payload.hpp"
#include "support/scratch.hpp"
#include "build_info.h"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::Reply;

namespace {

class OnceTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    KAVREL_REQUIRE_BUILD(GetParam());
    home = fresh_dir(std::string("once-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // `attempts`: see run().
  int run_once(const EnvChanges& changes, int* attempts = nullptr) {
    return run(agent_argv(GetParam(), {"--once"}, home), once_env(changes), std::chrono::seconds(90), false, attempts);
  }
  EnvChanges once_env(const EnvChanges& changes) {
    EnvChanges env = agent_env(GetParam(), portal, home);
    if (GetParam() == Build::Windows) {
      // The Windows probes start the doubles beside the agent: a sound
      // identity answer, and nothing for the other queries.
      const fs::path doubles = home / "doubles";
      fs::create_directories(doubles);
      write_file(doubles / "powershell.replies.json",
                 R"([{"match": "Win32_BIOS", "stdout": "\"SN-1|Maker|Model\"\r\n"}])");
      env["KAVREL_DOUBLE_DIR"] = wine_path(doubles);
    }
    for (const auto& [k, v] : changes) env[k] = v;
    return env;
  }
  std::string log_text() { return read_file(agent_log(GetParam(), home)); }
  // One request per run. When Wine died of a signal and the agent was
  // started once more (see run()), the first start may have sent its
  // request or not: under load Wine ends a program that is slow to exit.
  static void expect_one_run_of_requests(std::size_t sent, int attempts) {
    if (attempts == 1) {
      EXPECT_EQ(sent, 1u);
    } else {
      EXPECT_GE(sent, 1u);
      EXPECT_LE(sent, static_cast<std::size_t>(attempts));
    }
  }

  Portal portal{portal_certificates()};
  fs::path home;
};

// GoogleTest accepts only letters, digits and underscores here, and the names must differ between
// builds.
std::string name_of(const ::testing::TestParamInfo<Build>& info) { return build_name(info.param); }

}  // namespace

TEST_P(OnceTest, PostsThePayloadWithItsHeadersAndNoQuery) {
  ASSERT_EQ(run_once({}), 0) << log_text();
  const auto requests = portal.requests();
  // Stops the test here, since the next line reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/kavrel-api/api/v1/telemetry");
  EXPECT_FALSE(r.has_query);
  EXPECT_EQ(r.header("X-Device-Token"), "tok-123");
  EXPECT_EQ(r.header("User-Agent"), "KavrelAgent/" KAVREL_AGENT_VERSION);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const auto payload = r.json();
  EXPECT_EQ(keys_of(payload), PAYLOAD_KEYS);
  EXPECT_EQ(payload["organization_code"], "ACME");
  EXPECT_EQ(payload["device_number"], "PC-001");
  EXPECT_EQ(payload.dump().find("tok-123"), std::string::npos) << "the token never enters the payload";
  const std::string os = payload["os_info"];
  EXPECT_TRUE(os.starts_with(GetParam() == Build::Windows ? "Windows " : "Linux ")) << os;
  EXPECT_GT(payload["ram_gb"].get<double>(), 0.0);
  EXPECT_GT(payload["storage_total_gb"].get<double>(), 0.0);
  EXPECT_EQ(log_text(), "") << "nothing is logged on success";
}

// The outcome reaches the console too, one line: delivered, or the failure
// as the log says it.
TEST_P(OnceTest, TheOutcomeGoesToTheConsole) {
  const fs::path err = home / "stderr.txt";
  const auto once_to = [&](const EnvChanges& changes) {
    std::vector<std::string> argv = {"/bin/bash", "-c", "exec \"$@\" 2>\"$0\"", err.string()};
    for (const auto& arg : agent_argv(GetParam(), {"--once"}, home)) argv.push_back(arg);
    return run(argv, once_env(changes), std::chrono::seconds(90));
  };
  EXPECT_EQ(once_to({}), 0);
  // (A Windows console line ends in CR LF.)
  EXPECT_NE(read_file(err).find("kavrel_agent: telemetry delivered"), std::string::npos) << read_file(err);
  EXPECT_EQ(once_to({{"KAVREL_DEVICE_TOKEN", std::nullopt}}), 1);
  EXPECT_NE(read_file(err).find("kavrel_agent: One-shot telemetry failed: KAVREL_DEVICE_TOKEN is required"),
            std::string::npos)
      << read_file(err);
}

TEST_P(OnceTest, TrailingSlashIsPostedAsGiven) {
  portal.set_sticky("/telemetry/", Reply::json(200, {{"status", "accepted"}}));
  int attempts = 0;
  ASSERT_EQ(run_once({{"KAVREL_API_URL", portal.url("/custom/api/telemetry/", portal_host(GetParam()))}}, &attempts),
            0);
  expect_one_run_of_requests(portal.requests().size(), attempts);
  for (const auto& request : portal.requests()) EXPECT_EQ(request.target, "/custom/api/telemetry/");
}

TEST_P(OnceTest, ValidationFailuresSendNothing) {
  const std::string https = portal.telemetry_url(portal_host(GetParam()));
  // The first case breaks two rules at once, plain HTTP and no token, and expects only the URL
  // message, which fixes the order of the checks. Values made of blanks count as missing.
  const std::pair<EnvChanges, std::string> cases[] = {
      {{{"KAVREL_API_URL", "http://127.0.0.1:1/telemetry"}, {"KAVREL_DEVICE_TOKEN", std::nullopt}},
       "KAVREL_API_URL must use HTTPS"},
      {{{"KAVREL_DEVICE_TOKEN", std::nullopt}}, "KAVREL_DEVICE_TOKEN is required"},
      {{{"KAVREL_DEVICE_TOKEN", "   "}}, "KAVREL_DEVICE_TOKEN is required"},
      {{{"KAVREL_ORGANIZATION_CODE", "  "}}, "KAVREL_ORGANIZATION_CODE is required"},
      {{{"KAVREL_DEVICE_NUMBER", std::nullopt}}, "KAVREL_DEVICE_NUMBER is required"},
      // Line breaks inside the token would inject headers of their own.
      {{{"KAVREL_DEVICE_TOKEN", "tok\r\nX-Injected: 1\r\nHost: evil"}},
       "HTTP header X-Device-Token holds a line break, NUL or other control character"},
      {{{"KAVREL_DEVICE_TOKEN", "tok\nX-Injected: 1"}},
       "HTTP header X-Device-Token holds a line break, NUL or other control character"},
  };
  for (const auto& [changes, message] : cases) {
    // Clears the previous case's log; otherwise the first line checked below would come from an
    // earlier run.
    fs::remove_all(home);
    EXPECT_EQ(run_once(changes), 1) << message;
    const auto lines = split_lines(log_text());
    // Guards the access to the first and last line; lines between them are allowed and not
    // checked.
    ASSERT_GE(lines.size(), 2u) << message;
    EXPECT_TRUE(lines[0].ends_with(" ERROR One-shot telemetry failed: " + message)) << lines[0];
    EXPECT_EQ(lines.back(), "ValidationError: " + message);
  }
  EXPECT_TRUE(portal.requests().empty());
}

TEST_P(OnceTest, AnswersDecideTheExitStatus) {
  struct Case {
    Reply reply;
    int status;
    std::string logged;
  };
  const Case cases[] = {
      {Reply{200, "", "application/json"}, 0, ""},
      {Reply::json(200, {1, 2}), 0, ""},
      {Reply::json(200, nlohmann::ordered_json::object()), 0, ""},
      {Reply::json(401, {{"status", "accepted"}}), 1,
       "ERROR One-shot telemetry failed: HTTP 401 Unauthorized for url: " +
           portal.telemetry_url(portal_host(GetParam()))},
      {Reply{200, "not json", "text/plain"}, 1, "One-shot telemetry failed: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    portal.script("/telemetry", c.reply);
    const std::size_t before = portal.requests().size();
    int attempts = 0;
    EXPECT_EQ(run_once({}, &attempts), c.status) << c.reply.status << " " << c.reply.body;
    if (!c.logged.empty()) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
    expect_one_run_of_requests(portal.requests().size() - before, attempts);
  }
}

TEST_P(OnceTest, UnverifiedServersGetNoRequest) {
  const auto other_ca = kavrel::devportal::ensure_other_ca(portal_certificates().dir);
  const auto wrong_host = kavrel::devportal::ensure_wrong_host_certificate(portal_certificates());
  kavrel::devportal::PortalOptions options;
  options.server = wrong_host;
  Portal misnamed(options);
  // This test keeps its home between cases, because the bundle files must outlast each run. The
  // log therefore gathers the records of all runs.
  const fs::path empty_bundle = home / "empty.pem";
  write_file(empty_bundle, "");

  const std::pair<EnvChanges, std::string> cases[] = {
      {{{"KAVREL_CA_BUNDLE", agent_path(GetParam(), other_ca.cert)}}, "a CA that did not sign the server"},
      {{{"KAVREL_CA_BUNDLE", ""}}, "the empty bundle value"},
      {{{"KAVREL_CA_BUNDLE", agent_path(GetParam(), empty_bundle)}}, "a bundle without certificates"},
      {{{"KAVREL_CA_BUNDLE", agent_path(GetParam(), home / "missing.pem")}}, "a missing bundle"},
      {{{"KAVREL_API_URL", misnamed.telemetry_url(portal_host(GetParam()))}}, "a certificate for another host"},
  };
  for (const auto& [changes, what] : cases) {
    EXPECT_EQ(run_once(changes), 1) << what;
  }
  // A FIFO in the bundle's place fails the call at once instead of
  // waiting for a writer (Linux: Windows has no FIFOs in its folders).
  if (GetParam() == Build::Linux) {
    const fs::path fifo = home / "fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_once({{"KAVREL_CA_BUNDLE", fifo.string()}}), 1);
    // Well under the 90 seconds run_once allows, so a call stuck on the FIFO cannot pass as a
    // quick failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(log_text().find("SSLError: CA bundle unusable: not a regular file: " + fifo.string()), std::string::npos)
        << log_text();
  }
  EXPECT_TRUE(portal.requests().empty());
  // The last case in the table calls this second portal, whose requests the first one does not
  // see.
  EXPECT_TRUE(misnamed.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Builds, OnceTest, ::testing::Values(Build::Linux, Build::Windows), name_of);
