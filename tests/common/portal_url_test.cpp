#include "common/portal_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/failure.hpp"

using kavrel::common::api_base_of;
using kavrel::common::check_telemetry_url;

// A name or password in the URL would show in every failure text that names
// it: such a URL is refused before any call, for the telemetry report and
// the task channel alike.
TEST(PortalUrl, UserInformationIsRefused) {
  const std::string refused = "KAVREL_API_URL must not hold a user name or password";
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:s3cretpw@p.example/api/v1/telemetry", refused},
      {"https://user@p.example/api/v1/telemetry", refused},
      {"https://:pw@p.example/telemetry", refused},
      {"https://@p.example/telemetry", refused},
      {"https://p.example/api/v1/telemetry", ""},
      // An "@" after the authority is part of the path or query.
      {"https://p.example/a@b/telemetry", ""},
      {"https://p.example/x?mail=a@b/telemetry", ""},
  };
  for (const auto& [url, expected] : cases) {
    std::string got;
    try {
      check_telemetry_url(url);
    } catch (const kavrel::Failure& e) {
      EXPECT_EQ(e.kind_text(), "ValidationError");
      got = e.what();
    }
    EXPECT_EQ(got, expected) << url;
    // The task channel's base takes the same rule first (a query is refused
    // there for its own reason).
    if (!expected.empty()) {
      EXPECT_THROW(api_base_of(url), kavrel::Failure) << url;
    }
  }
  EXPECT_EQ(api_base_of("https://p.example/a@b/telemetry"), "https://p.example/a@b");
}
