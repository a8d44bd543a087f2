// The reading of "\uXXXX" escapes (how PowerShell's error text reaches the
// agent) on arbitrary bytes: it never grows a text, keeps valid UTF-8 valid,
// leaves a text without a backslash as it is, and reads back any valid
// UTF-8 text from the escaped form of each of its characters.
#include <string>

#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;

namespace {

std::string hex4(unsigned unit) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
  return out;
}

// Every character as escapes (a pair above U+FFFF), a backslash as two.
std::string escaped(const std::string& utf8) {
  std::string out;
  for (std::size_t at = 0; at < utf8.size();) {
    const text::Utf8Sequence sequence = text::utf8_sequence_at(utf8, at);
    const char32_t c = sequence.code_point;
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x10000) {
      out += hex4(0xD800 + ((c - 0x10000) >> 10)) + hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += hex4(static_cast<unsigned>(c));
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::string read = text::decode_u_escapes(input);
  FUZZ_CHECK(read.size() <= input.size());
  if (input.find('\\') == std::string_view::npos) FUZZ_CHECK(read == input);
  if (!text::is_valid_utf8(input)) return 0;
  FUZZ_CHECK(text::is_valid_utf8(read));
  const std::string original(input);
  FUZZ_CHECK(text::decode_u_escapes(escaped(original)) == original);
  return 0;
}
