// Small file helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace kavrel::test {

// Moves whole files in and out of tests as raw bytes: binary mode on both sides leaves line ends
// alone, so read_file returns what write_file stored, and split_lines and fresh_dir cut such text
// up and prepare the folders.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed assertion returns from this helper only; the calling test carries on.
  ASSERT_TRUE(out.good()) << path;
}

// Takes LF and CRLF alike, and a final line break adds no empty line: "a\r\n\nb\n" gives "a", ""
// and "b".
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A fresh, empty folder below the build tree's scratch folder.
inline std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = platform::to_path(KAVREL_TEST_TMP) / platform::to_path(name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace kavrel::test
