// The one reader of JSON text that comes from outside the program: portal
// answers, PowerShell output and files that others write. Its nesting depth
// is limited, so a hostile text can never make the reader, or anything that
// later copies, prints or destroys the value, recurse deep enough to exhaust
// a thread's stack: a text nested too deep is refused before the deep part
// is ever built. So are the members of one object, the elements of one
// array and the values of the whole text: an object's members are kept in
// their order and each new key is compared with those before it, so a wide
// object would cost time that grows with the square of its width.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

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
// number as it was written.
using NumberTexts = std::map<std::string, std::string>;

// Parses `text` as one JSON value with the keys of each object in their
// order. A malformed text, or one past a limit, fails with
// Failure(JSONError) whose message is `what`, ": " and the reason; past a
// limit, the parse stops there. A key that occurs twice in one object keeps
// its first place and its last value.
nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, int max_depth = JSON_MAX_DEPTH);
nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, const JsonLimits& limits,
                                  NumberTexts* number_texts = nullptr);

}  // namespace kavrel::platform
