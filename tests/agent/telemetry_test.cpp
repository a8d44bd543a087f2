#include "agent/telemetry.hpp"

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "platform/failure.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"
#include "support/payload.hpp"
#include "support/scoped_env.hpp"
#include "build_info.h"

using namespace kavrel::agent;
using kavrel::test::ScopedEnv;

// What counts is the binary value stored, not the decimal text: 2.675 is no true half and goes
// down, while 0.125 is one and goes to the even digit.
TEST(Rounding, HalvesToEvenOnTheExactValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12},                                                      // exact half: to even
      {0.375, 2, 0.38},                                                      // exact half: to even
      {2.675, 2, 2.67},                                                      // stored just below the half
      {9.996, 2, 10.0}, {9.994, 2, 9.99},  {16.0, 2, 16.0}, {0.05, 1, 0.1},  // 0.05 is stored just above the half
      {0.25, 1, 0.2},   {99.95, 1, 100.0}, {0.0, 2, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value;
}

// The alert follows the rounded share, with 10.0 as the first value without one: 9990 of 100000
// gives 9.99 and raises it. A total of zero gives a share of 0.0 with an alert instead of a
// division by zero.
TEST(Storage, FreeShareAndAlert) {
  const std::uint64_t GiB = 1073741824ULL;
  struct Case {
    std::uint64_t total, free;
    double pct;
    bool alert;
  } cases[] = {
      {0, 0, 0.0, true},          {100000, 9996, 10.0, false},  // 9.996 % rounds to 10.0: no alert
      {100000, 9990, 9.99, true}, {100 * GiB, 50 * GiB, 50.0, false}, {100 * GiB, 100 * GiB, 100.0, false},
  };
  for (const auto& c : cases) {
    const auto f = storage_figures(c.total, c.free);
    EXPECT_DOUBLE_EQ(f.free_pct, c.pct) << c.total << "/" << c.free;
    EXPECT_EQ(f.alert, c.alert) << c.total << "/" << c.free;
  }
  // Sizes are divided by 1024 three times, so 3.5 GiB is reported as exactly 3.5.
  const auto f = storage_figures(16 * GiB, 3 * GiB + GiB / 2);
  EXPECT_DOUBLE_EQ(f.total_gb, 16.0);
  EXPECT_DOUBLE_EQ(f.free_gb, 3.5);
}

TEST(Payload, HasTheKeysInOrderWithFallbacks) {
  ScopedEnv env{
      {"KAVREL_ORGANIZATION_CODE", " acme "}, {"KAVREL_DEVICE_NUMBER", "d-7"}, {"KAVREL_DEVICE_LABEL", std::nullopt}};
  const auto payload = gather_telemetry(read_config());
  ASSERT_EQ(kavrel::test::keys_of(payload), kavrel::test::PAYLOAD_KEYS);
  EXPECT_EQ(payload["organization_code"], "ACME");
  EXPECT_EQ(payload["device_number"], "D-7");
  EXPECT_EQ(payload["agent_version"], KAVREL_AGENT_VERSION);
  EXPECT_EQ(payload["device_label"], kavrel::text::trim(payload["hostname"].get<std::string>()));
  EXPECT_TRUE(payload["cpu_load"].is_number());
  EXPECT_GE(payload["cpu_load"].get<double>(), 0.0);
  EXPECT_LE(payload["cpu_load"].get<double>(), 100.0);
  EXPECT_GT(payload["ram_gb"].get<double>(), 0.0);
  EXPECT_TRUE(payload["alert"].is_boolean());
  if (!kavrel::platform::is_windows()) {
    for (const char* key : {"serial_number", "brand", "model"}) EXPECT_EQ(payload[key], "UNKNOWN");
    EXPECT_TRUE(payload["rustdesk_id"].is_null());
    EXPECT_EQ(payload["windows_info"], nlohmann::ordered_json::object());
    for (const char* key : {"installed_software", "local_users", "licenses"})
      EXPECT_EQ(payload[key], nlohmann::ordered_json::array());
    EXPECT_TRUE(payload["os_info"].get<std::string>().starts_with("Linux "));
  } else {
    EXPECT_TRUE(payload["os_info"].get<std::string>().starts_with("Windows "));
  }
}

TEST(Payload, EmptyLabelStaysEmpty) {
  ScopedEnv env{{"KAVREL_DEVICE_LABEL", ""}};
  EXPECT_EQ(gather_telemetry(read_config())["device_label"], "");
}

TEST(Payload, MissingSystemDriveIsAFailure) {
  if (!kavrel::platform::is_windows()) GTEST_SKIP() << "the system drive is a Windows notion";
  ScopedEnv env{{"SystemDrive", "Q:"}};
  EXPECT_THROW(gather_telemetry(read_config()), kavrel::Failure);
}
