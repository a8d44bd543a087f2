// The one reader of JSON text that comes from outside the program: portal
// answers, PowerShell output and files that others write. Its nesting depth
// is limited, so a hostile text can never make the reader, or anything that
// later copies, prints or destroys the value, recurse deep enough to exhaust
// a thread's stack: a text nested too deep is refused before the deep part
// is ever built. So are the members of one object, the elements of one
// array and the values of the whole text, so that no text costs more time
// or memory than the largest record of the system needs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {

// Every record of the system fits well within this many nested arrays and
// objects.
inline constexpr int JSON_MAX_DEPTH = 64;
// The widest record is the inventory's list of installed programs: a few
// thousand on a well-used computer. Objects of the system have a few dozen
// members at most.
inline constexpr std::size_t JSON_MAX_ELEMENTS = 10000;
// Values of the whole text, containers and scalars alike: the inventory's
// programs have four members each.
inline constexpr std::size_t JSON_MAX_VALUES = 100000;

struct JsonLimits {
  int max_depth = JSON_MAX_DEPTH;
  std::size_t max_elements = JSON_MAX_ELEMENTS;  // members of one object or elements of one array
  std::size_t max_values = JSON_MAX_VALUES;
};

// The source text of each number that the value holds as floating point (a
// fraction, an exponent, or a whole number too large for 64 bits), by the
// JSON pointer of its place ("/0/id"): such a value no longer shows the
// number as it was written. Only the places the caller names are kept, each
// named by a JSON pointer in which a segment "*" stands for any element of
// an array ("/*/id": the id of every element of the outer list), so what is
// kept beside the value never exceeds the text it came from.
using NumberTexts = std::map<std::string, std::string>;

// Parses `text` as one JSON value with the keys of each object in their
// order. A malformed text, or one past a limit, fails with
// Failure(JSONError) whose message is `what`, ": " and the reason (at most
// JSON_MAX_REASON_BYTES of it); past a limit, the parse stops there. A key
// that occurs twice in one object keeps its first place and its last value.
// `number_texts`, when given, receives the source text of the floating-point
// numbers at `number_places`.
nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, int max_depth = JSON_MAX_DEPTH);
nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, const JsonLimits& limits,
                                  NumberTexts* number_texts = nullptr,
                                  const std::vector<std::string>& number_places = {});

// The longest reason of a parse failure that is kept: the parser's own
// message quotes the token it stopped at, which may be most of the text.
inline constexpr std::size_t JSON_MAX_REASON_BYTES = 300;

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
