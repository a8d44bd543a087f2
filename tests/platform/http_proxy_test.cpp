#include "platform/http_proxy.hpp"

#include <gtest/gtest.h>

namespace kh = kavrel::platform::http;

// WinHTTP's machine proxy (netsh winhttp set proxy) as libcurl takes it.
TEST(HttpProxy, WinHttpListsBecomeLibcurlsOptions) {
  struct Row {
    std::string proxy, bypass;
    std::optional<std::string> want_proxy;
    std::string want_no_proxy;
  };
  const Row rows[] = {
      {"proxy.corp:3128", "", "http://proxy.corp:3128", ""},
      {"http=web:80;https=secure:8443", "", "http://secure:8443", ""},
      {"http=web:80", "", std::nullopt, ""},
      {"http://proxy.corp:8080", "", "http://proxy.corp:8080", ""},
      {"first:1 second:2", "", "http://first:1", ""},
      {"[fd00::1]:3128", "", "http://[fd00::1]:3128", ""},
      {"proxy:3128", "<local>;*.corp.example;10.*;192.168.*;portal.example;bad*name", "http://proxy:3128",
       "corp.example,10.0.0.0/8,192.168.0.0/16,portal.example"},
      {"proxy:3128", "1.2.3.4.*;300.*", "http://proxy:3128", ""},
      {"", "", std::nullopt, ""},
      {"evil host:80\r\nx", "", "http://evil", ""},
      {"user@proxy:80", "", std::nullopt, ""},
      {"HTTP://Proxy.Corp:8080", "", "http://Proxy.Corp:8080", ""},
      {"proxy:3128", "portal.example;*;10.*", "http://proxy:3128", "*"},
  };
  for (const Row& row : rows) {
    const auto got = kh::proxy_from_winhttp(row.proxy, row.bypass);
    SCOPED_TRACE(row.proxy + " / " + row.bypass);
    ASSERT_EQ(got.has_value(), row.want_proxy.has_value());
    if (!got) continue;
    EXPECT_EQ(got->proxy, *row.want_proxy);
    EXPECT_EQ(got->no_proxy, row.want_no_proxy);
  }
}
