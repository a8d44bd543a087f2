// Internal to the set-up's rules: what their files share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kavrel::setup::detail {

// The whole of a file of at most `limit` bytes, opened once without
// following a link at the end of `path` and read through that one handle;
// Failure(ValidationError) beginning with `what` when it cannot be read, is
// not a regular file or is larger.
// Called, when set, with the path of each file that read_bounded has just
// read whole: a test changes the file there to show that nothing reads it
// again.
extern std::function<void(const std::filesystem::path&)> after_reading;

std::string read_bounded(const std::filesystem::path& path, std::size_t limit, const std::string& what);

}  // namespace kavrel::setup::detail
