#include "platform/json.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/failure.hpp"

namespace kavrel::platform {

namespace {

using nlohmann::ordered_json;

// The parser's message quotes the token it stopped at ("last read: ..."),
// which can be most of the text: only its start is kept, cut before a
// character rather than inside one.
std::string bounded_reason(std::string_view reason) {
  if (reason.size() <= JSON_MAX_REASON_BYTES) return std::string(reason);
  std::size_t end = JSON_MAX_REASON_BYTES;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return std::string(reason.substr(0, end)) + "...";
}

// Thrown from inside the parser at the first value past a limit; the parser
// is left at once, with nothing past the limit built.
struct PastLimit {
  std::string reason;
};

// Builds the value from the parser's events, as the library's own builder
// does, and holds the limits on the way: each container is checked before
// it is opened and each member or element before it is added.
class Builder {
 public:
  Builder(const JsonLimits& limits, NumberTexts* number_texts, const std::vector<std::string>& number_places)
      : limits_(limits), number_texts_(number_texts) {
    if (number_texts_ != nullptr)
      for (const std::string& place : number_places) places_.push_back(split_pointer(place));
  }

  ordered_json result;
  std::string error;

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(ordered_json::number_integer_t value) { return add(value); }
  bool number_unsigned(ordered_json::number_unsigned_t value) { return add(value); }
  bool number_float(ordered_json::number_float_t value, const std::string& source) {
    if (number_texts_ != nullptr)
      for (const Place& place : places_)
        if (auto pointer = pointer_of_next(place)) {
          (*number_texts_)[std::move(*pointer)] = source;
          break;
        }
    return add(value);
  }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(ordered_json::binary_t& value) { return add(ordered_json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool key(std::string& name) {
    Open& top = open_.back();
    count_member(top);
    top.key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = bounded_reason(e.what());
    return false;
  }

 private:
  struct Open {
    ordered_json* value;
    std::string key;  // of the member that comes next, in an object
    std::size_t count = 0;
    // Where each key of an object lies: the ordered map would compare a
    // new key with every one before it, which costs the square of the
    // width.
    std::unordered_map<std::string, std::size_t> places = {};
  };

  void count_member(Open& top) {
    if (++top.count > limits_.max_elements)
      throw PastLimit{"more than " + std::to_string(limits_.max_elements) +
                      " members or elements in one object or array"};
  }

  void count_value() {
    if (++values_ > limits_.max_values) throw PastLimit{"more than " + std::to_string(limits_.max_values) + " values"};
  }

  // Places `value` where the next value goes; returns where it now lies.
  ordered_json* place(ordered_json&& value) {
    count_value();
    if (open_.empty()) {
      result = std::move(value);
      return &result;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      count_member(top);
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    // The map's own list of members: a new key is appended as the map
    // itself would append it, without its search.
    auto& members = static_cast<ordered_json::object_t::Container&>(top.value->get_ref<ordered_json::object_t&>());
    if (const auto it = top.places.find(top.key); it != top.places.end()) {
      ordered_json& member = members[it->second].second;
      member = std::move(value);
      return &member;
    }
    top.places.emplace(top.key, members.size());
    members.emplace_back(top.key, std::move(value));
    return &members.back().second;
  }

  template <class T>
  bool add(T&& value) {
    place(ordered_json(std::forward<T>(value)));
    return true;
  }

  bool open(ordered_json&& empty) {
    if (static_cast<int>(open_.size()) >= limits_.max_depth)
      throw PastLimit{"nested deeper than " + std::to_string(limits_.max_depth) + " arrays and objects"};
    ordered_json* at = place(std::move(empty));
    open_.push_back({at, {}, 0, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // A place the caller asked for: the segments of its JSON pointer as
  // written (escaped) and as keys (unescaped).
  struct Place {
    std::vector<std::string> written;
    std::vector<std::string> keys;
  };

  static Place split_pointer(std::string_view pointer) {
    Place place;
    while (pointer.starts_with('/')) {
      pointer.remove_prefix(1);
      const std::string_view segment = pointer.substr(0, pointer.find('/'));
      pointer.remove_prefix(segment.size());
      std::string key;
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '~' && i + 1 < segment.size() && (segment[i + 1] == '0' || segment[i + 1] == '1')) {
          key += segment[++i] == '0' ? '~' : '/';
          continue;
        }
        key += segment[i];
      }
      place.written.emplace_back(segment);
      place.keys.push_back(std::move(key));
    }
    return place;
  }

  // The JSON pointer of the place that the next value takes, when it is
  // `place` ("*" taking the element's index); nothing otherwise. The
  // pointer is built from the caller's text, never from the keys of the
  // input, so it costs no more than that text and the indexes.
  std::optional<std::string> pointer_of_next(const Place& place) const {
    if (place.keys.size() != open_.size()) return std::nullopt;
    std::string pointer;
    for (std::size_t depth = 0; depth < open_.size(); ++depth) {
      const Open& level = open_[depth];
      const std::string& wanted = place.keys[depth];
      pointer += '/';
      if (level.value->is_array()) {
        // An outer array holds the open one as its last element already.
        const std::size_t size = level.value->size();
        const std::string index = std::to_string(depth + 1 < open_.size() ? size - 1 : size);
        if (wanted != "*" && wanted != index) return std::nullopt;
        pointer += index;
        continue;
      }
      if (level.key != wanted) return std::nullopt;
      pointer += place.written[depth];
    }
    return pointer;
  }

  const JsonLimits& limits_;
  NumberTexts* number_texts_;
  std::vector<Place> places_;
  std::vector<Open> open_;
  std::size_t values_ = 0;
};

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, const JsonLimits& limits,
                                  NumberTexts* number_texts, const std::vector<std::string>& number_places) {
  if (number_texts != nullptr) number_texts->clear();
  Builder builder(limits, number_texts, number_places);
  try {
    // The parser keeps its own nesting on the heap; the builder sees every
    // value before it is built.
    if (!ordered_json::sax_parse(text, &builder)) throw Failure(FailureKind::JSONError, what + ": " + builder.error);
  } catch (const PastLimit& past) {
    throw Failure(FailureKind::JSONError, what + ": " + past.reason);
  } catch (const nlohmann::json::exception& e) {
    throw Failure(FailureKind::JSONError, what + ": " + bounded_reason(e.what()));
  }
  return std::move(builder.result);
}

nlohmann::ordered_json parse_json(std::string_view text, const std::string& what, int max_depth) {
  JsonLimits limits;
  limits.max_depth = max_depth;
  return parse_json(text, what, limits);
}

}  // namespace kavrel::platform
