#include "agent/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/failure.hpp"
#include "platform/system.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "build_info.h"

namespace fs = std::filesystem;
using namespace kavrel::agent;
using kavrel::test::fresh_dir;
using kavrel::test::read_file;
using kavrel::test::split_lines;

namespace {

struct LogTest : ::testing::Test {
  void SetUp() override { reset_logging_for_tests(); }
  void TearDown() override { reset_logging_for_tests(); }
};

}  // namespace

TEST_F(LogTest, LineLayoutAndLineEnding) {
  const fs::path dir = fresh_dir("log-layout");
  ASSERT_EQ(configure_logging({dir / "logs"}), dir / "logs" / "agent.log");
  log_info("Kavrel Agent " KAVREL_AGENT_VERSION " started");
  log_warning("Unable to collect x");
  log_error("Telemetry cycle failed: boom");
  const std::string text = read_file(dir / "logs" / "agent.log");
  const std::string eol = kavrel::platform::line_ending();
  EXPECT_EQ(text.find(eol == "\n" ? "\r" : "\n\n"), std::string::npos);
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" INFO Kavrel Agent " KAVREL_AGENT_VERSION " started")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" WARNING Unable to collect x"));
  EXPECT_TRUE(lines[2].ends_with(" ERROR Telemetry cycle failed: boom"));
  if (eol == "\r\n") {
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

TEST_F(LogTest, AppendsAcrossRestarts) {
  const fs::path dir = fresh_dir("log-append");
  configure_logging({dir});
  log_info("first");
  reset_logging_for_tests();
  configure_logging({dir});
  log_info("second");
  EXPECT_EQ(split_lines(read_file(dir / "agent.log")).size(), 2u);
}

TEST_F(LogTest, FailureDetailsFollowOnTheNextLines) {
  const fs::path dir = fresh_dir("log-details");
  configure_logging({dir});
  log_error_details("Task 7 failed unexpectedly", kavrel::Failure(kavrel::FailureKind::OSError, "disk gone"));
  const auto lines = split_lines(read_file(dir / "agent.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR Task 7 failed unexpectedly"));
  EXPECT_EQ(lines.back(), "OSError: disk gone");
}

TEST_F(LogTest, FallsBackToTheNextCandidateAndThenDiscards) {
  const fs::path dir = fresh_dir("log-candidates");
  kavrel::test::write_file(dir / "blocker", "a file in the way");
  EXPECT_EQ(configure_logging({dir / "blocker" / "logs", dir / "second"}), dir / "second" / "agent.log");
  reset_logging_for_tests();
  EXPECT_EQ(configure_logging({dir / "blocker" / "logs"}), fs::path());
  log_info("goes nowhere");  // must not fail
}

TEST_F(LogTest, SecondSetUpKeepsTheFirstDestination) {
  const fs::path dir = fresh_dir("log-twice");
  configure_logging({dir / "a"});
  EXPECT_EQ(configure_logging({dir / "b"}), dir / "a" / "agent.log");
}

TEST_F(LogTest, RotatesBeforeARecordThatWouldReachTheLimit) {
  const fs::path dir = fresh_dir("log-rotate");
  const std::string eol = kavrel::platform::line_ending();
  const std::string sample = format_record("INFO", std::string(10, 'x')) + eol;
  // Room for exactly two records below the limit: the third reaches it.
  const std::uint64_t limit = sample.size() * 3;
  configure_logging({dir}, limit);
  log_info(std::string(10, 'a'));
  log_info(std::string(10, 'b'));
  EXPECT_FALSE(fs::exists(dir / "agent.log.1"));
  log_info(std::string(10, 'c'));
  ASSERT_TRUE(fs::exists(dir / "agent.log.1"));
  EXPECT_EQ(split_lines(read_file(dir / "agent.log.1")).size(), 2u);
  const auto current = split_lines(read_file(dir / "agent.log"));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(current[0].ends_with("cccccccccc"));
}

TEST_F(LogTest, ManyRotationsLeaveExactlyFourFiles) {
  const fs::path dir = fresh_dir("log-many");
  configure_logging({dir}, 200);
  for (int i = 0; i < 60; ++i) log_info("record number " + std::to_string(i) + std::string(40, '.'));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}));
  EXPECT_TRUE(split_lines(read_file(dir / "agent.log")).back().find("record number 59") != std::string::npos);
  for (const auto& name : names) EXPECT_LT(fs::file_size(dir / name), 200u) << name;
}

TEST(LogDirectories, FollowTheSystemsOrder) {
  const auto dirs = _log_directories();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.back(), kavrel::platform::temp_directory() / "KavrelAgent" / "logs");
  if (!kavrel::platform::is_windows()) {
    EXPECT_EQ(dirs.front(), kavrel::platform::home_directory() / ".local" / "share" / "KavrelAgent" / "logs");
  }
}
