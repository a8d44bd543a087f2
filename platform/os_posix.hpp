// POSIX only: what the platform layer's _posix.cpp files share. Never
// included above the platform layer.
#pragma once

#include <filesystem>
#include <string>

namespace kavrel::platform::posix {

// The OSError text of an errno value: "[Errno 2] No such file or directory",
// followed by ": '/path'" when a path is given.
std::string os_error_text(int code, const std::filesystem::path& path = {});

}  // namespace kavrel::platform::posix
