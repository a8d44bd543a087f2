// The heartbeat's interval as the agent keeps to it and the tray tells it:
// the configured KAVREL_HEARTBEAT_INTERVAL, the default when unset, never
// below the floor.
#pragma once

#include <optional>
#include <string>

#include "shared_values.h"

namespace kavrel::common {

inline constexpr int DEFAULT_HEARTBEAT_SECONDS = KAVREL_DEFAULT_HEARTBEAT_SECONDS;
inline constexpr int MIN_HEARTBEAT_SECONDS = KAVREL_MIN_HEARTBEAT_SECONDS;
// How often the agent asks the portal for tasks.
inline constexpr int COMMAND_INTERVAL_SECONDS = KAVREL_COMMAND_INTERVAL_SECONDS;

// The configured value (the variable's text, nothing when unset) as whole
// seconds, before any floor: DEFAULT_HEARTBEAT_SECONDS when unset, a sign
// allowed, digits beyond a century meaning a century. Throws
// Failure(ValueError) for a text that is not a whole number.
long long configured_heartbeat_seconds(const std::optional<std::string>& value);

// The interval the agent keeps: the configured seconds, at least
// MIN_HEARTBEAT_SECONDS. Throws as configured_heartbeat_seconds.
long long heartbeat_seconds(const std::optional<std::string>& value);

}  // namespace kavrel::common
