// Windows' UTF-16 texts as the platform layer turns them into UTF-8: a text
// with no exact form (an unpaired surrogate) is never stood in for where it
// is kept, and is marked where it is only shown. Built in the Windows tree
// alone.
#include "platform/os_win.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "support/failure_of.hpp"

namespace win = kavrel::platform::win;
namespace kp = kavrel::platform;
using kavrel::test::failure_of;

TEST(WinText, TextsWithoutAnExactFormAreRefusedWhereKeptAndMarkedWhereShown) {
  const struct {
    std::wstring text;
    std::optional<std::string> exact;
  } cases[] = {
      {L"", ""},
      {L"plain.txt", "plain.txt"},
      {L"x\uFFFD.txt", "x\xEF\xBF\xBD.txt"},                                   // a real U+FFFD converts
      {L"x\U0001F600", "x\xF0\x9F\x98\x80"},                                   // a surrogate pair
      {std::wstring(L"x") + wchar_t(0xD800) + L".txt", std::nullopt},          // lone high
      {std::wstring(L"x") + wchar_t(0xDC00) + L".txt", std::nullopt},          // lone low
      {std::wstring(L"x") + wchar_t(0xDC00) + wchar_t(0xD800), std::nullopt},  // a pair reversed
      {std::wstring(1, wchar_t(0xD800)), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = win::narrow(c.text);
    EXPECT_EQ(win::narrow_exact(c.text), c.exact) << shown;
    if (c.exact) {
      EXPECT_EQ(win::narrow_kept(c.text, "Name"), *c.exact);
      EXPECT_EQ(shown, *c.exact);
    } else {
      EXPECT_EQ(failure_of([&] { win::narrow_kept(c.text, "Name"); }), "ValueError: Name is not valid UTF-16");
      EXPECT_TRUE(shown.ends_with(win::REPLACED_MARK)) << shown;
      EXPECT_NE(shown.find("\xEF\xBF\xBD"), std::string::npos) << shown;
    }
  }
}

// A value that would name another folder once converted with replacement
// is refused instead.
TEST(WinText, AnEnvironmentValueWithoutAnExactFormIsRefused) {
  const std::wstring value = std::wstring(L"C:\\data") + wchar_t(0xD800);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KAVREL_TEST_UNPAIRED", value.c_str()));
  EXPECT_EQ(failure_of([] { kp::get_env("KAVREL_TEST_UNPAIRED"); }),
            "ValueError: Environment variable KAVREL_TEST_UNPAIRED is not valid UTF-16");
  ::SetEnvironmentVariableW(L"KAVREL_TEST_UNPAIRED", L"C:\\data");
  EXPECT_EQ(kp::get_env("KAVREL_TEST_UNPAIRED"), std::optional<std::string>("C:\\data"));
  ::SetEnvironmentVariableW(L"KAVREL_TEST_UNPAIRED", nullptr);
}
