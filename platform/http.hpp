// HTTPS client on libcurl. One `Client` per loop keeps its connections and
// the cookies the server sets between calls (a bounded jar: past its limits
// the cookies set longest ago go; only hops at the origin of the call's own
// URL send or set cookies). Every call verifies the server against the given
// CA bundle only, speaks HTTP/1.1 over TLS 1.2 or later, follows redirects in
// this layer (https targets only, at most 10, origin-bound headers dropped
// when the origin changes) and treats every final status outside 200-299
// that it does not follow as a failure (a 101 that switches to another
// protocol included). A call waits at most `read_timeout` for any sign of
// the server, on a new connection and on a kept one alike, and its time limit
// is one deadline for all of its hops. A request with a body goes on a
// connection opened for it and closed after it, and its body leaves at most
// once per hop: it is never sent again because a connection failed, only
// once more plain to a hop that refused it compressed. Only gzip and deflate
// are offered and accepted as content encodings (where the build can unpack
// them), and the client never writes TLS key logs. A request body goes out
// gzip-compressed only when the caller allows it and the server has
// announced, in an Accept-Encoding header of an earlier answer, that it takes
// gzip bodies (see `Request::gzip_when_accepted`). The header and trailer
// lines of one answer are bounded in bytes and in number, and no failure text
// shows the user information of a URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/name_values.hpp"

namespace kavrel::platform::http {

// Limits of a buffered call (`send`), whose answers are the portal's small
// JSON texts: the unpacked body, and the time of the call as a whole,
// redirects included, on top of the connect and read time-outs.
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
// The largest CA bundle that is read (a few thousand certificates).
inline constexpr std::size_t MAX_CA_BUNDLE_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds CALL_TIME_LIMIT{120};
// Limits of the header lines of one answer, trailers of a chunked body
// included: the status line and every header line count, with their line
// ends. A cookie flood of 60 cookies of 4 KB fits.
inline constexpr std::size_t MAX_HEADER_BYTES = 512 * 1024;
inline constexpr std::size_t MAX_HEADER_LINES = 1000;
// Bodies shorter than this go plain even to a server that takes gzip: the
// gzip frame alone costs 18 bytes, and a short JSON text hardly shrinks.
inline constexpr std::size_t MIN_GZIP_BODY_BYTES = 256;
inline constexpr int GZIP_DISTRUST_HOURS = 24;
// Limits of a client's cookie jar.
inline constexpr std::size_t MAX_COOKIES = 64;
inline constexpr std::size_t MAX_COOKIE_BYTES = 64 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  NameValues headers;
  std::string body;  // sent when not empty or when the method is POST
  std::string content_type;
  // When set, the body goes out gzip-compressed ("Content-Encoding: gzip")
  // if it has at least MIN_GZIP_BODY_BYTES and an earlier answer from the
  // same origin announced gzip in its Accept-Encoding header. Any 4xx answer
  // to the compressed body is answered, in the same call, by the same body
  // once more plain to that hop. Such a refusal, or any other failure of a
  // compressed call, makes the client forget the announcement and disregard
  // that origin's announcements for GZIP_DISTRUST_HOURS (or until the client
  // goes): its bodies go plain meanwhile. A body whose caller set a
  // Content-Encoding header of its own is never compressed.
  bool gzip_when_accepted = false;
  std::string ca_bundle;  // PEM file of the trusted CA certificates
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds read_timeout{20};  // longest wait for the server at any point
  // Applied by `send` only.
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  std::chrono::seconds call_time_limit = CALL_TIME_LIMIT;
  // Applied by `send_streamed` only; 0 (the default) sets no limit: the
  // bytes of the body, the time of the call as a whole, and the lowest
  // rate, in body bytes per second over each stretch of `low_speed_window`
  // once the answer has begun.
  std::uint64_t max_streamed_bytes = 0;
  std::chrono::seconds streamed_time_limit{0};
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::seconds low_speed_window{60};
  // When set, a redirect is followed only to a URL (absolute, as the
  // Location resolves) that it allows; any other ends the call with an
  // HTTPError before the target is asked for anything.
  std::function<bool(const std::string& url)> redirect_allowed;
  // Headers that only the first origin may see; a redirect to another
  // scheme, host or port removes them for the rest of the call.
  std::vector<std::string> origin_bound_headers{"X-Device-Token"};
  // Without a User-Agent header of the caller's, libcurl's own is sent.
};

struct Response {
  long status = 0;
  std::string reason;
  std::string url;     // the final URL, after redirects
  NameValues headers;  // of the final answer
  std::string body;    // empty for a streamed call
};

struct ClientState;
struct Client {
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  std::unique_ptr<ClientState> state;
};

// Sends the request and returns the final answer. Throws Failure with kind
// "ValidationError" (a header or the URL holds a line break, NUL or other
// control character; nothing is sent), "HTTPError" (a final status outside
// 200-299 that is not followed, naming status and URL; refused redirect; a
// body over the cap; headers over their limits; a content encoding that was
// not offered), "SSLError" (CA bundle unusable, server not verified) or
// "NetworkError" (name resolution, connection, read time-out, the call's
// time limit, a download slower than its lowest rate).
Response send(Client& client, const Request& request);

// As `send`, but hands the final answer's body to `sink` piece by piece as
// it arrives instead of keeping it, with the streamed limits of the request
// instead of the buffered ones (the connect and read time-outs hold alike).
// The sink sees only the body of a final 2xx answer. A sink that throws
// ends the transfer with its failure.
Response send_streamed(Client& client, const Request& request, const std::function<void(std::string_view)>& sink);

// Whether an Accept-Encoding value lists gzip with a weight above zero.
// Only an explicit gzip (or x-gzip) counts, not "*"; a gzip entry with a
// zero or malformed weight refuses it.
bool accepts_gzip(std::string_view accept_encoding);

// `data` as one gzip member (zlib's default level).
std::string gzip_compress(std::string_view data);

// `url` with the name/value pairs appended as a form-encoded query.
std::string with_query(const std::string& url, const NameValues& params);

}  // namespace kavrel::platform::http
