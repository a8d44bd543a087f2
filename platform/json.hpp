// The one reader of JSON text that comes from outside the program: portal
// answers, PowerShell output and files that others write. Its nesting depth
// is limited, so a hostile text can never make the reader, or anything that
// later copies, prints or destroys the value, recurse deep enough to exhaust
// a thread's stack: a text nested too deep is refused before the deep part
// is ever built.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kavrel::platform {

// Every record of the system fits well within this many nested arrays and
// objects.
inline constexpr int JSON_MAX_DEPTH = 64;

// Parses `text` as one JSON value with the keys of each object in their
// order. A malformed text, or one with more than `max_depth` arrays and
// objects nested in one another, fails with Failure(JSONError) whose message
// is `what`, ": " and the reason.
nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, int max_depth = JSON_MAX_DEPTH);

// ---- what we write ----------------------------------------------------------

// A record as it goes on the wire: compact JSON, keys in their order, and
// any invalid UTF-8 in its texts replaced by U+FFFD.
std::string to_wire(const nlohmann::ordered_json& record);

// A record as ASCII-only JSON ("key": value, items separated by ", "): every
// character outside printable ASCII is a \uXXXX escape (a surrogate pair
// beyond U+FFFF), and invalid UTF-8 becomes U+FFFD by the text module's
// rule. The backup job's files are written this way, so that no code page
// or reader on their way can change them.
std::string ascii_json_text(const nlohmann::ordered_json& value);

}  // namespace kavrel::platform
