// A fresh scratch folder per test inside the build tree's test-tmp folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/env.hpp"
#include "support/files.hpp"

namespace kavrel::test {

// Removes a tree without following links. Under Wine a Windows program sees
// Unix directory links as folders, so the Unix tool does it there.
inline void remove_tree(const std::filesystem::path& dir) {
  if (platform::is_windows()) {
    // Wine's start returns before the Unix program ends: the tree is moved
    // aside first, so that its removal cannot meet a new tree of that name.
    std::error_code ec;
    if (std::filesystem::symlink_status(dir, ec).type() == std::filesystem::file_type::not_found) return;
    static int serial = 0;
    const auto trash = dir.parent_path() / (".trash-" + std::to_string(::time(nullptr)) + "-" +
                                            std::to_string(++serial) + "-" + dir.filename().string());
    std::filesystem::rename(dir, trash, ec);
    const std::string command = "start /wait /unix /bin/rm -rf \"" + (ec ? dir : trash).generic_string() + "\"";
    std::system(command.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

inline std::filesystem::path scratch_dir(const std::string& tag = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + tag;
  for (char& c : name)
    if (c == '/') c = '_';
  const auto dir = platform::to_path(KAVREL_TEST_TMP) / name;
  remove_tree(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace kavrel::test

#include <cstdlib>
#include <fstream>
#include <thread>

namespace kavrel::test {

// A symbolic link as the file system of the machine has it. Under Wine a
// Windows program cannot make one itself, so the Unix tool is started; the
// scratch paths are Unix paths there too (drive Z: is the Unix root).
inline void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (platform::is_windows()) {
    const std::string command =
        "start /wait /unix /bin/ln -s \"" + target.generic_string() + "\" \"" + link.generic_string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Wine's start may return before the Unix program has ended.
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      if (std::filesystem::symlink_status(link, ec).type() != std::filesystem::file_type::not_found) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    std::filesystem::create_symlink(target, link);
  }
}

}  // namespace kavrel::test
