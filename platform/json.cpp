#include "platform/json.hpp"

#include "platform/failure.hpp"

namespace kavrel::platform {

namespace {

// Thrown from inside the parser at the first container past the limit; the
// parser is left at once, with at most `max_depth` levels built.
struct TooDeep {};

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, int max_depth) {
  using nlohmann::ordered_json;
  // The parser itself keeps its nesting on the heap; the callback sees the
  // depth of every value before it is built and stops the parse there.
  const ordered_json::parser_callback_t limit = [max_depth](int depth, ordered_json::parse_event_t event,
                                                            ordered_json&) {
    if ((event == ordered_json::parse_event_t::object_start || event == ordered_json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    return ordered_json::parse(text, limit);
  } catch (const TooDeep&) {
    throw Failure(FailureKind::JSONError,
                  what + ": nested deeper than " + std::to_string(max_depth) + " arrays and objects");
  } catch (const nlohmann::json::exception& e) {
    throw Failure(FailureKind::JSONError, what + ": " + e.what());
  }
}

}  // namespace kavrel::platform
