// Whether the Windows build that the Linux tree's Wine cases drive is there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavrel::test {

// Why the Windows cases of this tree cannot run, or empty when they can.
inline std::string windows_build_missing() {
  const std::string dir = KAVREL_WINDOWS_BUILD_DIR;
  if (dir.empty()) return "no Windows build: this tree was configured without KAVREL_WINDOWS_BUILD_DIR";
  if (!std::filesystem::exists(std::filesystem::path(dir) / "bin" / "kavrel_agent.exe"))
    return "no Windows build in " + dir + " (build the windows preset first; scripts/test.sh builds both)";
  return "";
}

// A tree configured alone (cmake --preset linux) may have no Windows build
// beside it, and its Windows cases then skip with the reason above.
// scripts/test.sh builds both trees and sets KAVREL_REQUIRE_WINDOWS_BUILD:
// there a tree that names a Windows build and does not find it fails.
inline bool windows_build_required() {
  return std::getenv("KAVREL_REQUIRE_WINDOWS_BUILD") != nullptr && !std::string(KAVREL_WINDOWS_BUILD_DIR).empty();
}

}  // namespace kavrel::test

// Skips the current case, or fails it where the Windows build is required,
// when there is no Windows build.
#define KAVREL_SKIP_WITHOUT_WINDOWS_BUILD()                                           \
  do {                                                                                \
    const std::string kavrel_missing_build = ::kavrel::test::windows_build_missing(); \
    if (!kavrel_missing_build.empty()) {                                              \
      if (::kavrel::test::windows_build_required()) FAIL() << kavrel_missing_build;   \
      GTEST_SKIP() << kavrel_missing_build;                                           \
    }                                                                                 \
  } while (0)
