// The portal's telemetry URL (KAVREL_API_URL): the checks that the agent
// makes before any call and the set-up makes before it enrols a computer,
// and the task channel's base derived from it.
#pragma once

#include <string>

namespace kavrel::common {

// It begins with "https://" in any letter case, names a host without
// blanks, control characters or backslashes, and holds no user information
// (a name or password before an "@"). Throws Failure(ValidationError).
void check_telemetry_url(const std::string& url);

// The telemetry URL (already trimmed) without trailing "/" and without its
// final "/telemetry", after check_telemetry_url. Throws
// Failure(ValidationError).
std::string api_base_of(std::string url);

}  // namespace kavrel::common
