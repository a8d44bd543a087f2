// The HTTPS client against the test portal: verification, redirects,
// time-outs, cookies and streaming.
#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "support/agent_fixture.hpp"
#include "support/failure_of.hpp"
#include "support/scoped_env.hpp"
#include "build_info.h"

namespace http = kavrel::platform::http;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::Reply;

namespace {

class HttpClient : public ::testing::Test {
 protected:
  // Every ".../telemetry" answers any method unless a test scripts it.
  void SetUp() override { portal.set_sticky("/telemetry", Reply::json(200, {{"status", "ok"}})); }
  http::Request request(const std::string& path, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.url = portal.url(path);
    r.ca_bundle = portal_certificates().ca.cert.string();
    r.headers = {{"X-Device-Token", "secret"}, {"User-Agent", "KavrelAgent/" KAVREL_AGENT_VERSION}};
    return r;
  }
  std::string failure_of(const http::Request& r) {
    return kavrel::test::failure_of([&] { http::send(client, r); }, "");
  }

  Portal portal{portal_certificates()};
  http::Client client;
};

}  // namespace

TEST_F(HttpClient, SameOriginRedirectKeepsTheTokenAndPostBecomesGetOn303) {
  portal.script("/a/telemetry", Reply::redirect("/b/telemetry", 307));
  portal.script("/b/telemetry", Reply::redirect("/c/telemetry", 303));
  auto r = request("/a/telemetry", "POST");
  r.body = R"({"x":1})";
  r.content_type = "application/json";
  const auto response = http::send(client, r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.url, portal.url("/c/telemetry"));
  const auto got = portal.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, R"({"x":1})");
  EXPECT_EQ(got[2].method, "GET");
  for (const auto& g : got) EXPECT_EQ(g.header("X-Device-Token"), "secret") << g.path;
}

TEST_F(HttpClient, RedirectToAnotherOriginDropsTheToken) {
  Portal other{portal_certificates()};
  other.set_sticky("/telemetry", Reply::json(200, {{"status", "ok"}}));
  portal.script("/a/telemetry", Reply::redirect(other.url("/b/telemetry"), 302));
  other.script("/b/telemetry", Reply::redirect(portal.url("/c/telemetry"), 307));
  http::send(client, request("/a/telemetry"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("X-Device-Token").has_value());
  EXPECT_EQ(other.requests()[0].header("User-Agent"), "KavrelAgent/" KAVREL_AGENT_VERSION);
  // Once dropped it stays dropped, even back on the first origin.
  ASSERT_EQ(portal.requests().size(), 2u);
  EXPECT_FALSE(portal.requests()[1].header("X-Device-Token").has_value());
}

TEST_F(HttpClient, RefusedRedirects) {
  portal.script("/plain", Reply::redirect("http://127.0.0.1:1/x", 302));
  EXPECT_NE(failure_of(request("/plain")).find("HTTPError: Refused a redirect to a URL that is not https"),
            std::string::npos);
  portal.set_sticky("/loop", Reply::redirect("/loop", 302));
  EXPECT_NE(failure_of(request("/loop")).find("Too many redirects"), std::string::npos);
  EXPECT_EQ(portal.requests("/loop").size(), 11u);
}

TEST_F(HttpClient, FailureStatusNamesStatusAndUrl) {
  portal.script("/x/telemetry", Reply::json(404, {{"detail", "nope"}}));
  EXPECT_EQ(failure_of(request("/x/telemetry")),
            "HTTPError: HTTP 404 Not Found for url: " + portal.url("/x/telemetry"));
}

TEST_F(HttpClient, ServerSilentLongerThanTheReadTimeoutFails) {
  auto r = request("/slow/telemetry");
  r.read_timeout = std::chrono::seconds(1);
  portal.script("/slow/telemetry", Reply{200, "{}", "application/json", 2500});
  EXPECT_NE(failure_of(r).find("NetworkError: Read timed out"), std::string::npos);
  portal.script("/slow/telemetry", Reply{200, "{}", "application/json", 300});
  EXPECT_EQ(failure_of(r), "");
}

TEST_F(HttpClient, CookiesAndConnectionsAreKeptAcrossCalls) {
  http::send(client, request("/one/telemetry"));
  http::send(client, request("/two/telemetry"));
  const auto got = portal.requests();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[0].set_cookie.empty());
  const std::string cookie = got[0].set_cookie.substr(0, got[0].set_cookie.find(';'));
  EXPECT_EQ(got[1].header("Cookie"), cookie);
  EXPECT_EQ(got[0].remote_addr, got[1].remote_addr);
  // A fresh client starts without cookies.
  http::Client fresh;
  http::send(fresh, request("/three/telemetry"));
  EXPECT_FALSE(portal.requests().back().header("Cookie").has_value());
}

TEST_F(HttpClient, StreamedBodyArrivesInPiecesAndFailuresAreNotStreamed) {
  const std::string big(3 * 1024 * 1024 + 17, 'k');
  portal.script("/downloads/big.bin", Reply{200, big, "application/octet-stream"});
  std::string got;
  size_t pieces = 0;
  http::send_streamed(client, request("/downloads/big.bin"), [&](std::string_view piece) {
    got += piece;
    ++pieces;
  });
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);

  portal.script("/downloads/gone.bin", Reply{410, "error page", "text/plain"});
  std::string streamed;
  EXPECT_THROW(http::send_streamed(client, request("/downloads/gone.bin"), [&](std::string_view p) { streamed += p; }),
               kavrel::Failure);
  EXPECT_EQ(streamed, "");
}

TEST_F(HttpClient, HeaderlessCallsUseLibcurlsAgentAndVerifyTheHost) {
  http::Request r;
  r.url = portal.url("/downloads/none", "localhost");
  r.ca_bundle = portal_certificates().ca.cert.string();
  EXPECT_NE(failure_of(r).find("404"), std::string::npos);
  EXPECT_TRUE(portal.requests()[0].header("User-Agent").value_or("").starts_with("libcurl/"));
}

// A call through a proxy that refuses it says which proxy it went through,
// without the user name or password the variable may carry.
TEST_F(HttpClient, AFailureThroughAProxyNamesTheProxy) {
  kavrel::test::ScopedEnv env{{"HTTPS_PROXY", "http://agent:s3cret@127.0.0.1:1"},
                              {"https_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt},
                              {"no_proxy", std::nullopt}};
  const std::string failure = failure_of(request("/a/telemetry"));
  EXPECT_NE(failure.find("(through the proxy http://127.0.0.1:1)"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("s3cret"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("agent:"), std::string::npos) << failure;
  EXPECT_TRUE(portal.requests().empty());
}
