// Scratch folders for tests inside the build tree's test-tmp folder, and
// symbolic links in them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/system.hpp"
#include "support/files.hpp"

namespace kavrel::test {

// Removes trees without following links. Under Wine a Windows program sees
// Unix directory links as folders, so the Unix tool does it there, once for
// all of them.
inline void remove_trees(const std::vector<std::filesystem::path>& dirs) {
  if (platform::is_windows()) {
    // Wine's start returns before the Unix program ends: each tree is moved
    // aside first, so that its removal cannot meet a new tree of that name.
    static std::atomic<int> serial{0};
    std::string command = "start /wait /unix /bin/rm -rf";
    bool any = false;
    for (const auto& dir : dirs) {
      std::error_code ec;
      if (std::filesystem::symlink_status(dir, ec).type() == std::filesystem::file_type::not_found) continue;
      const auto trash = dir.parent_path() / (".trash-" + std::to_string(::time(nullptr)) + "-" +
                                              std::to_string(++serial) + "-" + dir.filename().string());
      std::filesystem::rename(dir, trash, ec);
      command += " \"" + (ec ? dir : trash).generic_string() + "\"";
      any = true;
    }
    if (any) std::system(command.c_str());
  } else {
    for (const auto& dir : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}

inline void remove_tree(const std::filesystem::path& dir) { remove_trees({dir}); }

// The scratch folders that the running test made. They go when it passes
// (a CI run would otherwise keep every case's files) and stay when it
// fails, to be looked at.
struct ScratchOfTheTest {
  std::mutex mutex;  // cases may make folders from several threads
  std::vector<std::filesystem::path> dirs;
  bool keep = false;
};
inline ScratchOfTheTest& scratch_of_the_test() {
  static ScratchOfTheTest scratch;
  return scratch;
}

// The running test's scratch folders stay even when it passes: a test of
// the other build tree reads them.
inline void keep_scratch() {
  ScratchOfTheTest& scratch = scratch_of_the_test();
  const std::lock_guard<std::mutex> lock(scratch.mutex);
  scratch.keep = true;
}

class ScratchRemover : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    ScratchOfTheTest& scratch = scratch_of_the_test();
    std::vector<std::filesystem::path> dirs;
    bool keep = false;
    {
      const std::lock_guard<std::mutex> lock(scratch.mutex);
      dirs.swap(scratch.dirs);
      keep = std::exchange(scratch.keep, false);
    }
    if (!keep && !info.result()->Failed()) remove_trees(dirs);
  }
};
inline const bool scratch_remover_listens = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchRemover);
  return true;
}();

// A fresh, empty folder `name` below the build tree's scratch folder,
// removed after the running test if it passes.
inline std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = platform::to_path(KAVREL_TEST_TMP) / platform::to_path(name);
  remove_tree(dir);
  std::filesystem::create_directories(dir);
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ScratchOfTheTest& scratch = scratch_of_the_test();
    const std::lock_guard<std::mutex> lock(scratch.mutex);
    scratch.dirs.push_back(dir);
  }
  return dir;
}

// A fresh folder named after the running test (and `tag`).
inline std::filesystem::path scratch_dir(const std::string& tag = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + tag;
  for (char& c : name)
    if (c == '/') c = '_';
  return fresh_dir(name);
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
