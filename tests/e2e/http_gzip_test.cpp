// Compressed request bodies against the test portal: the client sends gzip
// only after the server announced it, forgets that and disregards the
// server's later announcements on any 4xx to a compressed body or any other
// failure of a compressed call, sends a body refused with a 4xx once more
// plain in the same call, and keeps small bodies plain.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_detail.hpp"
#include "support/agent_fixture.hpp"
#include "support/failure_of.hpp"

namespace http = kavrel::platform::http;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::PortalOptions;
using kavrel::devportal::Reply;

namespace {

// Announces gzip on every answer.
PortalOptions announcing_portal() {
  PortalOptions options;
  options.server = portal_certificates().server;
  return options;
}

PortalOptions quiet_portal() {
  PortalOptions options = announcing_portal();
  options.announce_gzip = false;  // each case's answers say what they say
  return options;
}

// A JSON body of exactly `size` bytes.
std::string body_of(std::size_t size) {
  std::string body = R"({"pad":")";
  body += std::string(size - body.size() - 2, 'p');
  return body + "\"}";
}

http::Request post(const Portal& portal, const std::string& path, std::size_t size) {
  http::Request r;
  r.method = "POST";
  r.url = portal.url(path);
  r.ca_bundle = portal_certificates().ca.cert.string();
  r.body = body_of(size);
  r.content_type = "application/json";
  r.gzip_when_accepted = true;
  return r;
}

constexpr std::size_t BIG = http::MIN_GZIP_BODY_BYTES;
constexpr std::size_t TINY = http::MIN_GZIP_BODY_BYTES - 1;

// ok: 200; status: that status; cut: 200 cut off in the body; resent: 415 to
// the compressed body, then 200 to the same body sent plain in the same call.
enum class Answer { ok, status, cut, resent };

// One call: how the portal answers it, and whether its body is expected to
// go compressed.
struct Step {
  std::optional<std::string> accept_encoding;  // the answer's header, absent when nullopt
  Answer answer = Answer::ok;
  int status = 200;
  std::size_t size = BIG;
  bool gzip = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

Step ok(std::optional<std::string> accept, bool gzip, std::size_t size = BIG) {
  return {std::move(accept), Answer::ok, 200, size, gzip};
}
Step refused(int status, std::optional<std::string> accept, bool gzip, std::size_t size = BIG) {
  return {std::move(accept), Answer::status, status, size, gzip};
}
// Both answers of the call say `accept`.
Step resent(std::optional<std::string> accept, int status = 415) {
  return {std::move(accept), Answer::resent, status, BIG, true};
}

}  // namespace

TEST(HttpGzip, AnnouncementTable) {
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"no header", {ok(none, false), ok(none, false), ok(none, false)}},
      {"gzip, then answers without the header", {ok("gzip", false), ok(none, true), ok(none, true)}},
      {"gzip;q=0", {ok("gzip;q=0", false), ok(none, false)}},
      {"other codings", {ok("br, deflate", false), ok("*", false), ok(none, false)}},
      {"a header that comes and goes",
       {ok("gzip", false), ok("identity", true), ok(none, false), ok("x-gzip", false), ok(none, true),
        ok("gzip;q=0", true), ok(none, false)}},
      {"a 415 makes later calls plain, though announced again",
       {ok("gzip", false), resent(none), ok(none, false), ok(none, false), ok("gzip", false), ok(none, false)}},
      {"announced on every answer and refused: a round trip more once, never the call",
       {ok("gzip", false), resent("gzip"), ok("gzip", false), ok("gzip", false)}},
      {"any 4xx to the compressed body: once more plain", {ok("gzip", false), resent("gzip", 400), ok("gzip", false)}},
      {"a 403 too", {ok("gzip", false), resent("gzip", 403), ok("gzip", false)}},
      {"a 415 to a plain body is the call's failure", {refused(415, none, false), ok(none, false)}},
      {"a failing compressed call falls back for good",
       {ok("gzip", false), refused(500, "gzip", true), ok(none, false), ok("gzip", false), ok(none, false)}},
      {"a compressed call cut off falls back for good",
       {ok("gzip", false), {none, Answer::cut, 200, BIG, true}, ok("gzip", false), ok(none, false)}},
      {"a failing plain call changes nothing",
       {ok("gzip", false, TINY), refused(503, none, false, TINY), ok(none, true)}},
      {"a failure status may announce it", {refused(404, "gzip", false), ok(none, true)}},
      {"small bodies go plain", {ok("gzip", false), ok(none, false, TINY), ok(none, true, BIG)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Portal portal{quiet_portal()};
    http::Client client;
    std::vector<Reply> replies;
    for (const auto& step : c.steps) {
      Reply reply = Reply::json(step.status, {{"status", "ok"}});
      if (step.accept_encoding) reply.headers.emplace_back("Accept-Encoding", *step.accept_encoding);
      if (step.answer == Answer::cut) reply.cut_after = 2;
      replies.push_back(reply);
      if (step.answer == Answer::resent) {
        reply = Reply::json(200, {{"status", "ok"}});
        if (step.accept_encoding) reply.headers.emplace_back("Accept-Encoding", *step.accept_encoding);
        replies.push_back(std::move(reply));
      }
    }
    portal.script("/telemetry", std::move(replies));
    std::size_t seen = 0;  // requests the portal has had
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto request = post(portal, "/x/telemetry", step.size);
      const std::string failure = failure_of([&] { http::send(client, request); }, "");
      const bool succeeds = step.answer == Answer::ok || step.answer == Answer::resent;
      EXPECT_EQ(failure.empty(), succeeds) << "call " << i << ": " << failure;
      const auto got = portal.requests();
      const std::size_t sent = step.answer == Answer::resent ? 2 : 1;
      ASSERT_EQ(got.size(), seen + sent) << "call " << i;
      EXPECT_EQ(got[seen].header("Content-Encoding").has_value(), step.gzip) << "call " << i;
      for (std::size_t k = seen; k < seen + sent; ++k) {
        // What the portal unpacked is the body as it was given.
        EXPECT_EQ(got[k].body, request.body) << "call " << i;
      }
      if (step.gzip) {
        EXPECT_EQ(got[seen].header("Content-Encoding"), "gzip");
        EXPECT_LT(std::stoul(got[seen].header("Content-Length").value_or("0")), request.body.size()) << "call " << i;
      }
      if (step.answer == Answer::resent) {
        EXPECT_FALSE(got[seen + 1].header("Content-Encoding").has_value()) << "call " << i;
      }
      seen += sent;
    }
  }
}

TEST(HttpGzip, OnlyBodiesTheCallerAllowsAndOnlyToTheAnnouncingOrigin) {
  Portal portal{announcing_portal()};
  Portal other{quiet_portal()};
  http::Client client;
  http::send(client, post(portal, "/x/telemetry", BIG));  // learns it
  EXPECT_TRUE(http::gzip_announced(client, portal.url("/y")));
  EXPECT_FALSE(http::gzip_announced(client, other.url("/y")));

  auto not_allowed = post(portal, "/x/telemetry", 4096);
  not_allowed.gzip_when_accepted = false;
  http::send(client, not_allowed);
  // The caller's own Content-Encoding is left alone.
  auto own_coding = post(portal, "/x/telemetry", 4096);
  own_coding.headers.emplace_back("Content-Encoding", "identity");
  http::send(client, own_coding);
  // A same-origin redirect carries the compressed body on; one to another
  // origin gets it plain.
  portal.script("/a/telemetry", Reply::redirect("/b/telemetry", 307));
  portal.script("/b/telemetry", Reply::redirect(other.url("/c/telemetry"), 308));
  other.script("/c/telemetry", Reply::json(200, {{"status", "ok"}}));
  const auto redirected = post(portal, "/a/telemetry", 4096);
  http::send(client, redirected);

  const auto got = portal.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got[0].header("Content-Encoding").has_value());
  EXPECT_FALSE(got[1].header("Content-Encoding").has_value());
  EXPECT_EQ(got[2].header("Content-Encoding"), "identity");
  EXPECT_EQ(got[2].header_count("Content-Encoding"), 1u);
  EXPECT_EQ(got[3].header("Content-Encoding"), "gzip");
  EXPECT_EQ(got[4].header("Content-Encoding"), "gzip");
  EXPECT_EQ(got[4].body, redirected.body);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Content-Encoding").has_value());
  EXPECT_EQ(other.requests()[0].body, redirected.body);
  // A second client knows nothing of what the first one learnt.
  http::Client fresh;
  EXPECT_FALSE(http::gzip_announced(fresh, portal.url("/y")));
}

// A 415 from another origin, to the plain body that the redirect carried
// there, refuses nothing of the coding: the call fails and no body goes twice.
TEST(HttpGzip, A415ToThePlainBodyOfARedirectIsNotResent) {
  Portal portal{announcing_portal()};
  Portal other{quiet_portal()};
  http::Client client;
  http::send(client, post(portal, "/x/telemetry", BIG));  // learns it
  portal.script("/a/telemetry", Reply::redirect(other.url("/c/telemetry"), 307));
  other.script("/c/telemetry", Reply::json(415, {{"status", "unsupported"}}));
  const std::string failure = failure_of([&] { http::send(client, post(portal, "/a/telemetry", BIG)); }, "");
  EXPECT_NE(failure.find("HTTP 415"), std::string::npos) << failure;
  const auto got = portal.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].header("Content-Encoding"), "gzip");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Content-Encoding").has_value());
}
