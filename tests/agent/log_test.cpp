#include "agent/log.hpp"
#include "common/agent_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/system.hpp"
#include "platform/process.hpp"
#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"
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
  const fs::path dir = fresh_dir("log-append") / "logs";
  configure_logging({dir});
  log_info("first");
  reset_logging_for_tests();
  configure_logging({dir});
  log_info("second");
  EXPECT_EQ(split_lines(read_file(dir / "agent.log")).size(), 2u);
}

TEST_F(LogTest, FailureDetailsFollowOnTheNextLines) {
  const fs::path dir = fresh_dir("log-details") / "logs";
  configure_logging({dir});
  log_error_details("Task 7 failed unexpectedly", kavrel::Failure(kavrel::FailureKind::OSError, "disk gone"));
  // A description from outside cannot add lines of its own to the details.
  log_error_details("Task 8\nfailed", kavrel::Failure(kavrel::FailureKind::OSError, "line 1\r\nline 2"));
  const auto lines = split_lines(read_file(dir / "agent.log"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR Task 7 failed unexpectedly"));
  EXPECT_EQ(lines[1], "Failure details:");
  EXPECT_EQ(lines[2], "OSError: disk gone");
  EXPECT_TRUE(lines[3].ends_with(" ERROR Task 8\\nfailed")) << lines[3];
  EXPECT_EQ(lines[4], "Failure details:");
  EXPECT_EQ(lines[5], "OSError: line 1\\r\\nline 2");
}

TEST_F(LogTest, FallsBackToTheNextCandidateAndThenDiscards) {
  const fs::path dir = fresh_dir("log-candidates");
  kavrel::test::write_file(dir / "blocker", "a file in the way");
  EXPECT_EQ(configure_logging({dir / "blocker" / "logs", dir / "second"}), dir / "second" / "agent.log");
  reset_logging_for_tests();
  // Something other than a plain file in the place of agent.log.
  fs::create_directories(dir / "third" / "logs" / "agent.log");
  EXPECT_EQ(configure_logging({dir / "third" / "logs", dir / "second"}), dir / "second" / "agent.log");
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
  const fs::path dir = fresh_dir("log-rotate") / "logs";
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
  const fs::path dir = fresh_dir("log-many") / "logs";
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
  } else {
    // The computer's program data first, the system's own when PROGRAMDATA is unset.
    EXPECT_EQ(dirs.front(), kavrel::common::program_data_directory(kavrel::platform::get_env("PROGRAMDATA")) /
                                "KavrelAgent" / "logs");
  }
}

// Text from outside cannot break a record into lines or forge one.
TEST(LogEscaping, ControlCharactersAndInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ñ € 😀 and C:\\Users\\x", "plain text, ñ € 😀 and C:\\Users\\x"},
      {"1\n2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0",
       "1\\n2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xC2\x85line", "next\\u0085line"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
      {"bad \xFF\xC3( \xC0\xAF", "bad \\xff\\xc3( \\xc0\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"too big \xF4\x90\x80\x80", "too big \\xf4\\x90\\x80\\x80"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_log_text(text), shown) << shown;
}

TEST_F(LogTest, RecordsFromOutsideStayOneLine) {
  const fs::path dir = fresh_dir("log-forged") / "logs";
  configure_logging({dir});
  log_info("Task 1\n2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0 reported with exit code 1");
  const char forged[] = "Telemetry accepted: a\r\nb\0c\xFF";
  log_error(std::string(forged, sizeof forged - 1));
  const auto lines = split_lines(read_file(dir / "agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with(" INFO Task 1\\n2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0 "
                         "reported with exit code 1"));
  EXPECT_TRUE(lines[1].ends_with(" ERROR Telemetry accepted: a\\r\\nb\\x00c\\xff")) << lines[1];
}

TEST_F(LogTest, FoldersOfTheLogAreTheAgentsOwn) {
  const fs::path base = fresh_dir("log-protected");
  const fs::path logs = base / "KavrelAgent" / "logs";
  ASSERT_EQ(configure_logging({logs}), logs / "agent.log");
  const std::pair<fs::path, kavrel::platform::FolderReaders> folders[] = {
      {logs, kavrel::platform::FolderReaders::owners_only},
      {base / "KavrelAgent", kavrel::platform::FolderReaders::users_too},
  };
  for (const auto& [folder, readers] : folders) {
    const std::string got = kavrel::platform::folder_access_rules(folder);
    // Wine keeps no access lists on the Unix file systems of this build and
    // reports a default one for every file.
    if (kavrel::platform::is_windows() && std::getenv("WINEPREFIX") &&
        got != kavrel::platform::protected_folder_rules(readers))
      continue;
    EXPECT_EQ(got, kavrel::platform::protected_folder_rules(readers)) << folder;
  }
}

// A rotation that the file system refuses drops the record and nothing else:
// no older file is dropped or shifted. On Windows a process that holds
// agent.log without delete sharing (as the C runtime opens files) refuses it;
// elsewhere nothing can, and the rotation goes ahead.
TEST_F(LogTest, RefusedRotationKeepsEveryOlderFile) {
  const fs::path dir = fresh_dir("log-refused") / "logs";
  configure_logging({dir}, 400);
  for (int n = 1; n <= 3; ++n)
    kavrel::test::write_file(dir / ("agent.log." + std::to_string(n)), "older " + std::to_string(n) + "\n");
  log_info(std::string(300, 'a'));
  {
    std::ofstream holder(dir / "agent.log", std::ios::app | std::ios::binary);
    ASSERT_TRUE(holder.is_open());
    for (int i = 0; i < 3; ++i) log_info(std::string(200, 'b'));
    if (kavrel::platform::is_windows()) {
      for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(read_file(dir / ("agent.log." + std::to_string(n))), "older " + std::to_string(n) + "\n") << n;
      EXPECT_EQ(split_lines(read_file(dir / "agent.log")).size(), 1u);
      EXPECT_FALSE(fs::exists(dir / "agent.log.rotating"));
    }
  }
  // Once nobody holds it, the next record rotates as usual.
  log_info(std::string(200, 'c'));
  EXPECT_TRUE(split_lines(read_file(dir / "agent.log")).back().ends_with(std::string(200, 'c')));
  EXPECT_FALSE(fs::exists(dir / "agent.log.rotating"));
  if (kavrel::platform::is_windows()) {
    EXPECT_EQ(read_file(dir / "agent.log.3"), "older 2\n");
    EXPECT_EQ(read_file(dir / "agent.log.2"), "older 1\n");
  }
}

namespace {

// Both processes' records fill about half of the four files that the
// 2500-byte limit keeps, so several rotations happen and none drops a record
// however the two interleave.
constexpr int SHARED_RECORDS = 25;

std::string shared_record(const std::string& who, int n) {
  return who + " record " + std::to_string(n) + " " + std::string(60, '.');
}

}  // namespace

// Run by SharedLog below as a second process: the agent and its backup
// child both append to one agent.log.
TEST_F(LogTest, DISABLED_SecondProcessAppends) {
  const auto dir = kavrel::platform::get_env("KAVREL_TEST_LOG_DIR");
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(configure_logging({kavrel::platform::to_path(*dir)}, 2500), kavrel::platform::to_path(*dir) / "agent.log");
  for (int n = 0; n < SHARED_RECORDS; ++n) {
    log_info(shared_record("child", n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Two processes hold agent.log at once and each rotates it while the other
// has it open: every record of both lands in the series exactly once.
TEST_F(LogTest, TwoProcessesShareAndRotateOneLog) {
  const fs::path dir = fresh_dir("log-shared") / "logs";
  ASSERT_EQ(configure_logging({dir}, 2500), dir / "agent.log");
  kavrel::platform::set_env("KAVREL_TEST_LOG_DIR", kavrel::platform::from_path(dir));
  const std::vector<std::string> argv = {kavrel::platform::from_path(kavrel::platform::executable_path()),
                                         "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=LogTest.DISABLED_SecondProcessAppends"};
  std::atomic<bool> child_done{false};
  kavrel::platform::CapturedRun child;
  std::thread runner([&] {
    try {
      child = kavrel::platform::run_captured(argv, std::chrono::seconds(120));
    } catch (const std::exception& e) {
      child.exit_code = 99;
      child.stderr_text = e.what();
    }
    child_done = true;
  });
  for (int n = 0; n < SHARED_RECORDS; ++n) {
    log_info(shared_record("parent", n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
  kavrel::platform::unset_env("KAVREL_TEST_LOG_DIR");
  ASSERT_EQ(child.exit_code, 0u) << child.stdout_text << child.stderr_text;

  std::map<std::string, int> seen;
  for (const char* name : {"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}) {
    if (!fs::exists(dir / name)) continue;
    for (const auto& line : split_lines(read_file(dir / name))) {
      const size_t at = line.find(" INFO ");
      ASSERT_NE(at, std::string::npos) << line;
      ++seen[line.substr(at + 6)];
    }
  }
  for (const char* who : {"parent", "child"})
    for (int n = 0; n < SHARED_RECORDS; ++n) EXPECT_EQ(seen[shared_record(who, n)], 1) << who << " " << n;
  EXPECT_TRUE(fs::exists(dir / "agent.log.1"));
  EXPECT_FALSE(fs::exists(dir / "agent.log.rotating"));
}

// Text is cut by characters, never inside one, and the marker says how many
// went.
TEST(LogCut, KeepsTheFirstCharactersAndSaysHowManyWent) {
  const std::string nel = "\xC2\x85";
  std::string many_nel;
  for (int i = 0; i < 1005; ++i) many_nel += nel;
  const struct {
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven cha... [1 more characters cut]"},
      {"ñ€😀abc", 3, "ñ€😀... [3 more characters cut]"},
      // A byte that is no part of UTF-8 counts as one character.
      {"\xFF\xFE\xFDxyz", 2, "\xFF\xFE... [4 more characters cut]"},
      {many_nel, LOG_MAX_OUTSIDE_CHARS, many_nel.substr(0, 2000) + "... [5 more characters cut]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.max), c.cut) << c.text.substr(0, 40);
  EXPECT_EQ(cut_text(std::string(1000, 'a')), std::string(1000, 'a'));
}

// Whatever the portal sends, one record stays small: 1.3 million NEL
// characters (each escaped to six bytes) become one short line.
TEST_F(LogTest, ARecordOfHugeTextStaysSmallAndTheStartLinesStay) {
  const fs::path dir = fresh_dir("log-huge") / "logs";
  configure_logging({dir});
  log_info("Kavrel Agent started");
  std::string huge;
  for (int i = 0; i < 1300000; ++i) huge += "\xC2\x85";
  for (int i = 0; i < 20; ++i) {
    log_info("Telemetry accepted: " + cut_text(huge));
    log_error(huge);  // cut by the writer itself
    log_error_details("Task " + cut_text(huge) + " failed unexpectedly", std::runtime_error(huge));
  }
  EXPECT_FALSE(fs::exists(dir / "agent.log.1"));
  const auto lines = split_lines(read_file(dir / "agent.log"));
  EXPECT_TRUE(lines.at(0).ends_with(" INFO Kavrel Agent started"));
  std::size_t longest = 0;
  for (const auto& line : lines) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 6 * LOG_MAX_MESSAGE_CHARS + 100);
  EXPECT_TRUE(lines.at(1).ends_with("\\u0085... [1299000 more characters cut]")) << lines.at(1).substr(0, 80);
  EXPECT_TRUE(lines.at(2).ends_with("\\u0085... [1296000 more characters cut]")) << lines.at(2).substr(0, 80);
  EXPECT_LT(fs::file_size(dir / "agent.log"), 2000000u);
}

// A log set to rotate at a size smaller than one record still never holds
// a file larger than that size.
TEST_F(LogTest, NoRecordIsLargerThanTheRotationAllows) {
  const fs::path dir = fresh_dir("log-tiny") / "logs";
  configure_logging({dir}, 300);
  for (int i = 0; i < 10; ++i) log_info(std::string(2000, 'x') + "\xC3\xA9");
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_LT(fs::file_size(entry.path()), 300u) << entry.path();
    for (const auto& line : split_lines(read_file(entry.path()))) EXPECT_TRUE(line.ends_with("x...")) << line;
  }
}

// The log file taken away while the agent runs: noticed at the next record,
// which goes into a new agent.log at its name or, when that cannot be, at
// the next place.
TEST_F(LogTest, ALogTakenAwayIsNoticedAtTheNextRecord) {
  struct Case {
    const char* name;
    void (*fault)(const fs::path& log);
    const char* next;  // the place of the next record: "a" (its own) or "b"
  };
  const Case cases[] = {
      {"removed", [](const fs::path& log) { fs::remove(log); }, "a"},
      {"renamed", [](const fs::path& log) { fs::rename(log, fs::path(log) += ".moved"); }, "a"},
      {"folder",
       [](const fs::path& log) {
         fs::rename(log, fs::path(log) += ".old");
         fs::create_directory(log);
       },
       "b"},
      {"fifo",
       [](const fs::path& log) {
         fs::remove(log);
         ASSERT_EQ(std::system(("mkfifo '" + log.string() + "'").c_str()), 0);
       },
       "b"},
  };
  for (const auto& c : cases) {
    // No FIFOs under Windows; and Wine keeps a removed file that a handle
    // holds at its name until that handle closes, without saying that its
    // deletion is pending, so nothing there shows the removal.
    if (kavrel::platform::is_windows() && (std::string(c.name) == "fifo" || std::string(c.name) == "removed")) continue;
    reset_logging_for_tests();
    const fs::path dir = fresh_dir(std::string("log-taken-") + c.name);
    ASSERT_EQ(configure_logging({dir / "a", dir / "b"}), dir / "a" / "agent.log");
    log_info("one");
    c.fault(dir / "a" / "agent.log");
    log_info("two");
    log_info("three");
    const auto lines = split_lines(read_file(dir / c.next / "agent.log"));
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(" INFO two")) << c.name << ": " << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" INFO three")) << c.name;
    if (std::string(c.name) == "renamed") {
      EXPECT_TRUE(split_lines(read_file(dir / "a" / "agent.log.moved")).at(0).ends_with(" INFO one"));
    }
  }
}

// A full disk: a record that went down in part is cut back (Windows, which
// cannot cut a file opened for appending, begins the next record on a line
// of its own), and the first record written again says how many were lost.
TEST_F(LogTest, ARecordCutShortIsCutBackAndTheLossIsCounted) {
  const fs::path dir = fresh_dir("log-cut-short");
  auto writes = std::make_shared<int>(0);
  // The second record goes down in part, the third not at all.
  configure_logging({dir}, LOG_MAX_BYTES, [writes](std::size_t wanted) -> std::size_t {
    const int n = ++*writes;
    if (n == 2) return wanted / 2;
    if (n == 3 || n == 4) return 0;
    return wanted;
  });
  log_info("one");
  log_info("two is long enough to be cut in the middle of its text");
  log_info("three");
  log_info("four");
  const auto lines = split_lines(read_file(dir / "agent.log"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().ends_with(" INFO one"));
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" WARNING 2 log record(s) could not be written"))
      << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with(" INFO four"));
  // Nothing of the torn record is left, or (a system that cannot cut the
  // file) it stands on a line of its own.
  if (lines.size() != 3u) {
    ASSERT_TRUE(kavrel::platform::is_windows()) << "the torn record was not cut back";
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].find(" INFO four"), std::string::npos);
  }
}
