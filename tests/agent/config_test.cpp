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
      got = agent_api_base(read_config());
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
  EXPECT_EQ(agent_identity_params(read_config()), expected);
}

TEST(DeviceHeaders, TokenTrimmedAndEmptyWhenUnset) {
  {
    ScopedEnv env{{"KAVREL_DEVICE_TOKEN", std::nullopt}};
    const kavrel::NameValues expected = {{"X-Device-Token", ""}, {"User-Agent", "KavrelAgent/" KAVREL_AGENT_VERSION}};
    EXPECT_EQ(device_headers(read_config()), expected);
  }
  ScopedEnv env{{"KAVREL_DEVICE_TOKEN", " s3cret \n"}};
  EXPECT_EQ(device_headers(read_config()).front().second, "s3cret");
}

TEST(CaBundle, VerbatimWhenSetElseShippedBesideTheAgent) {
  {
    ScopedEnv env{{"KAVREL_CA_BUNDLE", ""}};
    EXPECT_EQ(choose_ca_bundle(), "");
  }
  ScopedEnv env{{"KAVREL_CA_BUNDLE", std::nullopt}};
  EXPECT_TRUE(choose_ca_bundle().ends_with("kavrel-ca-bundle.pem"));
}
