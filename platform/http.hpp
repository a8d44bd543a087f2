// HTTPS client on libcurl. One `Client` per loop keeps its connections and
// the cookies the server sets between calls. Every call verifies the server
// against the given CA bundle only, follows redirects in this layer (https
// targets only, at most 10, origin-bound headers dropped when the origin
// changes) and treats a final status of 400 or above as a failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty or when the method is POST
  std::string content_type;
  std::string ca_bundle;  // PEM file of the trusted CA certificates
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds read_timeout{20};  // longest wait for the server at any point
  // Headers that only the first origin may see; a redirect to another
  // scheme, host or port removes them for the rest of the call.
  std::vector<std::string> origin_bound_headers{"X-Device-Token"};
  // Without a User-Agent header of the caller's, libcurl's own is sent.
};

struct Response {
  long status = 0;
  std::string reason;
  std::string url;  // the final URL, after redirects
  Headers headers;  // of the final answer
  std::string body;  // empty for a streamed call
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
// "HTTPError" (status >= 400, naming status and URL; refused redirect),
// "SSLError" (CA bundle unusable, server not verified) or "NetworkError"
// (name resolution, connection, time-out).
Response send(Client& client, const Request& request);

// As `send`, but hands the final answer's body to `sink` piece by piece as
// it arrives instead of keeping it. The sink sees only the body of a final
// answer below 400. A sink that throws ends the transfer with its failure.
Response send_streamed(Client& client, const Request& request,
                       const std::function<void(std::string_view)>& sink);

// `url` with the name/value pairs appended as a form-encoded query.
std::string with_query(const std::string& url, const Headers& params);

}  // namespace kavrel::platform::http
