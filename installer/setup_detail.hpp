// Internal to the set-up's rules: what their files share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kavrel::setup::detail {

// The whole of a file of at most `limit` bytes; Failure(ValidationError)
// beginning with `what` when it cannot be read or is larger.
std::string read_bounded(const std::filesystem::path& path, std::size_t limit, const std::string& what);

}  // namespace kavrel::setup::detail
