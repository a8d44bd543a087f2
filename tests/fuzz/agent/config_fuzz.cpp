// The agent's configuration checks on arbitrary variables: the input holds
// the values of KAVREL_API_URL, KAVREL_DEVICE_TOKEN, KAVREL_ORGANIZATION_CODE,
// KAVREL_DEVICE_NUMBER, KAVREL_DEVICE_LABEL and KAVREL_HEARTBEAT_INTERVAL in
// this order, split at NUL bytes (a variable past the last part is unset).
// A URL that passes the check gives task-channel URLs on the same https
// origin whose path is the channel's own; identity codes are trimmed and
// upper-cased; the interval is a whole number of seconds within its bounds
// or a ValueError.
#include <curl/curl.h>

#include <vector>

#include "agent/config.hpp"
#include "agent/service.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::agent;

namespace {

constexpr const char* VARIABLES[] = {"KAVREL_API_URL",       "KAVREL_DEVICE_TOKEN", "KAVREL_ORGANIZATION_CODE",
                                     "KAVREL_DEVICE_NUMBER", "KAVREL_DEVICE_LABEL", "KAVREL_HEARTBEAT_INTERVAL"};

struct UrlParts {
  bool parsed = false;
  std::string scheme, host, path, query, fragment, user;
};

UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    parts.parsed = true;
    const auto get = [&](CURLUPart which) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text) value = text;
      curl_free(text);
      return value;
    };
    parts.scheme = get(CURLUPART_SCHEME);
    parts.host = get(CURLUPART_HOST);
    parts.path = get(CURLUPART_PATH);
    parts.query = get(CURLUPART_QUERY);
    parts.fragment = get(CURLUPART_FRAGMENT);
    parts.user = get(CURLUPART_USER);
  }
  curl_url_cleanup(u);
  return parts;
}

void check_url() {
  const Config config = read_config();
  const std::string& url = config.telemetry_url;
  std::string base;
  try {
    base = agent_api_base(config);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValidationError}));
    return;
  }
  FUZZ_CHECK(text::is_https(base));
  FUZZ_CHECK(url.starts_with(base + "/telemetry"));
  // Each channel URL goes to its own path on the portal's origin, with only
  // the agent's identity as its query.
  const std::string pending = base + "/agent/tasks/pending";
  const UrlParts parts = url_parts(platform::http::with_query(pending, agent_identity_params(config)));
  FUZZ_CHECK(parts.parsed);
  FUZZ_CHECK(parts.scheme == "https" && !parts.host.empty());
  FUZZ_CHECK(parts.path.ends_with("/agent/tasks/pending"));
  FUZZ_CHECK(parts.query.starts_with("organization_code="));
  FUZZ_CHECK(parts.fragment.empty());
}

void check_identity() {
  const Config config = read_config();
  for (const auto& [name, value] : agent_identity_params(config)) {
    FUZZ_CHECK(text::trim(value) == value);
    FUZZ_CHECK(text::ascii_upper(value) == value);
  }
  const kavrel::NameValues headers = device_headers(config);
  FUZZ_CHECK(headers.size() == 2 && headers[0].first == "X-Device-Token");
  FUZZ_CHECK(text::trim(headers[0].second) == headers[0].second);
}

void check_interval() {
  long long seconds = 0;
  try {
    seconds =
        std::chrono::duration_cast<std::chrono::seconds>(heartbeat_interval(std::chrono::seconds(MIN_INTERVAL_SECONDS)))
            .count();
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValueError}));
    return;
  }
  FUZZ_CHECK(seconds >= MIN_INTERVAL_SECONDS);
  FUZZ_CHECK(seconds <= 100LL * 365 * 24 * 3600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  bool more = true;
  for (const char* variable : VARIABLES) {
    if (!more) {
      platform::unset_env(variable);
      continue;
    }
    const std::size_t cut = rest.find('\0');
    platform::set_env(variable, std::string(rest.substr(0, cut)));
    if (cut == std::string_view::npos)
      more = false;
    else
      rest.remove_prefix(cut + 1);
  }
  check_url();
  check_identity();
  check_interval();
  return 0;
}
