/*
 * Answers without touching the path, so a missing file raises no error.
 */
#include "platform/file_version.hpp"

namespace kavrel::platform {

std::optional<FileVersion> file_version(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kavrel::platform
