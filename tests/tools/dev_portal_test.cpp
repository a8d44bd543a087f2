// The test portal itself: its certificates, its own answers, scripted
// answers, what it records, downloads and a clean shutdown.
#include "tools/dev_portal/portal.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include "build_info.h"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "tools/dev_portal/certificates.hpp"

namespace dp = kavrel::devportal;
namespace fs = std::filesystem;
using dp::ordered_json;
using namespace std::chrono_literals;

namespace {

// Shared by the tests that need a good set of certificates, so an earlier set can be reused. A
// test that changes or damages files works in a folder of its own, or it would spoil the set for
// the others.
const fs::path CERT_DIR = fs::path(KAVREL_TEST_TMP) / "dev-portal-certs";

// Binary mode keeps the bytes as they are on disk, so the result can be compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the transport result apart from the HTTP result. When the connection or the TLS handshake
// fails, code holds the libcurl error and status stays 0, as no response arrived. Tests of refused
// certificates therefore look at code, the others mostly at status.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// A libcurl client with its cookie engine on, verifying against one CA file.
class Client {
 public:
  // Setting this option switches the cookie engine on. The handle then keeps the session cookie of
  // the portal's first answer and sends it back on later calls, which the recording test relies
  // on.
  explicit Client(fs::path ca) : ca_(std::move(ca)), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
  }
  // The object owns its handle. A copy would clean up the same handle a second time, which is why
  // copying is deleted.
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its answer. The same handle serves each call, so cookies and
  // open connections carry over, while the options that differ between calls are set again here
  // and nothing leaks from one request into the next.
  Answer call(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& headers = {}, bool follow = false) {
    Answer answer;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST only changes the method word that is sent. HTTPGET puts the handle back into a
    // mode without a body, and POSTFIELDS below switches it to sending one. Without this line a
    // GET after a POST on the same handle would still carry the old body settings.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    if (method == "POST") {
      // libcurl keeps the pointer and does not copy the data, so body must live until
      // curl_easy_perform returns. The size is given because gzip bodies can hold zero bytes, at
      // which libcurl would otherwise stop counting.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    // The redirect test turns following on. With it off, a redirect comes back as the answer
    // itself, which is how the form test sees its 303.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    // Bounds the whole transfer, so a portal that stops answering fails the test instead of
    // hanging it.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    // Both callbacks write into the Answer of this call. The data pointers are set anew each time
    // because the strings of the previous call are gone by then.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer.headers);
    answer.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    // The handle holds a bare pointer to the list, so the pointer is cleared before the list is
    // freed. Freeing a null list, as after a call without headers, does nothing.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return answer;
  }

 private:
  // Must return the full byte count, since libcurl takes any other number as a write error and
  // aborts the transfer. The data has no terminating zero, hence the explicit length. It is static
  // because libcurl calls it as a plain C function.
  static size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  fs::path ca_;
  CURL* curl_;
};

// The fixture gives each test a running portal and a client that trusts its CA. The order of the
// members matters: certs is made first because portal and client are built from it, and
// destruction runs backwards, so the client closes its connections before the portal goes away.
class DevPortal : public ::testing::Test {
 protected:
  dp::Certificates certs = dp::ensure_certificates(CERT_DIR);
  dp::Portal portal{certs};
  Client client{certs.ca.cert};
  // Builds the address of a call as an agent would make it, under the default prefix. Tests of
  // other prefixes call portal.url directly.
  std::string api(const std::string& suffix) const { return portal.url(std::string(dp::DEFAULT_API_PREFIX) + suffix); }
};

// Verifies cert against ca as a TLS server certificate; "" when it passes.
std::string verify_chain(const fs::path& ca, const fs::path& cert) {
  // The store starts out empty and is given this one CA file, so the system's own trusted
  // certificates play no part in the result.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, ca.c_str());
  FILE* f = std::fopen(cert.c_str(), "rb");
  X509* leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The null argument means that no intermediate certificates are offered. The leaf must therefore
  // be signed directly by a certificate in the store.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // Adds the check that the certificate may be used by a TLS server. Without a purpose, a chain
  // with sound signatures could pass although a TLS client would refuse it.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  // The error code lives in the context, so the text is taken before the context is freed.
  const std::string error = ok ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the leaf and the store without owning them, so it is freed first.
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  X509_STORE_free(store);
  return error;
}

// The caller owns the returned certificate and has to release it with X509_free.
X509* load(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

}  // namespace

TEST(DevPortalCertificates, ServerCertificateChainsToTheCaAndNamesLoopback) {
  const dp::Certificates certs = dp::ensure_certificates(CERT_DIR);
  EXPECT_EQ(verify_chain(certs.ca.cert, certs.server.cert), "");

  X509* ca = load(certs.ca.cert);
  X509* server = load(certs.server.cert);
  // X509_check_ca returns 1 for a version 3 certificate marked as a CA and other non-zero values
  // for older or looser forms. Comparing with 1 is thus stricter than asking for a true result.
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_check_ca(server), 0);
  EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
  // The check returns 0 for a name that does not match and a negative number on an error, so
  // anything but 1 counts as a refusal.
  EXPECT_NE(X509_check_host(server, "example.com", 0, 0, nullptr), 1);
  // The two key identifiers name the certificate's own key and the key of its issuer, which lets a
  // verifier pair a certificate with the right CA.
  EXPECT_NE(X509_get0_subject_key_id(server), nullptr);
  EXPECT_NE(X509_get0_authority_key_id(server), nullptr);
  X509_free(server);
  X509_free(ca);

  // The mask 077 covers the rights of group and others. A key with mode 0600 gives 0 and passes,
  // while 0644 gives 044 and fails.
  struct stat st {};
  ASSERT_EQ(::stat(certs.server.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "private keys are for the owner only";

  // Reused while good; a damaged set is made anew and still verifies.
  const std::string before = read_text(certs.server.cert);
  // Issuing again would give a different certificate, so equal bytes show that the existing one
  // was kept.
  EXPECT_EQ(read_text(dp::ensure_certificates(CERT_DIR).server.cert), before);
  const fs::path damaged_dir = fs::path(KAVREL_TEST_TMP) / "dev-portal-certs-damaged";
  const dp::Certificates fresh = dp::ensure_certificates(damaged_dir);
  // The temporary stream is closed at the end of this statement, so the damaged bytes are on disk
  // before ensure_certificates looks at the folder again.
  std::ofstream(fresh.server.cert, std::ios::trunc) << "not a certificate";
  const dp::Certificates again = dp::ensure_certificates(damaged_dir);
  EXPECT_EQ(verify_chain(again.ca.cert, again.server.cert), "");
}

TEST(DevPortalCertificates, OtherCaAndWrongHostAreRefusedByAVerifyingClient) {
  const dp::Certificates certs = dp::ensure_certificates(CERT_DIR);
  const dp::KeyPair other = dp::ensure_other_ca(CERT_DIR);
  // Both CAs are sound by themselves. The check has to fail because the server certificate was
  // signed by the other one.
  EXPECT_NE(verify_chain(other.cert, certs.server.cert), "");

  const dp::KeyPair wrong = dp::ensure_wrong_host_certificate(certs);
  // The chain of this certificate is good on purpose. Only the names in it are wrong, so the
  // refusals that follow can come from nothing but the host check.
  EXPECT_EQ(verify_chain(certs.ca.cert, wrong.cert), "");
  X509* cert = load(wrong.cert);
  EXPECT_EQ(X509_check_host(cert, "wrong.example", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  X509_free(cert);

  // The same refusals over TLS with libcurl.
  dp::Portal portal(certs);
  // libcurl reports an untrusted issuer and a host name mismatch with the same code. The two
  // clients here separate the cases: this one has the wrong CA, the one below has the right CA but
  // meets a certificate for another host.
  Client with_other(other.cert);
  EXPECT_EQ(with_other.call("GET", portal.url("/dev/health")).code, CURLE_PEER_FAILED_VERIFICATION);
  dp::PortalOptions options;
  options.server = wrong;
  dp::Portal wrong_portal(options);
  Client right_ca(certs.ca.cert);
  EXPECT_EQ(right_ca.call("GET", wrong_portal.url("/dev/health", "localhost")).code, CURLE_PEER_FAILED_VERIFICATION);
  // The counterpart of the line above: same client, same host name, but the matching certificate.
  // It shows that the refusal came from the certificate and not from the address.
  EXPECT_EQ(right_ca.call("GET", portal.url("/dev/health", "localhost")).status, 200);
  // The client breaks off during the handshake, before it sends any HTTP, so the portal has no
  // request to record.
  EXPECT_TRUE(wrong_portal.requests().empty());
}

TEST_F(DevPortal, AnswersTheAgentCallsUnderAnyPrefix) {
  const std::string payload =
      R"({"organization_code":"DEV","device_number":"0001","hostname":"h","installed_software":[]})";
  Answer a = client.call("POST", api("/telemetry"), payload, {"Content-Type: application/json"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ordered_json::parse(a.body), ordered_json({{"status", "accepted"}}));
  // The portal goes by the end of the path, so an unknown prefix reaches the same answer. No
  // content type is set here either, and the report is still taken.
  a = client.call("POST", portal.url("/elsewhere/telemetry"), payload);
  EXPECT_EQ(a.status, 200);
  a = client.call("POST", api("/telemetry//"), payload);
  EXPECT_EQ(a.status, 200) << "trailing slashes are answered alike";
  // The three posts used three spellings of the address but named the same device in the body, so
  // they end up in one list.
  ASSERT_EQ(portal.telemetry_reports("DEV", "0001").size(), 3u);
  EXPECT_EQ(portal.telemetry_reports("DEV", "0001").back()["hostname"], "h");

  // Tasks are handed out once, in order, only to their device.
  portal.queue_task("DEV", "0001", {{"id", 1}, {"action", "scan_inventory"}});
  // This id is text while the first one is a number. The poll below has to return each in the type
  // it was queued with.
  portal.queue_task("DEV", "0001", {{"id", "b"}, {"action", "x"}});
  portal.queue_task("DEV", "0002", {{"id", 3}});
  const std::string query = "?organization_code=DEV&device_number=0001";
  a = client.call("GET", api("/agent/tasks/pending") + query);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ordered_json::parse(a.body),
            ordered_json::parse(R"([{"id":1,"action":"scan_inventory"},{"id":"b","action":"x"}])"));
  // The first poll handed both tasks out, so a second one right after it finds nothing. The task
  // of device 0002 is untouched by either poll.
  EXPECT_EQ(client.call("GET", api("/agent/tasks/pending") + query).body, "[]");
  EXPECT_EQ(portal.pending_tasks("DEV", "0002").size(), 1u);
  // A poll that names no device gets an empty list and not an error.
  EXPECT_EQ(client.call("GET", portal.url("/p/agent/tasks/pending")).body, "[]");

  // The device is named in the query, since the body carries only the task's result. The stored
  // report is then found under that device.
  a = client.call("POST", api("/agent/tasks/report") + query, R"({"task_id":"1","status":"executed","exit_code":0})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");
  ASSERT_EQ(portal.task_reports("DEV", "0001").size(), 1u);
  EXPECT_EQ(portal.task_reports("DEV", "0001")[0]["task_id"], "1");

  // Wrong methods, bodies and paths.
  EXPECT_EQ(client.call("GET", api("/telemetry")).status, 405);
  // The body is valid JSON but not an object, which a report has to be. The next line covers text
  // that is not JSON at all. A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(client.call("POST", api("/telemetry"), "[1]").status, 400);
  EXPECT_EQ(client.call("POST", api("/agent/tasks/report"), "nope").status, 400);
  EXPECT_EQ(client.call("GET", portal.url("/nothing")).status, 404);
  EXPECT_EQ(client.call("GET", portal.url("/")).status, 404) << "the page needs an admin token";
}

TEST_F(DevPortal, RecordsEveryRequestWithQueryOrderHeadersAndCookies) {
  // The query is picked to show what decoding and storing could lose: an encoded space, a plus
  // sign and a name given twice. The raw text must stay as sent, while params holds the decoded
  // pairs in their order, so %20a+b becomes a space, a, a space and b.
  client.call("GET", api("/agent/tasks/pending") + "?organization_code=DEV&device_number=0001&z=%20a+b&a=1&a=2", "",
              {"X-Device-Token: secret", "User-Agent: KavrelAgent/" KAVREL_AGENT_VERSION});
  client.call("POST", api("/telemetry"), "{}", {"Content-Type: application/json"});
  // Adds a bare question mark. The record must tell an empty query from none at all, which is what
  // has_query is for.
  client.call("POST", api("/telemetry") + "?", "{}");
  // Waits until two requests whose path ends in the suffix are recorded. The poll does not count
  // towards them, but it does show up in the full list below, which therefore has three entries.
  const auto got = portal.wait_for(dp::TELEMETRY_SUFFIX, 2, 5s);
  ASSERT_EQ(got.size(), 2u);
  const auto all = portal.requests();
  ASSERT_EQ(all.size(), 3u);

  const dp::RecordedRequest& poll = all[0];
  EXPECT_EQ(poll.index, 0u);
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.path, "/kavrel-api/api/v1/agent/tasks/pending");
  EXPECT_EQ(poll.query, "organization_code=DEV&device_number=0001&z=%20a+b&a=1&a=2");
  const kavrel::NameValues expected{
      {"organization_code", "DEV"}, {"device_number", "0001"}, {"z", " a b"}, {"a", "1"}, {"a", "2"}};
  EXPECT_EQ(poll.params, expected);
  // Header names are looked up without regard to case: the client sent X-Device-Token.
  EXPECT_EQ(poll.header("x-device-token"), "secret");
  EXPECT_EQ(poll.header("User-Agent"), "KavrelAgent/" KAVREL_AGENT_VERSION);
  EXPECT_EQ(poll.header_count("Cookie"), 0u);
  EXPECT_EQ(poll.status, 200);
  EXPECT_FALSE(poll.set_cookie.empty()) << "the first answer sets the session cookie";

  const dp::RecordedRequest& report = all[1];
  EXPECT_EQ(report.method, "POST");
  EXPECT_FALSE(report.has_query);
  EXPECT_TRUE(report.params.empty());
  EXPECT_EQ(report.body, "{}");
  EXPECT_EQ(report.header("Content-Type"), "application/json");
  // A Set-Cookie value carries attributes after the first semicolon, and a client sends back just
  // the part before it. From n=v; Path=/ it would return n=v.
  EXPECT_EQ(report.header("Cookie"), poll.set_cookie.substr(0, poll.set_cookie.find(';')));
  EXPECT_TRUE(report.set_cookie.empty()) << "a client that sends the cookie back gets no new one";
  EXPECT_TRUE(all[2].has_query);
  EXPECT_EQ(all[2].query, "");
  // Two requests can fall on the same clock reading, so equal times are allowed.
  EXPECT_LE(poll.received_steady, report.received_steady);

  // When the time runs out, wait_for returns what it has found so far, here nothing, and does not
  // throw.
  EXPECT_TRUE(portal.wait_for("/never", 1, 50ms).empty());
  portal.clear_requests();
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(DevPortal, ScriptedRepliesComeInOrderThenStickyThenItsOwn) {
  // A scripted list is used up one reply per request. The sticky reply below takes over once the
  // list is empty and is repeated from then on.
  portal.script("/telemetry", {dp::Reply{500, "boom", "text/plain"}, dp::Reply{200, "", "application/json"}});
  portal.set_sticky("/telemetry", dp::Reply::json(401, {{"detail", "no"}}));
  // This path also ends in /telemetry, but the longer suffix wins. The request to it must leave
  // the shorter suffix's list alone.
  portal.script("/v2/telemetry", dp::Reply{202, "longest suffix", "text/plain"});
  dp::Reply with_header{200, "[]"};
  with_header.headers.emplace_back("X-Extra", "yes");
  portal.script("/agent/tasks/pending", with_header);
  portal.queue_task("DEV", "0001", {{"id", 1}});

  struct Case {
    std::string url;
    long status;
    std::string body;
  };
  const std::vector<Case> cases{
      {api("/telemetry"), 500, "boom"},
      {portal.url("/v2/telemetry"), 202, "longest suffix"},
      {api("/telemetry"), 200, ""},
      {api("/telemetry"), 401, R"({"detail":"no"})"},
      {api("/telemetry"), 401, R"({"detail":"no"})"},
  };
  // Sent in order over one client. The first /telemetry call takes the 500, the /v2 call takes its
  // own 202, the next /telemetry call still finds the 200, and the last two get the sticky 401.
  for (const auto& c : cases) {
    const Answer a = client.call("POST", c.url, "{}");
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
  }
  EXPECT_TRUE(portal.telemetry_reports("", "").empty()) << "scripted answers store nothing";

  const Answer pending = client.call("GET", api("/agent/tasks/pending") + "?organization_code=DEV&device_number=0001");
  EXPECT_EQ(pending.body, "[]");
  EXPECT_NE(pending.headers.find("X-Extra: yes"), std::string::npos);
  EXPECT_EQ(portal.pending_tasks("DEV", "0001").size(), 1u) << "a scripted answer hands out no task";

  portal.clear_scripts();
  // Clearing removes the sticky reply as well. If it stayed, this call would get 401 instead of
  // the portal's own 200.
  EXPECT_EQ(client.call("POST", api("/telemetry"), "{}").status, 200);
}

TEST_F(DevPortal, DelaysAndRedirectsToThisOrAnotherPortal) {
  dp::Reply slow = dp::Reply::json(200, {{"status", "late"}});
  slow.delay_ms = 300;
  portal.script("/telemetry", slow);
  // The steady clock is used because a change of the system time during the wait cannot distort
  // it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.call("POST", api("/telemetry"), "{}").body, R"({"status":"late"})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  const auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 200);

  // Uses the same certificates as the first portal, so the client can verify it too when the
  // redirect leads there.
  dp::Portal other(certs);
  // Codes 307 and 308 tell the client to repeat the method and the body, which the older redirect
  // codes do not guarantee. The post goes from /a to /b on this portal and then to /c on the other
  // one.
  portal.script("/a/telemetry", dp::Reply::redirect("/b/telemetry", 307));
  portal.script("/b/telemetry", dp::Reply::redirect(other.url("/c/telemetry"), 308));
  const Answer a =
      client.call("POST", portal.url("/a/telemetry"), R"({"organization_code":"O","device_number":"N"})", {}, true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(portal.requests("/b/telemetry").size(), 1u);
  const auto arrived = other.wait_for("/c/telemetry", 1, 5s);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].method, "POST");
  // The report can be stored under O and N only if the body survived both redirects.
  EXPECT_EQ(other.telemetry_reports("O", "N").size(), 1u);
}

TEST_F(DevPortal, DownloadsServeFilesAndNeverLeaveTheirFolder) {
  const fs::path root = fs::path(KAVREL_TEST_TMP) / "dev-portal-downloads";
  // Clears what an earlier run left behind. Creating the symbolic link below throws if the link
  // already exists.
  fs::remove_all(root);
  fs::create_directories(root / "dl" / "sub");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The download has to return that byte too.
  std::ofstream(root / "dl" / "setup.exe", std::ios::binary) << std::string("MZ\0\x01installer", 12);
  std::ofstream(root / "dl" / "sub" / "b.bin") << "b";
  std::ofstream(root / "secret.txt") << "secret";
  // The link lies inside the served folder but points to a file outside it, so looking at the path
  // text alone would not be enough to refuse it.
  fs::create_symlink(root / "secret.txt", root / "dl" / "link.txt");
  dp::PortalOptions options;
  options.server = certs.server;
  options.downloads_dir = root / "dl";
  dp::Portal downloads(options);

  Answer a = client.call("GET", downloads.url("/downloads/setup.exe"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string("MZ\0\x01installer", 12));
  EXPECT_EQ(client.call("GET", downloads.url("/downloads/sub/b.bin")).body, "b");
  EXPECT_EQ(client.call("GET", downloads.url("/downloads/missing.exe")).status, 404);
  // The names try to climb out with plain dots, encoded dots, encoded slashes, a backslash, an
  // absolute path and the link. The empty name and the doubled slash stay inside the folder but
  // must be refused as well.
  for (const std::string name : {"../secret.txt", "%2e%2e/secret.txt", "sub/../../secret.txt", "%2Fetc%2Fpasswd",
                                 "sub%2F..%2F..%2Fsecret.txt", "..%5Csecret.txt", "link.txt", "", "sub//b.bin"}) {
    a = client.call("GET", downloads.url("/downloads/" + name));
    // Which error code is used is left open. What counts is that the request fails and that the
    // answer does not contain the word secret, so an error page that repeated a name such as
    // secret.txt would fail here too.
    EXPECT_GE(a.status, 400) << name;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << name;
  }
}

TEST_F(DevPortal, QueueEndpointAndPageNeedTheAdminToken) {
  dp::PortalOptions options;
  options.server = certs.server;
  options.admin_token = "admin-secret";
  // Declared before the portal that writes to it through the callback, so it outlives that portal.
  std::vector<std::string> events;
  options.on_event = [&](const std::string& line) { events.push_back(line); };
  dp::Portal admin(options);
  // The organization code is lower case with blanks around it, yet the task is later found under
  // DEV. The portal trims the code and turns it into capitals before it files the task.
  const std::string body = R"({"organization_code":" dev ","device_number":"0001","task":{"action":"scan_inventory"}})";
  EXPECT_EQ(client.call("POST", admin.url("/dev/queue"), body, {"Content-Type: application/json"}).status, 403);
  EXPECT_EQ(
      client.call("POST", admin.url("/dev/queue"), body, {"Content-Type: application/json", "X-Dev-Admin-Token: wrong"})
          .status,
      403);
  // The two refused requests, one without a token and one with a wrong token, must not have queued
  // anything.
  EXPECT_TRUE(admin.pending_tasks("DEV", "0001").empty());
  Answer a = client.call("POST", admin.url("/dev/queue"), body,
                         {"Content-Type: application/json", "X-Dev-Admin-Token: admin-secret"});
  EXPECT_EQ(a.status, 200);
  const auto pending = admin.pending_tasks("DEV", "0001");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].dump(), R"({"id":1,"action":"scan_inventory"})");

  // The page's form: the token travels as a field; parameters one a line.
  a = client.call("POST", admin.url("/dev/queue"),
                  "admin_token=admin-secret&organization_code=DEV&device_number=0001&action=uninstall_software&id=7"
                  "&parameters=software_name%3D7-Zip+%3Cx%3E%0D%0A");
  // A 303 tells the browser to load the next page with GET, so reloading that page does not post
  // the form again.
  EXPECT_EQ(a.status, 303);
  ASSERT_EQ(admin.pending_tasks("DEV", "0001").size(), 2u);
  // An id from the form stays text, "7", whereas the id the portal gave to the first task is the
  // number 1.
  EXPECT_EQ(admin.pending_tasks("DEV", "0001")[1].dump(),
            R"({"id":"7","action":"uninstall_software","parameters":{"software_name":"7-Zip <x>"}})");

  // The host name contains markup on purpose. The event line carries it unchanged, and the checks
  // below look for it in the page, where it must not appear.
  client.call("POST", admin.url("/kavrel-api/api/v1/telemetry"),
              R"({"organization_code":"DEV","device_number":"0001","hostname":"<b>host</b>"})");
  // Stops the test if no event arrived, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("host=<b>host</b>"), std::string::npos);

  // The page itself holds neither the token nor device data: anyone may
  // load it, and it runs only its own script.
  for (const std::string path : {"/", "/device?organization_code=DEV&device_number=0001"}) {
    a = client.call("GET", admin.url(path));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body.find("admin-secret"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("host</b>"), std::string::npos) << path;
    EXPECT_NE(a.headers.find("Content-Security-Policy: default-src 'none'; script-src 'self';"), std::string::npos);
    EXPECT_NE(a.headers.find("Content-Type: text/html"), std::string::npos);
  }
  // The device data needs the token.
  for (const std::string path :
       {"/dev/api/devices", "/dev/api/device?organization_code=DEV&device_number=0001", "/dev/api/downloads"}) {
    EXPECT_EQ(client.call("GET", admin.url(path)).status, 403) << path;
    // This token differs from the right one only in the case of its last letter, so the comparison
    // must be exact.
    EXPECT_EQ(client.call("GET", admin.url(path), "", {"X-Dev-Admin-Token: admin-secreT"}).status, 403) << path;
    EXPECT_EQ(client.call("GET", admin.url(path), "", {"X-Dev-Admin-Token: admin-secret"}).status, 200) << path;
  }
  a = client.call("GET", admin.url("/dev/api/devices"), "", {"X-Dev-Admin-Token: admin-secret"});
  const ordered_json devices = ordered_json::parse(a.body)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["hostname"], "<b>host</b>") << "the page sets it as text";
  // Both tasks queued above still wait, because no agent has polled this portal.
  EXPECT_EQ(devices[0]["pending"], 2);
  EXPECT_NE(a.headers.find("Cache-Control: no-store"), std::string::npos);

  // Without an admin token there is no admin side at all.
  for (const std::string path : {"/", "/dev/page.js", "/dev/api/devices"})
    EXPECT_EQ(client.call("GET", portal.url(path)).status, 404) << path;
}

// Adds a second portal with an admin token and a downloads folder beside the plain one of the base
// fixture. The members run in order: the folder is made first, then the portal that serves it, and
// both come after the certificates of the base class.
class DevPortalAdmin : public DevPortal {
 protected:
  fs::path downloads = [] {
    // One folder per case: the cases run at the same time, each in its own process.
    const fs::path dir =
        fs::path(KAVREL_TEST_TMP) /
        ("dev-portal-admin-downloads-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }();
  // The portal takes its options when it is constructed, so a lambda that is called at once fills
  // them in. It reads certs and downloads, which exist by then.
  dp::Portal admin{[&] {
    dp::PortalOptions options;
    options.server = certs.server;
    options.admin_token = "admin-secret";
    options.downloads_dir = downloads;
    return options;
  }()};

  ordered_json get(const std::string& path) {
    const Answer a = client.call("GET", admin.url(path), "", {"X-Dev-Admin-Token: admin-secret"});
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. The status
    // check above then reports the failure with the path and body, and no parse exception hides
    // it.
    return ordered_json::parse(a.body, nullptr, false);
  }
  // The admin token is opt-in, because agent routes are called through this helper as well and
  // must work without it.
  long post(const std::string& path, const std::string& body, bool admin_header = false) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (admin_header) headers.push_back("X-Dev-Admin-Token: admin-secret");
    return client.call("POST", admin.url(path), body, headers).status;
  }
};

TEST_F(DevPortalAdmin, TheDeviceViewJoinsEachTaskWithItsReportNewestFirst) {
  const std::string telemetry = std::string(dp::DEFAULT_API_PREFIX) + "/telemetry";
  const std::string query = "?organization_code=ACME&device_number=PC-1";
  ASSERT_EQ(post(telemetry, R"({"organization_code":"ACME","device_number":"PC-1","cpu_load":1})"), 200);
  ASSERT_EQ(post(telemetry, R"({"organization_code":"ACME","device_number":"PC-1","cpu_load":2})"), 200);
  // The names are in small letters on purpose. The tasks must join the device that reported as
  // ACME and PC-1 and not open a second one.
  const auto queue = [&](const std::string& task) {
    return post("/dev/queue", R"({"organization_code":"acme","device_number":"pc-1","task":)" + task + "}", true);
  };
  ASSERT_EQ(queue(R"({"id":"a","action":"scan_inventory"})"), 200);
  ASSERT_EQ(queue(R"({"action":"uninstall_software","parameters":{"software_name":"7-Zip"}})"), 200);
  // This poll hands out the two tasks queued so far. The task with id 7 is queued later and
  // therefore still waits when the view is read.
  EXPECT_EQ(client.call("GET", admin.url(std::string(dp::DEFAULT_API_PREFIX) + "/agent/tasks/pending" + query)).status,
            200);
  const auto report = [&](const std::string& body) {
    return post(std::string(dp::DEFAULT_API_PREFIX) + "/agent/tasks/report" + query, body);
  };
  ASSERT_EQ(report(R"({"task_id":"a","status":"failed","exit_code":1,"stdout":"","stderr":"<no>"})"), 200);
  // No task with this id was ever queued. The report must still get a row of its own, with a null
  // action, and not be dropped.
  ASSERT_EQ(report(R"({"task_id":"other","status":"executed","exit_code":0,"stdout":"x","stderr":""})"), 200);
  ASSERT_EQ(queue(R"({"id":7,"action":"restart_service"})"), 200);
  // Bad JSON queues nothing.
  EXPECT_EQ(post("/dev/queue", R"({"organization_code":"ACME","device_number":"PC-1","task":{)", true), 400);

  const ordered_json d = get("/dev/api/device" + query);
  EXPECT_EQ(d["telemetry_count"], 2);
  EXPECT_EQ(d["telemetry"]["cpu_load"], 2) << "the latest report";
  EXPECT_EQ(d["telemetry_times"].size(), 2u);
  EXPECT_EQ(d["pending"], 1);
  // id, action, state, status, exit code, stderr of each row, newest first.
  std::vector<std::string> rows;
  // Dumping the values keeps null, numbers and text apart: a missing exit code shows as null,
  // while the code 0 shows as 0.
  for (const auto& t : d["tasks"])
    rows.push_back(t["id"].dump() + " " + t["action"].dump() + " " + t["state"].dump() + " " + t["status"].dump() +
                   " " + t["exit_code"].dump() + " " + t["stderr"].dump());
  // The ids are text in this view, although 7 and the portal's own 1 are numbers in the queue. The
  // second task had no id of its own and got 1, as a is not a number.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"("7" "restart_service" "waiting for the next poll" null null null)",
                      R"("other" null "reported" "executed" 0 "")",
                      R"("1" "uninstall_software" "handed out" null null null)",
                      R"("a" "scan_inventory" "reported" "failed" 1 "<no>")",
                  }));
  EXPECT_EQ(d["tasks"][2]["parameters"].dump(), R"({"software_name":"7-Zip"})");
  EXPECT_FALSE(d["tasks"][3]["handed_out_at"].get<std::string>().empty());
  EXPECT_FALSE(d["tasks"][3]["reported_at"].get<std::string>().empty());

  // Asked directly and not through get, which expects status 200.
  const Answer unknown = client.call("GET", admin.url("/dev/api/device?organization_code=ACME&device_number=PC-2"), "",
                                     {"X-Dev-Admin-Token: admin-secret"});
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(DevPortalAdmin, TheDownloadsViewListsServedFilesWithTheirDigests) {
  // An empty folder gives an empty array, so the page can go through the list without a special
  // case.
  EXPECT_EQ(get("/dev/api/downloads")["files"], ordered_json::array());
  std::ofstream(downloads / "KavrelInstaller-1.4.4.exe", std::ios::binary) << "abc";
  fs::create_directories(downloads / "beta");
  std::ofstream(downloads / "beta" / "setup.msi", std::ios::binary) << "";
  std::ofstream(downloads / "a b#.exe", std::ios::binary) << "";
  // The link must not appear in the expected list below.
  fs::create_symlink("/etc/hostname", downloads / "link.exe");
  const ordered_json answer = get("/dev/api/downloads");
  // The URLs name the origin the agents are built for (localhost, which
  // Wine's agent can verify), whatever origin the page was loaded from.
  const std::string origin = admin.url("", "localhost");
  EXPECT_EQ(answer["origin"], origin);
  // Comparing the dumped text also fixes the order of the keys and of the files. The files are
  // sorted by name with capitals before small letters, so K comes before a, and a before beta. The
  // blank and the # are encoded in the URL, since a bare # would start a fragment and cut the name
  // off.
  EXPECT_EQ(answer["files"].dump(),
            R"([{"name":"KavrelInstaller-1.4.4.exe","url":")" + origin +
                R"(/downloads/KavrelInstaller-1.4.4.exe","size":3,)"
                R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},)"
                R"({"name":"a b#.exe","url":")" +
                origin +
                R"(/downloads/a%20b%23.exe","size":0,)"
                R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
                R"({"name":"beta/setup.msi","url":")" +
                origin +
                R"(/downloads/beta/setup.msi","size":0,)"
                R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}])");
  EXPECT_EQ(client.call("GET", admin.url("/downloads/a%20b%23.exe", "localhost")).status, 200);
  // Each listed name is what the download route serves.
  EXPECT_EQ(client.call("GET", admin.url("/downloads/beta/setup.msi")).status, 200);
}

TEST_F(DevPortalAdmin, ThePageFilesAndTheRoutesBesideThem) {
  const std::pair<std::string, std::string> files[] = {{"/dev/page.js", "Content-Type: text/javascript"},
                                                       {"/dev/page.css", "Content-Type: text/css"},
                                                       {"/device", "Content-Type: text/html"}};
  for (const auto& [path, type] : files) {
    const Answer a = client.call("GET", admin.url(path));
    EXPECT_EQ(a.status, 200) << path;
    // The lower bound catches an empty or stub answer that would still have the right status and
    // type.
    EXPECT_GT(a.body.size(), 500u) << path;
    EXPECT_NE(a.headers.find(type), std::string::npos) << path;
  }
  // The page puts agent data into the document only as text.
  EXPECT_EQ(client.call("GET", admin.url("/dev/page.js")).body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(client.call("GET", admin.url("/dev/api/nothing"), "", {"X-Dev-Admin-Token: admin-secret"}).status, 404);
  EXPECT_EQ(post("/dev/api/devices", "{}", true), 405);
  EXPECT_EQ(client.call("GET", admin.url("/dev/queue")).status, 405);
}

TEST_F(DevPortal, DeviceTokenWhenRequired) {
  dp::PortalOptions options;
  options.server = certs.server;
  options.device_token = "dev-token";
  dp::Portal strict(options);
  // A missing token and a wrong one are both answered with 401. The admin token is checked
  // separately and gives 403.
  EXPECT_EQ(client.call("POST", strict.url("/x/telemetry"), "{}").status, 401);
  EXPECT_EQ(client.call("POST", strict.url("/x/telemetry"), "{}", {"X-Device-Token: other"}).status, 401);
  EXPECT_EQ(client.call("POST", strict.url("/x/telemetry"), "{}", {"X-Device-Token: dev-token"}).status, 200);
}

TEST_F(DevPortal, StopsPromptlyWithOpenConnectionsAndDelayedAnswers) {
  // A connection kept alive by a client, and a request waiting on a long delay.
  EXPECT_EQ(client.call("GET", portal.url("/dev/health")).status, 200);
  dp::Reply slow = dp::Reply::json(200, {});
  slow.delay_ms = 60000;
  portal.script("/slow", slow);
  // The waiting request needs a thread and a client of its own, because one libcurl handle must
  // not be used by two threads at once. The async policy makes it start right away; a deferred
  // call would not run until someone waited for it.
  auto waiting = std::async(std::launch::async, [&] {
    Client other(certs.ca.cert);
    return other.call("GET", portal.url("/slow"));
  });
  // The request is recorded while its delay still runs, so this wait proves that it is in
  // progress. Without it, stop could run before the request arrived and the test would show
  // nothing.
  ASSERT_EQ(portal.wait_for("/slow", 1, 5s).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  portal.stop();
  // The limit lies far below the delay of 60 seconds, so passing means that stop cut the delay
  // short and did not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  portal.stop();  // again: nothing happens
  // The kept connection is closed and a new one cannot be opened, so the call must fail in the
  // transport and not with an HTTP status.
  EXPECT_NE(client.call("GET", portal.url("/dev/health")).code, CURLE_OK) << "nothing listens any more";
}

// Every saved report of a folder, by name.
std::vector<std::string> saved_reports(const fs::path& dir) {
  // A folder that does not exist gives an empty list. The paths are sorted because a directory is
  // read in no fixed order.
  std::vector<fs::path> files;
  if (fs::exists(dir))
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto& f : files) texts.push_back(read_text(f));
  return texts;
}

TEST(DevPortalGzip, TakesGzipBodiesWithinItsUnpackedCapAndAnnouncesIt) {
  const dp::Certificates certs = dp::ensure_certificates(CERT_DIR);
  const fs::path reports = fs::path(KAVREL_TEST_TMP) / "dev-portal-gzip-reports";
  // Reports left by an earlier run would be counted with the new ones below.
  fs::remove_all(reports);
  dp::PortalOptions options;
  options.server = certs.server;
  options.reports_dir = reports;
  options.max_body_bytes = 64 * 1024;
  dp::Portal portal{options};
  Client client{certs.ca.cert};
  const std::string url = portal.url(std::string(dp::DEFAULT_API_PREFIX) + "/telemetry");
  // A report that unpacks to exactly `size` bytes.
  const auto report = [](std::size_t size) {
    // The opening text has 57 bytes and the closing quote and brace take 2, so a size of 4000
    // needs 3941 letters of padding. The size must be at least 59, or the unsigned subtraction
    // wraps round to a huge number.
    std::string text = R"({"organization_code":"DEV","device_number":"0001","pad":")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  const std::string json = "Content-Type: application/json";
  const std::string gzip = "Content-Encoding: gzip";

  const std::string body = report(4000);
  Answer a = client.call("POST", url, body, {json});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find("Accept-Encoding: gzip\r\n"), std::string::npos) << a.headers;
  a = client.call("POST", url, kavrel::platform::http::gzip_compress(body), {json, gzip});
  EXPECT_EQ(a.status, 200) << a.body;
  // The page's data and the saved files are the same either way.
  const auto stored = portal.telemetry_reports("DEV", "0001");
  ASSERT_EQ(stored.size(), 2u);
  // The first report came plain and the second packed. Equal entries show that the body is
  // unpacked before it is stored.
  EXPECT_EQ(stored[0], stored[1]);
  const auto files = saved_reports(reports);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], files[1]);

  struct Refusal {
    const char* name;
    std::string wire;
    std::vector<std::string> headers;
    long status;
  };
  // The cap applies to the unpacked size, not to the bytes on the wire: 65536 bytes pass and 65537
  // give 413. Broken gzip data is 400 and a coding the portal does not take is 415. Two rows are
  // accepted on purpose, to mark the edge of what is refused.
  const Refusal refusals[] = {
      {"exactly the cap", kavrel::platform::http::gzip_compress(report(64 * 1024)), {json, gzip}, 200},
      {"one byte past the cap", kavrel::platform::http::gzip_compress(report(64 * 1024 + 1)), {json, gzip}, 413},
      // 64 MiB of zeros in about 64 KiB.
      {"a bomb", kavrel::platform::http::gzip_compress(std::string(std::size_t{64} << 20, '\0')), {json, gzip}, 413},
      {"not gzip at all", std::string(300, 'z'), {json, gzip}, 400},
      {"a coding it does not take", body, {json, "Content-Encoding: zstd"}, 415},
      {"identity", body, {json, "Content-Encoding: identity"}, 200},
      {"br, which the reader cannot unpack", body, {json, "Content-Encoding: br"}, 415},
      {"gzip named twice, packed once", kavrel::platform::http::gzip_compress(report(100)), {json, gzip, gzip}, 415},
      {"GZIP, a spelling the reader does not unpack",
       kavrel::platform::http::gzip_compress(report(100)),
       {json, "Content-Encoding: GZIP"},
       415},
  };
  for (const auto& r : refusals) {
    a = client.call("POST", url, r.wire, r.headers);
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
  }
  // Two reports from before the table and the two accepted rows, the exact cap and identity, make
  // four. The refused ones left nothing behind.
  EXPECT_EQ(portal.telemetry_reports("DEV", "0001").size(), 4u);
  // It still answers after each refusal.
  EXPECT_EQ(client.call("POST", url, body, {json}).status, 200);

  // A portal that takes no gzip says nothing of it and refuses it.
  dp::PortalOptions plain = options;
  // Without this the second portal would save into the folder of the first one.
  plain.reports_dir.clear();
  plain.accept_gzip = false;
  dp::Portal refusing{plain};
  const std::string refusing_url = refusing.url(std::string(dp::DEFAULT_API_PREFIX) + "/telemetry");
  a = client.call("POST", refusing_url, kavrel::platform::http::gzip_compress(body), {json, gzip});
  EXPECT_EQ(a.status, 415);
  EXPECT_EQ(a.headers.find("Accept-Encoding"), std::string::npos) << a.headers;
  EXPECT_TRUE(refusing.telemetry_reports("DEV", "0001").empty());
  // Only the packed form is refused. The same report sent plain is still taken.
  EXPECT_EQ(client.call("POST", refusing_url, body, {json}).status, 200);
}

// A long session: the portal keeps the last requests, and the bodies of the
// latest ones within a total, whatever arrives.
TEST(DevPortalBounds, KeepsTheLastRequestsAndTheLatestBodiesWithinItsBounds) {
  const dp::Certificates certs = dp::ensure_certificates(CERT_DIR);
  dp::PortalOptions options;
  options.server = certs.server;
  // Eight posts follow with the indexes 0 to 7. With room for five, the records 3 to 7 remain.
  options.max_recorded_requests = 5;
  options.max_recorded_body_bytes = 10000;
  dp::Portal portal{options};
  Client client{certs.ca.cert};
  for (int i = 0; i < 8; ++i) client.call("POST", portal.url("/bounds/" + std::to_string(i)), std::string(3000, 'x'));
  auto kept = portal.requests();
  ASSERT_EQ(kept.size(), 5u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    SCOPED_TRACE(k);
    // The index counts the requests since the portal started and is not the place in the list, so
    // it shows how many older ones were dropped.
    EXPECT_EQ(kept[k].index, k + 3);
    EXPECT_EQ(kept[k].path, "/bounds/" + std::to_string(k + 3));
    // 10000 bytes hold the latest three bodies.
    EXPECT_EQ(kept[k].body.size(), k < 2 ? 0u : 3000u);
  }
  portal.clear_requests();
  client.call("POST", portal.url("/bounds/8"), "{}");
  kept = portal.requests();
  ASSERT_EQ(kept.size(), 1u);
  // Clearing empties the list but does not restart the numbering, so the ninth request has index
  // 8.
  EXPECT_EQ(kept[0].index, 8u);
  EXPECT_EQ(kept[0].body, "{}");
}

TEST(DevPortalOptions, AGivenPortThatIsTakenFails) {
  const dp::Certificates certs = dp::ensure_certificates(CERT_DIR);
  dp::Portal first(certs);
  dp::PortalOptions options;
  options.server = certs.server;
  // The first portal is still running and holds this port, so the second one cannot listen on it.
  // The constructor throws, which leaves no half-started object behind.
  options.port = first.port();
  EXPECT_THROW(dp::Portal second(options), std::runtime_error);
  // Takes the occupied port out of the options again, so the next failure can come only from the
  // key that does not match.
  options.port = 0;
  options.server.key = certs.ca.key;  // does not belong to the certificate
  EXPECT_THROW(dp::Portal third(options), std::runtime_error);
}

// The admin side with a state file and a clock the test moves.
class DevPortalState : public DevPortal {
 protected:
  // A folder per test: ctest runs them side by side.
  fs::path dir = [] {
    const fs::path d =
        fs::path(KAVREL_TEST_TMP) /
        ("dev-portal-state-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  // The clock function given to the portal holds a share of this counter, so it stays valid for as
  // long as the portal keeps the function. It is atomic because the test moves it while the portal
  // may be reading it.
  std::shared_ptr<std::atomic<std::int64_t>> now_ms =
      std::make_shared<std::atomic<std::int64_t>>(1'797'000'000'000);  // 2026-12-11T14:40:00Z

  // Each call opens the same database file, so destroying one portal and calling start again acts
  // as a restart. The counter is shared too, so time goes on from where it stood.
  std::unique_ptr<dp::Portal> start(std::size_t telemetry_kept = 0) {
    dp::PortalOptions options;
    options.server = certs.server;
    options.admin_token = "admin-secret";
    options.database = dir / "portal.sqlite3";
    options.telemetry_kept = telemetry_kept;
    options.clock = [clock = now_ms] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->load()));
    };
    return std::make_unique<dp::Portal>(options);
  }
  void advance(std::chrono::milliseconds by) { *now_ms += by.count(); }

  // Sends the admin token with each request. Tests of a refusal use client.call directly and leave
  // the token out.
  Answer call(const dp::Portal& p, const std::string& method, const std::string& path, const std::string& body = "") {
    return client.call(method, p.url(path), body,
                       {"Content-Type: application/json", "X-Dev-Admin-Token: admin-secret"});
  }
  ordered_json get(const dp::Portal& p, const std::string& path) {
    const Answer a = call(p, "GET", path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return ordered_json::parse(a.body, nullptr, false);
  }
  // Reports as the agent does, without the admin token. The organization is fixed to ACME, so
  // devices in these tests differ by number alone.
  long telemetry(const dp::Portal& p, const std::string& device) {
    return client
        .call("POST", p.url(std::string(dp::DEFAULT_API_PREFIX) + "/telemetry"),
              R"({"organization_code":"ACME","device_number":")" + device + R"(","os_info":"Windows 10"})")
        .status;
  }
  // Has a side effect: the tasks returned are handed out by it and a second poll right away does
  // not return them.
  std::string poll(const dp::Portal& p, const std::string& device) {
    return client
        .call("GET", p.url(std::string(dp::DEFAULT_API_PREFIX) +
                           "/agent/tasks/pending?organization_code=ACME&"
                           "device_number=" +
                           device))
        .body;
  }
  long report(const dp::Portal& p, const std::string& device, const std::string& body) {
    return client
        .call("POST",
              p.url(std::string(dp::DEFAULT_API_PREFIX) +
                    "/agent/tasks/report?organization_code=ACME&device_number=" + device),
              body)
        .status;
  }
  // Queues through the admin route and returns its answer, which holds the queued task under
  // queued for one device, or a list under results when several were named.
  ordered_json queue(const dp::Portal& p, const std::string& body) {
    const Answer a = call(p, "POST", "/dev/queue", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return ordered_json::parse(a.body, nullptr, false);
  }
};

TEST_F(DevPortalState, DevicesReportsAndTasksSurviveARestartAndNoIdIsGivenTwice) {
  // Keeps two reports per device. Three are sent below, so the oldest one must go while the count
  // still says 3.
  auto portal1 = start(2);
  ASSERT_EQ(telemetry(*portal1, "PC-1"), 200);
  advance(30s);
  ASSERT_EQ(telemetry(*portal1, "PC-1"), 200);
  advance(30s);
  ASSERT_EQ(telemetry(*portal1, "PC-1"), 200);
  // An unfinished piece of JSON: each use appends the task and the closing brace.
  const std::string one = R"({"organization_code":"ACME","device_number":"PC-1","task":)";
  EXPECT_EQ(queue(*portal1, one + R"({"action":"scan_inventory"}})")["queued"]["id"], 1);
  EXPECT_EQ(queue(*portal1, one + R"({"action":"restart_service"}})")["queued"]["id"], 2);
  EXPECT_EQ(poll(*portal1, "PC-1"), R"([{"id":1,"action":"scan_inventory"},{"id":2,"action":"restart_service"}])");
  ASSERT_EQ(report(*portal1, "PC-1", R"({"task_id":"1","status":"executed","exit_code":0,"stdout":"done"})"), 200);
  // A task id of the user's moves the numbering past it.
  EXPECT_EQ(queue(*portal1, one + R"({"id":"10","action":"scan_updates"}})")["queued"]["id"], "10");
  // The id 10 was sent as text, yet it still counts for the numbering. The next free id is 11 and
  // not 3.
  EXPECT_EQ(queue(*portal1, one + R"({"action":"scan_inventory"}})")["queued"]["id"], 11);
  ASSERT_EQ(
      call(*portal1, "POST", "/dev/cancel", R"({"organization_code":"ACME","device_number":"PC-1","id":"11"})").status,
      200);
  ASSERT_EQ(telemetry(*portal1, "PC-2"), 200);
  ASSERT_EQ(call(*portal1, "POST", "/dev/delete", R"({"organization_code":"ACME","device_number":"PC-2"})").status,
            200);
  const ordered_json before = get(*portal1, "/dev/api/device?organization_code=ACME&device_number=PC-1");
  // The first portal is destroyed before the next one opens the file, as in a real restart.
  portal1.reset();

  auto portal2 = start(2);
  EXPECT_EQ(portal2->devices(), (std::vector<std::pair<std::string, std::string>>{{"ACME", "PC-1"}}))
      << "a deleted device stays deleted";
  const ordered_json after = get(*portal2, "/dev/api/device?organization_code=ACME&device_number=PC-1");
  EXPECT_EQ(after["tasks"].dump(), before["tasks"].dump());
  EXPECT_EQ(after["telemetry_count"], 3) << "every report is counted";
  EXPECT_EQ(after["telemetry_times"].size(), 2u) << "the latest two are kept";
  EXPECT_EQ(after["telemetry_times"], before["telemetry_times"]);
  EXPECT_EQ(after["last_poll_at"], before["last_poll_at"]);
  EXPECT_EQ(portal2->pending_tasks("ACME", "PC-1"),
            std::vector<ordered_json>{ordered_json::parse(R"({"id":"10","action":"scan_updates"})")});
  // Ids go on where they stopped, and reports still find their task.
  EXPECT_EQ(queue(*portal2, one + R"({"action":"scan_inventory"}})")["queued"]["id"], 12);
  // Task 2 was handed out before the restart, so this report finds it only if the store kept that
  // task.
  ASSERT_EQ(report(*portal2, "PC-1", R"({"task_id":"2","status":"failed","exit_code":1})"), 200);
  const ordered_json rows = get(*portal2, "/dev/api/device?organization_code=ACME&device_number=PC-1")["tasks"];
  std::vector<std::string> seen;
  for (const auto& t : rows) seen.push_back(t["id"].get<std::string>() + " " + t["state"].get<std::string>());
  // Task 11 was queued after 10 and still stands below it, because the waiting rows come before
  // the cancelled and reported ones. Within each part the newer task is on top.
  EXPECT_EQ(seen, (std::vector<std::string>{"12 waiting for the next poll", "10 waiting for the next poll",
                                            "11 cancelled", "2 reported", "1 reported"}));
  portal2.reset();

  // A file that is not a store is refused with its name.
  std::ofstream(dir / "portal.sqlite3", std::ios::trunc) << std::string(4096, 'x');
  // Files with these endings hold SQLite's write-ahead log and its index. They are removed so that
  // no leftover log can take part when the damaged file is opened. Removing a file that is not
  // there is no error.
  fs::remove(dir / "portal.sqlite3-wal");
  fs::remove(dir / "portal.sqlite3-shm");
  // A plain try block is used because the message has to be looked at as well. The failure line is
  // reached only when start does not throw.
  try {
    start();
    ADD_FAILURE() << "a damaged store was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("portal.sqlite3"), std::string::npos) << e.what();
  }
}

TEST_F(DevPortalState, ADeviceIsStalePastTwiceItsHeartbeat) {
  auto fleet = start();
  // Returns the presence and the estimated heartbeat as one text, so one comparison checks both. A
  // device missing from the list gives absent and fails with a clear message.
  const auto presence = [&](const std::string& device) {
    const ordered_json list = get(*fleet, "/dev/api/devices");
    for (const auto& d : list["devices"])
      if (d["device_number"] == device) return d["presence"].get<std::string>() + " " + d["heartbeat_seconds"].dump();
    return std::string("absent");
  };
  // One report: the agent's default heartbeat of 60 s.
  ASSERT_EQ(telemetry(*fleet, "ONE"), 200);
  // Exactly twice the heartbeat, 120 seconds, still counts as online. One second more makes the
  // device stale.
  advance(120s);
  EXPECT_EQ(presence("ONE"), "online 60");
  advance(1s);
  EXPECT_EQ(presence("ONE"), "stale 60");
  // Reports 300 s apart: stale only after 600 s.
  ASSERT_EQ(telemetry(*fleet, "SLOW"), 200);
  advance(300s);
  ASSERT_EQ(telemetry(*fleet, "SLOW"), 200);
  // The two reports lie 300 seconds apart, so the limit is 600 seconds after the second: 599 is
  // online and 601 is stale.
  advance(599s);
  EXPECT_EQ(presence("SLOW"), "online 300");
  advance(2s);
  EXPECT_EQ(presence("SLOW"), "stale 300");
  // Reports closer than the shortest heartbeat count as 30 s apart.
  ASSERT_EQ(telemetry(*fleet, "FAST"), 200);
  // The gap of one second is raised to 30, so the limit is 60 seconds and not 2.
  advance(1s);
  ASSERT_EQ(telemetry(*fleet, "FAST"), 200);
  advance(60s);
  EXPECT_EQ(presence("FAST"), "online 30");
  advance(1s);
  EXPECT_EQ(presence("FAST"), "stale 30");
  // Known only from its polls.
  poll(*fleet, "POLLS");
  // A poll makes the device known, but presence is judged by telemetry. Without a report it is
  // shown with the default heartbeat of 60.
  EXPECT_EQ(presence("POLLS"), "never reported 60");
  // Times are UTC, on the portal's clock.
  const ordered_json d = get(*fleet, "/dev/api/device?organization_code=ACME&device_number=FAST");
  // The steps of this test add up to 1084 seconds, or 18 minutes and 4 seconds after the start at
  // 14:40:00. The last report of FAST came 61 seconds before that, hence 14:57:03.
  EXPECT_EQ(d["now"], "2026-12-11T14:58:04.000Z");
  EXPECT_EQ(d["last_telemetry_at"], "2026-12-11T14:57:03.000Z");
}

TEST_F(DevPortalState, TasksForSeveralDevicesCancelDeleteAndAPagedHistory) {
  auto fleet = start();
  ASSERT_EQ(telemetry(*fleet, "PC-1"), 200);
  ASSERT_EQ(telemetry(*fleet, "PC-2"), 200);
  // One task for several devices: an id each; a device never heard of is
  // named in a warning, and still gets its task.
  const ordered_json several = queue(*fleet, R"({"devices":[{"organization_code":"acme","device_number":"pc-1"},)"
                                             R"({"organization_code":"ACME","device_number":"PC-2"},)"
                                             R"({"organization_code":"ACME","device_number":"PC-3"}],)"
                                             R"("task":{"action":"scan_inventory"}})");
  ASSERT_EQ(several["results"].size(), 3u);
  EXPECT_EQ(several["results"][0]["queued"]["id"], 1);
  EXPECT_EQ(several["results"][1]["queued"]["id"], 2);
  EXPECT_FALSE(several["results"][0].contains("warning"));
  EXPECT_EQ(several["results"][2]["warning"], "ACME/PC-3 never reported to this portal");
  EXPECT_EQ(several["results"][2]["queued_at"], "2026-12-11T14:40:00.000Z");
  // Refused as a whole: nothing is queued for the first device either.
  EXPECT_EQ(call(*fleet, "POST", "/dev/queue",
                 R"({"devices":[{"organization_code":"ACME","device_number":"PC-1"},{"organization_code":"ACME"}],)"
                 R"("task":{"action":"x"}})")
                .status,
            400);
  // The second device in the refused request has no number. The one task still waiting is the one
  // from the accepted request before it.
  EXPECT_EQ(fleet->pending_tasks("ACME", "PC-1").size(), 1u);

  // Cancel and delete need the token, take only what waits, and say so.
  const std::string cancel_1 = R"({"organization_code":"ACME","device_number":"PC-1","id":1})";
  EXPECT_EQ(client.call("POST", fleet->url("/dev/cancel"), cancel_1, {"Content-Type: application/json"}).status, 403);
  EXPECT_EQ(call(*fleet, "POST", "/dev/cancel", cancel_1).status, 200);
  // The first cancel took the task out of the queue, so the second finds nothing that waits and
  // says so with 404.
  EXPECT_EQ(call(*fleet, "POST", "/dev/cancel", cancel_1).status, 404);
  EXPECT_TRUE(fleet->pending_tasks("ACME", "PC-1").empty());
  EXPECT_EQ(poll(*fleet, "PC-1"), "[]");
  EXPECT_EQ(poll(*fleet, "PC-2"), R"([{"id":2,"action":"scan_inventory"}])");
  EXPECT_EQ(
      call(*fleet, "POST", "/dev/cancel", R"({"organization_code":"ACME","device_number":"PC-2","id":"2"})").status,
      404)
      << "a task handed out is no longer taken back";
  const std::string delete_3 = R"({"organization_code":"ACME","device_number":"PC-3"})";
  EXPECT_EQ(client.call("POST", fleet->url("/dev/delete"), delete_3, {"Content-Type: application/json"}).status, 403);
  // PC-3 never reported and is known only through the task queued for it. That is enough for it to
  // be deleted, and the second try finds it gone.
  EXPECT_EQ(call(*fleet, "POST", "/dev/delete", delete_3).status, 200);
  EXPECT_EQ(call(*fleet, "POST", "/dev/delete", delete_3).status, 404);
  EXPECT_EQ(get(*fleet, "/dev/api/devices")["devices"].size(), 2u);
  EXPECT_EQ(call(*fleet, "GET", "/dev/delete").status, 405);

  // 120 tasks: pages of 50, newest first, each with its queued time.
  for (int i = 0; i < 120; ++i) {
    advance(1s);
    queue(*fleet, R"({"organization_code":"ACME","device_number":"PC-2","task":{"action":"scan_updates"}})");
  }
  const std::string device = "/dev/api/device?organization_code=ACME&device_number=PC-2";
  const ordered_json first = get(*fleet, device);
  EXPECT_EQ(first["tasks_total"], 121);
  ASSERT_EQ(first["tasks"].size(), 50u);
  // The ids 1 to 3 went to the first request, so the loop hands out 4 to 123. Neither the refused
  // request nor the deleted device changes that. The total of 121 is these 120 and the older task
  // 2.
  EXPECT_EQ(first["tasks"][0]["id"], "123");
  // The loop moves the clock one second before each task, so the last is queued 120 seconds after
  // 14:40:00.
  EXPECT_EQ(first["tasks"][0]["queued_at"], "2026-12-11T14:42:00.000Z");
  // Skipping 100 of 121 rows leaves 21, fewer than the page size. The last of them is the oldest
  // task, the one with id 2.
  const ordered_json last = get(*fleet, device + "&tasks_offset=100&tasks_limit=50");
  ASSERT_EQ(last["tasks"].size(), 21u);
  EXPECT_EQ(last["tasks"][20]["id"], "2");
  EXPECT_EQ(last["tasks"][20]["state"], "handed out");
  EXPECT_EQ(get(*fleet, device + "&tasks_limit=100000")["tasks"].size(), 121u) << "at most 500 a page";
  // An offset that is not a number counts as 0 and is not an error.
  EXPECT_EQ(get(*fleet, device + "&tasks_offset=x")["tasks_offset"], 0);

  // The task list of the command line: by id, across devices.
  const ordered_json by_id = get(*fleet, "/dev/api/tasks?id=1");
  ASSERT_EQ(by_id["tasks"].size(), 1u);
  EXPECT_EQ(by_id["tasks"][0]["device_number"], "PC-1");
  EXPECT_EQ(by_id["tasks"][0]["state"], "cancelled");
  // The device filter ignores case and works without an organization code.
  EXPECT_EQ(get(*fleet, "/dev/api/tasks?device_number=pc-1")["tasks"].size(), 1u);
}

TEST_F(DevPortalState, AnUnreportedTaskIsHandedOutAgainWhenItsLeaseEndsAndARepeatedReportIsStoredOnce) {
  auto p = start();
  p->queue_task("DEV", "0001", {{"id", 1}, {"action", "scan_inventory"}});
  p->queue_task("DEV", "0001", {{"id", 2}, {"action", "x"}});
  const std::string query = "?organization_code=DEV&device_number=0001";
  // These two helpers replace the fixture's own, which are fixed to ACME. This one returns parsed
  // JSON, and the one below can send an idempotency key.
  const auto poll = [&] {
    return ordered_json::parse(
        client.call("GET", p->url(std::string(dp::DEFAULT_API_PREFIX) + "/agent/tasks/pending") + query).body);
  };
  const auto report = [&](const std::string& id, const std::string& key) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!key.empty()) headers.push_back("Idempotency-Key: " + key);
    return client.call("POST", p->url(std::string(dp::DEFAULT_API_PREFIX) + "/agent/tasks/report") + query,
                       R"({"task_id":")" + id + R"(","status":"executed","exit_code":0})", headers);
  };
  EXPECT_EQ(poll().size(), 2u);
  EXPECT_EQ(poll().size(), 0u) << "leased to the agent";
  EXPECT_EQ(report("1", "task-1-1").status, 200);
  // The lease ends somewhere between this point, 9 minutes after the hand-out, and the next poll
  // at 11 minutes. Task 1 was reported in time, so only task 2 may come back.
  advance(std::chrono::minutes(9));
  EXPECT_EQ(poll().size(), 0u);
  advance(std::chrono::minutes(2));
  // Only the task that was never reported comes again, then it is leased anew.
  EXPECT_EQ(poll(), ordered_json::parse(R"([{"id":2,"action":"x"}])"));
  EXPECT_EQ(poll().size(), 0u);

  // The same report twice: acknowledged both times, stored once.
  EXPECT_EQ(report("2", "task-2-2").status, 200);
  const Answer again = report("2", "task-2-2");
  EXPECT_EQ(again.status, 200);
  // The status is still 200, so an agent that lost the first answer can stop repeating the report.
  // The body tells it that the report was already known.
  EXPECT_EQ(ordered_json::parse(again.body), ordered_json({{"status", "duplicate"}}));
  EXPECT_EQ(p->task_reports("DEV", "0001").size(), 2u);
  // Without a key every report is stored, as before.
  report("2", "");
  EXPECT_EQ(p->task_reports("DEV", "0001").size(), 3u);
  // Longer than the lease that task 2 got with its second hand-out. Its report, and not a running
  // lease, is what keeps it back here.
  advance(std::chrono::minutes(11));
  EXPECT_EQ(poll().size(), 0u) << "reported tasks are not handed out again";

  // A restart knows which handed-out tasks have their report.
  p->queue_task("DEV", "0001", {{"id", 3}, {"action", "x"}});
  EXPECT_EQ(poll().size(), 1u);
  // The old portal is closed first. A plain assignment would build the new one while the old one
  // still had the file open.
  p.reset();
  p = start();
  // The lease of task 3 ends across the restart and the task comes again. Tasks 1 and 2 stay away,
  // so the store must have kept that they were reported.
  advance(std::chrono::minutes(11));
  EXPECT_EQ(poll(), ordered_json::parse(R"([{"id":3,"action":"x"}])"));
}

// The fleet view names Windows 11 by its build: the reports say "Windows 10"
// there too, as the major version is 10.
TEST(DevPortalFleet, SystemNamesFollowTheBuild) {
  // The change lies between the builds 21999 and 22000. The rows after that hold builds that
  // cannot be read as a number: letters, nothing at all, and a value too large for 32 bits. Such
  // texts are shown unchanged, as are other systems.
  const std::pair<std::string, std::string> rows[] = {
      {"Windows 10 (10.0.19045)", "Windows 10 (10.0.19045)"},
      {"Windows 10 (10.0.21999)", "Windows 10 (10.0.21999)"},
      {"Windows 10 (10.0.22000)", "Windows 11 (10.0.22000)"},
      {"Windows 10 (10.0.22631)", "Windows 11 (10.0.22631)"},
      {"Windows 10 (10.0.x)", "Windows 10 (10.0.x)"},
      {"Windows 10 (10.0.)", "Windows 10 (10.0.)"},
      {"Windows 10 (10.0.99999999999)", "Windows 10 (10.0.99999999999)"},
      {"Linux 6.1 (#1 SMP)", "Linux 6.1 (#1 SMP)"},
      {"", ""},
  };
  for (const auto& [os_info, shown] : rows) EXPECT_EQ(kavrel::devportal::system_name(os_info), shown) << os_info;
}

// The certificates for a portal that other computers reach: the server
// certificate names each extra host name and address beside localhost and
// 127.0.0.1, and the CA that test computers may already trust stays.
TEST(DevPortalCertificates, ExtraNamesAreAddedUnderTheSameCa) {
  const fs::path dir = kavrel::test::fresh_dir("dev-portal-names");
  using kavrel::test::read_file;
  // The first call makes the CA and a server certificate without extra names. The second call must
  // replace the server certificate but leave the CA as it is.
  const dp::Certificates first = dp::ensure_certificates(dir);
  const std::string ca_before = read_file(first.ca.cert);
  const dp::Certificates named = dp::ensure_certificates(dir, {"devbox.lan", "192.0.2.7"});
  EXPECT_EQ(read_file(named.ca.cert), ca_before) << "the CA stays";
  // Reads the names with the openssl program. Its labels tell host names from addresses, and that
  // matters because TLS clients compare an address with the address entries and not with the DNS
  // ones.
  const auto run = kavrel::platform::run_captured(
      {"openssl", "x509", "-in", named.server.cert.string(), "-noout", "-ext", "subjectAltName"},
      std::chrono::seconds(30));
  for (const char* name : {"DNS:localhost", "DNS:devbox.lan", "IP Address:127.0.0.1", "IP Address:192.0.2.7"})
    EXPECT_NE(run.stdout_text.find(name), std::string::npos) << name << "\n" << run.stdout_text;
  // Asked again with the same names, nothing is issued anew.
  const std::string server_before = read_file(named.server.cert);
  // The names come in the other order here, so the comparison with the existing certificate must
  // not depend on order.
  dp::ensure_certificates(dir, {"192.0.2.7", "devbox.lan"});
  EXPECT_EQ(read_file(named.server.cert), server_before);
}
