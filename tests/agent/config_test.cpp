#include "agent/config.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "support/scoped_env.hpp"

using namespace kavrel::agent;
using kavrel::test::ScopedEnv;

namespace {

struct BaseCase {
  std::optional<std::string> url;
  std::string base_or_error;
};

}  // namespace

TEST(AgentApiBase, DerivesTheBaseOrRefuses) {
  const BaseCase cases[] = {
      {std::nullopt, PORTAL_ORIGIN + "/kavrel-api/api/v1"},
      {"https://p.example/api/v1/telemetry", "https://p.example/api/v1"},
      {"  https://p.example/api/v1/telemetry/ ", "https://p.example/api/v1"},
      {"https://p.example/api/v1/telemetry//", "https://p.example/api/v1"},
      {"HTTPS://P.example/x/telemetry", "HTTPS://P.example/x"},
      {"https://p.example/api/v1/Telemetry", "KAVREL_API_URL must end with /telemetry"},
      {"https://p.example/api/v1/telemetry?x=1", "KAVREL_API_URL must end with /telemetry"},
      {"https://p.example/api/v1/status", "KAVREL_API_URL must end with /telemetry"},
      {"http://p.example/api/v1/Telemetry", "KAVREL_API_URL must use HTTPS"},
      {"", "KAVREL_API_URL must use HTTPS"},
      {"ftp://p.example/telemetry", "KAVREL_API_URL must use HTTPS"},
      {"https://p.example/api?v=/telemetry", "KAVREL_API_URL must end with /telemetry"},
      {"https://p.example/api#/telemetry", "KAVREL_API_URL must end with /telemetry"},
      {"https://p.example=/telemetry", "KAVREL_API_URL must name the portal's host"},
      {"https://p.example:99999/telemetry", "KAVREL_API_URL must name the portal's host"},
      {"https:///telemetry", "KAVREL_API_URL has no host"},
      {"https://?/telemetry", "KAVREL_API_URL has no host"},
      {"https://p example/telemetry", "KAVREL_API_URL holds a blank or a control character in its host"},
      {"https://local host/api/telemetry", "KAVREL_API_URL holds a blank or a control character in its host"},
      {"https://p.exa\tmple/telemetry", "KAVREL_API_URL holds a blank or a control character in its host"},
      // A backslash would make the part before "@" a user name to the HTTP
      // library: another host, and a password in every failure text.
      {"https://u:secretpw\\@127.0.0.1:9/telemetry", "KAVREL_API_URL holds a backslash in its host"},
      {"https://127.0.0.1:9\\@x/telemetry", "KAVREL_API_URL holds a backslash in its host"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"KAVREL_API_URL", c.url}};
    std::string got;
    try {
      got = agent_api_base();
    } catch (const kavrel::Failure& e) {
      EXPECT_EQ(e.kind_text(), "ValidationError");
      got = e.what();
    }
    EXPECT_EQ(got, c.base_or_error) << "url: " << c.url.value_or("<unset>");
  }
}

TEST(AgentIdentity, TrimsAndUpperCasesAndKeepsOrder) {
  ScopedEnv env{{"KAVREL_ORGANIZATION_CODE", "  acme-01 \t"}, {"KAVREL_DEVICE_NUMBER", std::nullopt}};
  const kavrel::NameValues expected = {{"organization_code", "ACME-01"}, {"device_number", ""}};
  EXPECT_EQ(agent_identity_params(), expected);
}

TEST(DeviceHeaders, TokenTrimmedAndEmptyWhenUnset) {
  {
    ScopedEnv env{{"KAVREL_DEVICE_TOKEN", std::nullopt}};
    const kavrel::NameValues expected = {{"X-Device-Token", ""}, {"User-Agent", "KavrelAgent/" KAVREL_AGENT_VERSION}};
    EXPECT_EQ(device_headers(), expected);
  }
  ScopedEnv env{{"KAVREL_DEVICE_TOKEN", " s3cret \n"}};
  EXPECT_EQ(device_headers().front().second, "s3cret");
}

TEST(CaBundle, VerbatimWhenSetElseShippedBesideTheAgent) {
  {
    ScopedEnv env{{"KAVREL_CA_BUNDLE", ""}};
    EXPECT_EQ(choose_ca_bundle(), "");
  }
  ScopedEnv env{{"KAVREL_CA_BUNDLE", std::nullopt}};
  EXPECT_TRUE(choose_ca_bundle().ends_with("kavrel-ca-bundle.pem"));
}

// A name or password in the URL would show in every failure text that names
// it: such a URL is refused before any call, for the telemetry report and
// the task channel alike.
TEST(AgentApiBase, UserInformationIsRefused) {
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
