// Text values of the local machine's registry (HKEY_LOCAL_MACHINE), always
// in its 64-bit view whatever the reading program's own. Elsewhere there is
// no registry: every value is missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kavrel::platform {

struct RegistryText {
  std::string text;         // as stored: a REG_EXPAND_SZ value is not expanded
  bool expandable = false;  // REG_EXPAND_SZ rather than REG_SZ
};

// The value `name` of the key `key` (below HKEY_LOCAL_MACHINE, "\"-separated),
// or nothing when the key or the value does not exist. Throws
// Failure(ValueError) for a value that is not text (REG_SZ or REG_EXPAND_SZ),
// longer than `max_chars` UTF-16 units or not valid UTF-16, and
// Failure(OSError) when it cannot be read.
std::optional<RegistryText> machine_registry_text(const std::string& key, const std::string& name,
                                                  std::size_t max_chars);

}  // namespace kavrel::platform
