// A program start that Windows refuses for an internal reason (Wine's
// loader answers so under load) is tried once more; every other refusal,
// and a second internal one, is the caller's failure. Built in the Windows
// tree alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/failure.hpp"
#include "platform/process.hpp"
#include "platform/process_detail.hpp"
#include "support/failure_of.hpp"

namespace kp = kavrel::platform;
using namespace std::chrono_literals;

// Only the refused attempts fail: an attempt past them starts the program.
// So "exit 3" after one internal refusal shows the second attempt, and a
// failure after two, or after one of another kind, shows that no further
// attempt was made.
TEST(ProcessStart, OnlyOneInternalRefusalIsTriedAgain) {
  const struct {
    const char* label;
    int refusals;
    DWORD code;
    std::string outcome;  // the exit status, or the failure's kind
  } cases[] = {
      {"one internal refusal", 1, ERROR_INTERNAL_ERROR, "exit 3"},
      {"two internal refusals", 2, ERROR_INTERNAL_ERROR, "OSError"},
      {"access denied", 1, ERROR_ACCESS_DENIED, "OSError"},
      {"file not found", 1, ERROR_FILE_NOT_FOUND, "OSError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kp::fail_next_starts(c.refusals, c.code);
    std::string outcome;
    const std::string kind = kavrel::test::failure_kind_of([&] {
      outcome = "exit " + std::to_string(kp::run_captured({"cmd.exe", "/c", "exit 3"}, 60s).exit_code);
    });
    if (kind != "no failure") outcome = kind;
    EXPECT_EQ(outcome, c.outcome);
    kp::fail_next_starts(0, 0);
  }
  // Refused twice, the failure says why in the system's words.
  kp::fail_next_starts(2, ERROR_INTERNAL_ERROR);
  const std::string message = kavrel::test::failure_of([] { kp::run_captured({"cmd.exe", "/c", "exit 0"}, 60s); });
  kp::fail_next_starts(0, 0);
  EXPECT_TRUE(message.starts_with("OSError: ")) << message;
  EXPECT_GT(message.size(), std::string("OSError: ").size()) << message;
}
