/*
 * Checks environment variables by setting, reading and unsetting them in the test's own process,
 * then path conversion and the system's data folder.
 */
#include "platform/env.hpp"
#include "platform/system.hpp"

#include <gtest/gtest.h>

namespace kp = kavrel::platform;

TEST(Env, EmptyValueCountsAsSet) {
  kp::set_env("KAVREL_TEST_EMPTY_VAR", "");
  const auto value = kp::get_env("KAVREL_TEST_EMPTY_VAR");
  // Stops the test here if nothing came back, since the next line dereferences the optional.
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "");
  kp::unset_env("KAVREL_TEST_EMPTY_VAR");
  EXPECT_FALSE(kp::get_env("KAVREL_TEST_EMPTY_VAR").has_value());
}

TEST(Env, NameCaseFollowsTheSystem) {
  kp::set_env("KAVREL_TEST_CASED", "x");
  // One expectation covers both systems: the lower-case name must be found on Windows and missing
  // elsewhere.
  EXPECT_EQ(kp::get_env("kavrel_test_cased").has_value(), kp::is_windows());
  kp::unset_env("KAVREL_TEST_CASED");
}

TEST(Env, Utf8PathsRoundTrip) {
  // Holds two-byte and three-byte UTF-8 sequences, so a conversion through a narrow code page
  // could lose them.
  const std::string name = "Informes \xC3\xA1\xC3\xB1 \xE2\x82\xAC";
  EXPECT_EQ(kp::from_path(kp::to_path(name)), name);
}

TEST(Env, TheSystemsProgramDataFolderIsAbsolute) {
  const auto known = kp::known_program_data_directory();
  EXPECT_TRUE(known.is_absolute()) << kp::from_path(known);
  if (kp::is_windows()) {
    // Wine's and a fresh Windows's.
    EXPECT_EQ(kp::from_path(known), "C:\\ProgramData");
  }
}
