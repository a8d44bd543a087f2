// Checks that a folder carries the agent's protected access rules.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/env.hpp"
#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"
#include "platform/system.hpp"

namespace kavrel::test {

// The rules that stand on `path` are the protected ones. Wine keeps no
// access lists on the Unix file systems of this build (it reports a default
// list for every file): there the descriptor that the agent builds and hands
// to the system is checked instead.
inline void expect_protected(const std::filesystem::path& path, platform::FolderReaders readers) {
  const std::string rules = platform::protected_folder_rules(readers);
  const std::string got = platform::folder_access_rules(path);
  if (platform::is_windows() && got != rules && std::getenv("WINEPREFIX")) {
    EXPECT_EQ(platform::built_folder_rules(readers), rules);
    return;
  }
  EXPECT_EQ(got, rules) << path;
}

}  // namespace kavrel::test
