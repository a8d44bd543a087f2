// A member of a JSON object as text, for either of nlohmann's JSON types.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kavrel::text {

// The value of `key` in `object` as text: a string as it is, a missing
// member, null or a non-object as "", any other value as its compact JSON
// text (integers give their decimal text; invalid UTF-8 becomes U+FFFD).
template <class Json>
std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->template get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kavrel::text
