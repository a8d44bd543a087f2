// The version record that a Windows program carries (what Explorer and
// inventory tools show).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::platform {

struct FileVersion {
  std::string file_version;     // "FileVersion" of the first language block
  std::string product_version;  // "ProductVersion"
  std::string product_name;     // "ProductName"
  std::string description;      // "FileDescription"
};

// The version record of the program at `path`, or nothing when it has none
// (always nothing on systems whose programs carry no such record).
std::optional<FileVersion> file_version(const std::filesystem::path& path);

}  // namespace kavrel::platform
