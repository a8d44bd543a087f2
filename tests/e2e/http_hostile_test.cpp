// The HTTPS client against a hostile portal, in-process, with short limits:
// every hostile answer ends the call in its own failure within its limit,
// the client works on afterwards, and memory stays bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "platform/http_detail.hpp"
#include "support/agent_fixture.hpp"
#include "support/failure_of.hpp"
#include "support/scratch.hpp"
#include "support/hostile_portal.hpp"
#include "build_info.h"

namespace fs = std::filesystem;
namespace http = kavrel::platform::http;
using namespace kavrel::test;
using kavrel::test::HostilePortal;
using kavrel::test::Hostility;
using kavrel::test::Misbehaviour;
using Clock = std::chrono::steady_clock;

namespace {

// The most memory the process has held at any one time.
std::size_t peak_memory_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class HostileHttp : public ::testing::Test {
 protected:
  http::Request request(const std::string& path = "/kavrel-api/api/v1/telemetry") {
    http::Request r;
    r.method = "POST";
    r.url = front.url(path);
    r.body = "{}";
    r.content_type = "application/json";
    r.ca_bundle = portal_certificates().ca.cert.string();
    r.headers = {{"X-Device-Token", "secret"}, {"User-Agent", "KavrelAgent/" KAVREL_AGENT_VERSION}};
    r.read_timeout = std::chrono::seconds(1);
    r.call_time_limit = std::chrono::seconds(2);
    return r;
  }
  // "Kind: text" of the call's failure, "" when it succeeded.
  std::string failure_of(const http::Request& r) {
    return kavrel::test::failure_of([&] { http::send(client, r); }, "");
  }

  HostilePortal front{portal_certificates()};
  http::Client client;
};

}  // namespace

TEST_F(HostileHttp, EachHostileAnswerEndsInItsOwnFailureWithinItsLimit) {
  const std::string url = front.telemetry_url();
  struct Case {
    Misbehaviour how;
    std::string failure;  // the start of "Kind: text"
    std::chrono::milliseconds within;
    const char* method = "POST";
  };
  const Case cases[] = {
      // The second request on a kept connection is held: the read time-out
      // holds there as on a new connection. (A body goes on a connection of
      // its own: only requests without one go on a kept connection.)
      {{Hostility::hold_on_kept_connection},
       "NetworkError: Read timed out: no data from the server for 1 seconds: " + url,
       std::chrono::milliseconds(3000),
       "GET"},
      // Never silent for the read time-out, yet never done.
      {{.what = Hostility::drip, .drip_every = std::chrono::milliseconds(300)},
       "NetworkError: Call timed out: no complete answer within 2 seconds: " + url,
       std::chrono::milliseconds(3500)},
      {{.what = Hostility::oversize, .size = 1024u * 1024 * 1024},
       "HTTPError: Refused an answer body larger than 4194304 bytes: " + url,
       std::chrono::milliseconds(3000)},
      {{.what = Hostility::compressed_bomb, .size = 256u * 1024 * 1024},
       "HTTPError: Refused an answer body larger than 4194304 bytes: " + url,
       std::chrono::milliseconds(3000)},
      {{Hostility::unoffered_encoding},
       "HTTPError: Refused an answer in a content encoding that was not offered (br): " + url,
       std::chrono::milliseconds(1000)},
      {{Hostility::redirect_without_location},
       "HTTPError: HTTP 302 Found for url: " + url,
       std::chrono::milliseconds(1000)},
      {{Hostility::multiple_choices},
       "HTTPError: HTTP 300 Multiple Choices for url: " + url,
       std::chrono::milliseconds(1000)},
      // Every byte of the reason phrase that could break or forge a line is
      // spelled out.
      {{Hostility::forged_reason},
       "HTTPError: HTTP 500 Oops\\x0d2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0\\xff\\xfe end "
       "for url: " +
           url,
       std::chrono::milliseconds(1000)},
      // Trailers after a two-byte body, without end: they count with the
      // headers, whose bytes and lines are bounded.
      {{Hostility::trailer_flood},
       "HTTPError: Refused an answer with more than 524288 bytes or 1000 lines of headers and trailers: " + url,
       std::chrono::milliseconds(3000)},
      // 360 KB of header lines, under the agent's own bound: libcurl's own
      // 300 KiB bound ends the call, with its own text.
      {{.what = Hostility::cookie_flood, .count = 90},
       "NetworkError: Failure when receiving data from the peer (56): " + url,
       std::chrono::milliseconds(1000)},
      // A final answer outside 200-299 is no answer, a switch of protocols
      // included.
      {{Hostility::switching_protocols},
       "HTTPError: HTTP 101 Switching Protocols for url: " + url,
       std::chrono::milliseconds(1000)},
  };
  for (const auto& c : cases) {
    const std::string name = kavrel::test::hostility_name(c.how.what);
    auto r = request();
    r.method = c.method;
    if (r.method == "GET") r.body.clear();
    ASSERT_EQ(failure_of(r), "") << name << ": the sound call before";
    front.misbehave("/telemetry", c.how);
    const auto start = Clock::now();
    EXPECT_EQ(failure_of(r), c.failure) << name;
    EXPECT_LT(Clock::now() - start, c.within) << name;
    EXPECT_EQ(failure_of(r), "") << name << ": the client works on";
  }
  const auto got = front.requests();
  ASSERT_EQ(got.size(), 3 * std::size(cases));
  EXPECT_EQ(got[1].answered, Hostility::hold_on_kept_connection);
  EXPECT_EQ(got[1].on_connection, 2u);
  // Neither the 1 GiB body nor the 256 MiB the bomb unpacks to was kept.
  EXPECT_LT(peak_memory_bytes(), 160u * 1024 * 1024);
}

// Trailers come after the answer and say nothing of it: an announcement
// there is not taken, and the trailer is not among the answer's headers.
TEST_F(HostileHttp, AnAnnouncementInATrailerIsNotTaken) {
  auto big = request();
  big.body = "{\"pad\":\"" + std::string(http::MIN_GZIP_BODY_BYTES, 'p') + "\"}";
  big.gzip_when_accepted = true;
  front.misbehave("/telemetry", {Hostility::announce_in_trailer});
  const auto response = http::send(client, big);
  EXPECT_EQ(response.body, "{}");
  for (const auto& [name, value] : response.headers) EXPECT_NE(name, "Accept-Encoding") << value;
  EXPECT_FALSE(http::gzip_announced(client, big.url));
  http::send(client, big);
  const auto got = front.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].answered, Hostility::announce_in_trailer);
  EXPECT_EQ(got[1].header("Content-Encoding"), "");
}

TEST_F(HostileHttp, OnlyGzipAndDeflateAreOfferedAndASmallCompressedAnswerIsUnpacked) {
  front.misbehave("/telemetry", {.what = Hostility::compressed_bomb, .size = 100});
  const auto response = http::send(client, request());
  EXPECT_EQ(response.body, std::string(100, '\0'));
  EXPECT_EQ(front.requests().at(0).header("Accept-Encoding"), "gzip, deflate");
}

TEST_F(HostileHttp, AStreamedCallHasNeitherBodyCapNorCallTimeLimit) {
  auto r = request("/downloads/agent.exe");
  r.method = "GET";
  r.body.clear();
  r.call_time_limit = std::chrono::seconds(1);
  r.max_body_bytes = 1024;
  front.misbehave("/agent.exe", {.what = Hostility::oversize, .size = 12u * 1024 * 1024});
  std::size_t bytes = 0;
  http::send_streamed(client, r, [&](std::string_view piece) { bytes += piece.size(); });
  EXPECT_EQ(bytes, 12u * 1024 * 1024);

  front.misbehave("/agent.exe",
                  {.what = Hostility::drip, .drip_every = std::chrono::milliseconds(400), .drip_bytes = 6});
  const auto start = Clock::now();
  std::string dripped;
  http::send_streamed(client, r, [&](std::string_view piece) { dripped += piece; });
  EXPECT_EQ(dripped, "      ");
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(2));
}

// The installer download's limits: a body cap, a lowest rate over a window
// and a limit on the call as a whole, each its own failure.
TEST_F(HostileHttp, AStreamedCallHoldsItsOwnLimits) {
  auto r = request("/downloads/agent.exe");
  r.method = "GET";
  r.body.clear();
  r.read_timeout = std::chrono::seconds(5);
  const std::string url = r.url;
  struct Case {
    Misbehaviour how;
    std::uint64_t max_bytes;
    std::uint64_t min_rate;
    std::chrono::seconds time_limit;
    std::string failure;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {{.what = Hostility::oversize, .size = 1024u * 1024 * 1024},
       8u * 1024 * 1024,
       0,
       std::chrono::seconds(0),
       "HTTPError: Refused an answer body larger than 8388608 bytes: " + url,
       std::chrono::milliseconds(3000)},
      // One byte every 300 ms: never silent for the read time-out.
      {{.what = Hostility::drip, .drip_every = std::chrono::milliseconds(300), .drip_bytes = 1000},
       0,
       100,
       std::chrono::seconds(0),
       "NetworkError: Download too slow: fewer than 100 bytes per second over 2 seconds: " + url,
       std::chrono::milliseconds(4500)},
      {{.what = Hostility::drip, .drip_every = std::chrono::milliseconds(100), .drip_bytes = 1000},
       0,
       0,
       std::chrono::seconds(2),
       "NetworkError: Call timed out: no complete answer within 2 seconds: " + url,
       std::chrono::milliseconds(3500)},
      {{Hostility::trailer_flood},
       0,
       0,
       std::chrono::seconds(0),
       "HTTPError: Refused an answer with more than 524288 bytes or 1000 lines of headers and trailers: " + url,
       std::chrono::milliseconds(3000)},
  };
  for (const auto& c : cases) {
    const std::string name = kavrel::test::hostility_name(c.how.what);
    r.max_streamed_bytes = c.max_bytes;
    r.min_bytes_per_second = c.min_rate;
    r.low_speed_window = std::chrono::seconds(2);
    r.streamed_time_limit = c.time_limit;
    front.misbehave("/agent.exe", c.how);
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    EXPECT_EQ(kavrel::test::failure_of(
                  [&] { http::send_streamed(client, r, [&](std::string_view piece) { bytes += piece.size(); }); }, ""),
              c.failure)
        << name;
    EXPECT_LT(Clock::now() - start, c.within) << name;
    EXPECT_LE(bytes, std::max<std::uint64_t>(c.max_bytes, 1000)) << name;
  }
  EXPECT_LT(peak_memory_bytes(), 160u * 1024 * 1024);
}

// A name and password in the URL never reach a failure text.
TEST_F(HostileHttp, FailureTextsNeverShowUserInformation) {
  front.misbehave("/telemetry", {.what = Hostility::forged_reason, .times = 0});
  auto r = request();
  r.url = "https://user:s3cretpw@127.0.0.1:" + std::to_string(front.port()) + "/kavrel-api/api/v1/telemetry";
  const std::string failure = failure_of(r);
  EXPECT_TRUE(failure.ends_with(" for url: " + front.telemetry_url())) << failure;
  EXPECT_EQ(failure.find("s3cretpw"), std::string::npos) << failure;
  r.ca_bundle.clear();
  EXPECT_EQ(failure_of(r).find("s3cretpw"), std::string::npos);
  r.url = "https://user:s3cretpw@127.0.0.1:1/telemetry";
  r.ca_bundle = portal_certificates().ca.cert.string();
  EXPECT_EQ(failure_of(r).find("s3cretpw"), std::string::npos) << failure_of(r);
}

TEST_F(HostileHttp, ACookieFloodKeepsTheJarBoundedAndTheCookieSetOnEveryAnswer) {
  // 40 new cookies per answer: libcurl itself takes no more than 50 from
  // one answer, and the session cookie comes last.
  front.misbehave("/telemetry", {.what = Hostility::cookie_flood, .times = 0, .count = 40});
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(failure_of(request()), "") << i;
    const auto jar = http::cookie_jar(client);
    ASSERT_LE(jar.names.size(), http::MAX_COOKIES) << i;
    ASSERT_LE(jar.bytes, http::MAX_COOKIE_BYTES) << i;
  }
  const auto jar = http::cookie_jar(client);
  // The session cookie is set anew on every answer, so it is never the
  // oldest; the newest of the flood are kept, the older ones went.
  EXPECT_NE(std::find(jar.names.begin(), jar.names.end(), "kavrel_session"), jar.names.end());
  EXPECT_NE(std::find(jar.names.begin(), jar.names.end(), "flood12000"), jar.names.end());
  EXPECT_EQ(std::find(jar.names.begin(), jar.names.end(), "flood1"), jar.names.end());
  EXPECT_NE(front.requests().back().header("Cookie").find("kavrel_session=steady"), std::string::npos);
}

TEST_F(HostileHttp, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeAnyRequest) {
  const std::string values[] = {"tok\r\nX-Injected: 1", "tok\nHost: evil", "tok\rx", std::string("tok\0x", 5),
                                "tok\x7f"};
  for (const auto& value : values) {
    auto r = request();
    r.headers = {{"X-Device-Token", value}, {"User-Agent", "KavrelAgent/" KAVREL_AGENT_VERSION}};
    EXPECT_EQ(failure_of(r),
              "ValidationError: HTTP header X-Device-Token holds a line break, NUL or other control character");
    r.headers = {{"X-Device-Token", "tok"}, {"User-Agent", value}};
    EXPECT_EQ(failure_of(r),
              "ValidationError: HTTP header User-Agent holds a line break, NUL or other control character");
  }
  EXPECT_TRUE(front.requests().empty());
}

// A tab in a URL is refused like a blank: a header value may hold one, a URL not.
TEST_F(HostileHttp, UrlsWithBlanksOrControlCharactersAreRefusedBeforeAnyRequest) {
  for (const std::string tail : {"a b", "a\tb", "a\r\nHost: evil", "a\x7f", "a\x01"}) {
    auto r = request();
    r.url += tail;
    EXPECT_EQ(failure_of(r), "ValidationError: The URL holds a blank, a line break, NUL or other control character")
        << tail;
  }
  EXPECT_TRUE(front.requests().empty());
}

TEST_F(HostileHttp, ACaBundleThatIsNoRegularFileFailsAtOnce) {
  const fs::path dir = fresh_dir("http-ca-bundles");
  const fs::path fifo = dir / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "empty.pem", "");
  write_file(dir / "text.pem", "no certificates here\n");
  fs::create_directories(dir / "folder.pem");
  write_file(dir / "large.pem", std::string(kavrel::platform::http::MAX_CA_BUNDLE_BYTES + 1, 'x'));
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "not a regular file: " + fifo.string()},
      {dir / "folder.pem", "not a regular file: " + (dir / "folder.pem").string()},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {dir / "empty.pem", "no certificate in it: " + (dir / "empty.pem").string()},
      {dir / "text.pem", "no certificate in it: " + (dir / "text.pem").string()},
      {dir / "large.pem", "larger than 4194304 bytes: " + (dir / "large.pem").string()},
      {dir / "missing.pem", "[Errno 2] No such file or directory: '" + (dir / "missing.pem").string() + "'"},
  };
  for (const auto& [path, why] : cases) {
    auto r = request();
    r.ca_bundle = path.string();
    const auto start = Clock::now();
    EXPECT_EQ(failure_of(r), "SSLError: CA bundle unusable: " + why);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << path;
  }
  EXPECT_TRUE(front.requests().empty());
}

namespace {

// A JSON body long enough to go compressed.
std::string big_body() { return "{\"pad\":\"" + std::string(4 * http::MIN_GZIP_BODY_BYTES, 'p') + "\"}"; }

// Requests whose path ends with `suffix`, and those of them that came gzip.
std::pair<std::size_t, std::size_t> copies(const HostilePortal& portal, std::string_view suffix) {
  std::size_t all = 0, gzip = 0;
  for (const auto& r : portal.requests()) {
    if (!r.path.ends_with(suffix) || r.method != "POST") continue;
    ++all;
    gzip += r.header("Content-Encoding") == "gzip";
  }
  return {all, gzip};
}

}  // namespace

// A body leaves once per call: a connection closed once the request was
// read is the call's failure, never a reason to send the body again (a kept
// connection made libcurl and the client each send it once more), and a
// compressed body a hop refused goes once more plain to that hop alone,
// never along the whole redirect chain again.
TEST_F(HostileHttp, ABodyLeavesOncePerCall) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Misbehaviour>> plans;
    std::string path;  // of the call
    bool succeeds;
    // POST copies the portal received, per path suffix: (all, gzip).
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> received;
  };
  const Misbehaviour refuse_then_close{
      .what = Hostility::refuse_compressed, .times = 0, .plain_answer = Hostility::close_after_read};
  std::vector<std::pair<std::string, Misbehaviour>> chain;
  for (int i = 1; i <= 10; ++i)
    chain.emplace_back("/hop/" + std::to_string(i),
                       Misbehaviour{.what = Hostility::redirect,
                                    .times = 0,
                                    .location = "/kavrel-api/hop/" + (i < 10 ? std::to_string(i + 1) : "end")});
  chain.emplace_back("/hop/end", Misbehaviour{.what = Hostility::refuse_compressed, .times = 0});
  auto chain_400 = chain;
  chain_400.back().second.status = 400;
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> chain_copies;
  for (int i = 1; i <= 10; ++i) chain_copies.emplace_back("/hop/" + std::to_string(i), 1, 1);
  chain_copies.emplace_back("/hop/end", 2, 1);
  const Case cases[] = {
      {"closed after read",
       {{"/telemetry", {Hostility::close_after_read}}},
       "/kavrel-api/telemetry",
       false,
       {{"/telemetry", 1, 1}}},
      {"reset after read",
       {{"/telemetry", {.what = Hostility::close_after_read, .reset = true}}},
       "/kavrel-api/telemetry",
       false,
       {{"/telemetry", 1, 1}}},
      {"refused compressed, then closed after read",
       {{"/telemetry", refuse_then_close}},
       "/kavrel-api/telemetry",
       false,
       {{"/telemetry", 2, 1}}},
      {"refused at the end of ten redirects", chain, "/kavrel-api/hop/1", true, chain_copies},
      {"400 at the end of ten redirects", chain_400, "/kavrel-api/hop/1", true, chain_copies},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePortal portal{portal_certificates()};
    http::Client fresh;
    // A sound GET first: it leaves a kept connection, and every path that
    // refuses compressed bodies announces gzip.
    auto probe = request();
    probe.url = portal.url("/kavrel-api/hop/end");
    probe.method = "GET";
    probe.body.clear();
    portal.misbehave("/hop/end", {.what = Hostility::refuse_compressed, .times = 0});
    ASSERT_EQ(kavrel::test::failure_of([&] { http::send(fresh, probe); }, ""), "");
    ASSERT_TRUE(http::gzip_announced(fresh, probe.url));
    for (const auto& [suffix, how] : c.plans) portal.misbehave(suffix, how);
    auto r = request(c.path);
    r.url = portal.url(c.path);
    r.body = big_body();
    r.gzip_when_accepted = true;
    const std::string failure = kavrel::test::failure_of([&] { http::send(fresh, r); }, "");
    EXPECT_EQ(failure.empty(), c.succeeds) << failure;
    for (const auto& [suffix, all, gzip] : c.received)
      EXPECT_EQ(copies(portal, suffix), std::make_pair(all, gzip)) << suffix;
    // The plain copy went to the hop that refused it, not to the start.
    if (c.succeeds) {
      EXPECT_EQ(portal.requests().back().path, "/kavrel-api/hop/end");
      EXPECT_EQ(portal.requests().back().body, r.body);
    }
    // An origin that refused what it announced is not taken at its word again.
    EXPECT_FALSE(http::gzip_announced(fresh, probe.url));
  }
}

// After a refused compressed body, the next calls go plain although every
// answer announces gzip anew: a portal that answers 400 to what it
// announced costs one round trip, never a report.
TEST_F(HostileHttp, AnOriginThatRefusedACompressedBodyGetsPlainBodies) {
  front.misbehave("/telemetry", {.what = Hostility::refuse_compressed, .times = 0, .status = 400});
  auto r = request();
  r.body = big_body();
  r.gzip_when_accepted = true;
  ASSERT_EQ(failure_of(request()), "");  // learns the announcement
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failure_of(r), "") << i;
  EXPECT_EQ(copies(front, "/telemetry"), std::make_pair(std::size_t{5}, std::size_t{1}));
}

// The call's time limit is one deadline for all its hops: a 415 that drips
// its headers, then a plain answer that drips its body, end at the limit.
TEST_F(HostileHttp, OneDeadlineHoldsAcrossTheRefusalAndThePlainBody) {
  auto r = request();
  r.body = big_body();
  r.gzip_when_accepted = true;
  r.call_time_limit = std::chrono::seconds(3);
  front.misbehave("/telemetry", {.what = Hostility::refuse_compressed, .times = 0});
  ASSERT_EQ(failure_of(request()), "");  // a plain body: announced
  front.misbehave("/telemetry", {.what = Hostility::refuse_compressed,
                                 .times = 0,
                                 .drip_every = std::chrono::milliseconds(300),
                                 .drip_bytes = 8,
                                 .plain_answer = Hostility::drip,
                                 .drip_headers = true});
  const auto start = Clock::now();
  EXPECT_EQ(failure_of(r), "NetworkError: Call timed out: no complete answer within 3 seconds: " + r.url);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(copies(front, "/telemetry").second, 1u);
}

// The session cookie is the portal's: a redirect to another port of the same
// host neither receives it nor sets one of its own in the jar.
TEST_F(HostileHttp, CookiesGoOnlyWithTheCallsOwnOrigin) {
  HostilePortal other{portal_certificates()};
  front.misbehave("/telemetry", {.what = Hostility::cookie_flood, .count = 0});
  ASSERT_EQ(failure_of(request()), "");
  front.misbehave("/away/telemetry", {.what = Hostility::redirect, .location = other.url("/elsewhere/telemetry")});
  other.misbehave("/telemetry", {.what = Hostility::cookie_flood, .times = 0, .count = 1});
  ASSERT_EQ(failure_of(request("/kavrel-api/away/telemetry")), "");
  ASSERT_EQ(failure_of(request()), "");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Cookie"), "");
  EXPECT_EQ(http::cookie_jar(client).names, std::vector<std::string>{"kavrel_session"});
  EXPECT_EQ(front.requests().back().header("Cookie"), "kavrel_session=steady");
  EXPECT_EQ(front.requests()[1].header("Cookie"), "kavrel_session=steady");
}

// No TLS older than 1.2 is spoken, whatever the server offers.
TEST_F(HostileHttp, AServerOfTls11IsRefused) {
  HostilePortal old_tls{portal_certificates(), true};
  auto r = request();
  r.url = old_tls.telemetry_url();
  const std::string failure = failure_of(r);
  EXPECT_TRUE(failure.starts_with("SSLError: ")) << failure;
  EXPECT_TRUE(old_tls.requests().empty());
}
