/*
 * Splits a URL into scheme, host and path with libcurl's parser, and returns nothing when libcurl
 * refuses it.
 */
#include "platform/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/text.hpp"

namespace kavrel::platform {

std::optional<UrlParts> parse_url(const std::string& url) {
  const std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // A part that libcurl cannot give becomes an empty string. Its text is copied before curl_free
  // releases it.
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  return UrlParts{text::ascii_lower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST), part(CURLUPART_PATH)};
}

}  // namespace kavrel::platform
