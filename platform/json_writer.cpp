/*
 * Turns JSON values into text in two ways: the library's compact dump for the wire, and a
 * recursive writer that yields pure ASCII. The recursive writer appends to one output string,
 * sends strings and object keys through the same escaping, and leaves the other values to the
 * library. Its recursion goes as deep as the value is nested.
 */
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace kavrel::platform {

using nlohmann::ordered_json;

namespace {

// Writes exactly four hex digits, highest first, so `unit` must fit in 16 bits: 0xE9 gives 00e9.
void append_u_escape(std::string& out, char32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void append_text(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Sequence seq = text::utf8_decode_at(text, i);
    // The loop head has no increment; the decoded length alone moves `i` forward.
    i += seq.length;
    const char32_t c = seq.code_point;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c < 0x10000) {
          append_u_escape(out, c);
        } else {
          // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give d83d and its low ten bits,
          // 0x200, give de00.
          append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10));
          append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
  }
  out += '"';
}

void append_json(std::string& out, const ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      append_text(out, key);
      out += ": ";
      append_json(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      append_json(out, value[i]);
    }
    out += ']';
  } else if (value.is_string()) {
    append_text(out, value.get_ref<const std::string&>());
  } else {
    // A float that is not finite comes out as null.
    out += value.dump();  // numbers, true, false, null
  }
}

}  // namespace

std::string to_wire(const ordered_json& record) {
  // Without the replace handler, dump would throw on invalid UTF-8.
  return record.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ascii_json_text(const ordered_json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace kavrel::platform
