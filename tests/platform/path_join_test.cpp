#include "platform/path_join.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kp = kavrel::platform;

namespace {

struct Join {
  std::string base;
  std::string relative;
  std::string joined;
};

}  // namespace

// Every root stays what it is, whatever "." and ".." the relative part holds.
TEST(PathJoin, JoinsWithinTheRootOfTheBase) {
  const std::vector<Join> cases = {
      // Shares: a relative path stays on the share, ".." never climbs above it.
      {"\\\\server\\share", "ca.pem", "\\\\server\\share\\ca.pem"},
      {"\\\\server\\share\\", "ca.pem", "\\\\server\\share\\ca.pem"},
      {"\\\\server\\share\\enrol", "..\\..\\..\\ca.pem", "\\\\server\\share\\ca.pem"},
      {"\\\\server\\share\\enrol.txt", "..", "\\\\server\\share\\"},
      {"//server/share/a", "./b/../c.pem", "\\\\server\\share\\a\\c.pem"},
      {"\\\\server\\share\\a", "\\root.pem", "\\\\server\\share\\root.pem"},
      // The system's namespaces.
      {"\\\\?\\C:\\dir", "..\\..\\ca.pem", "\\\\?\\C:\\ca.pem"},
      {"\\\\?\\C:", "ca.pem", "\\\\?\\C:\\ca.pem"},
      {"\\\\?\\UNC\\server\\share\\a", "..\\..\\b", "\\\\?\\UNC\\server\\share\\b"},
      {"\\\\?\\unc\\server\\share", "x", "\\\\?\\unc\\server\\share\\x"},
      {"\\\\?\\Volume{0b1c5d2e-0000-0000-0000-100000000000}\\a", "..\\..\\b",
       "\\\\?\\Volume{0b1c5d2e-0000-0000-0000-100000000000}\\b"},
      {"\\\\.\\C:\\dir", "..\\x", "\\\\.\\C:\\x"},
      {"\\\\.\\pipe", "..\\name", "\\\\.\\pipe\\name"},
      // Drives.
      {"C:\\Users\\Public", "..\\..\\..\\x", "C:\\x"},
      {"C:\\a", "\\x", "C:\\x"},
      {"C:\\a\\.\\b\\", "c", "C:\\a\\b\\c"},
      {"C:\\a", "c:x", "C:\\a\\x"},
      {"C:\\a", "D:x", "D:\\x"},
      // An absolute relative part stands on its own.
      {"C:\\a", "\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\server\\share", "D:\\y\\..\\z", "D:\\z"},
      {"C:\\a", "\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\x\\..\\y"},
      // No base: the relative part normalised.
      {"", "a\\.\\b\\..\\c", "a\\c"},
      {"", "..\\a", "a"},
      {"", "/work/a/../b", "\\work\\b"},
      {"a\\b", "\\c", "\\c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kp::join_windows_path(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
}

TEST(PathJoin, FindsEachKindOfRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\server\\share\\a", "\\\\server\\share\\"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\s\\sh\\a", "\\\\?\\UNC\\s\\sh\\"},
      {"\\\\.\\COM1", "\\\\.\\COM1\\"},
      {"C:\\a", "C:\\"},
      {"C:a", "C:"},
      {"\\a", "\\"},
      {"a\\b", ""},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(kp::windows_path_root(path), root) << path;
}
