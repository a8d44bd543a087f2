// The tests' own ZIP reader, apart from the archiver's read-back: the
// central directory from the end records, and every member read to its end
// against its CRC-32 and size.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/nas_backup/zip_format.hpp"

namespace kavrel::agent::zip {

// The members listed by an archive's central directory. Throws
// Failure(FailureKind::BadZipFile) when the end records or the directory are damaged.
std::vector<MemberInfo> read_directory(const std::filesystem::path& path);

// Reads every member to its end and compares its data with its CRC-32 and
// size. Gives back the name of the first member that fails, or nothing when
// all pass. Throws Failure(FailureKind::BadZipFile) when the file cannot be opened as an
// archive at all, and the system's failure when it cannot be read.
std::optional<std::string> test_archive(const std::filesystem::path& path, unsigned workers = 1);

}  // namespace kavrel::agent::zip
