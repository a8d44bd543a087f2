#include "platform/text.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace kavrel::text {

Utf8Sequence utf8_sequence_at(std::string_view s, size_t i) {
  // The cast matters where char is signed: without it a byte such as 0xC3 would be negative and
  // fail the range tests.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  char32_t cp;
  char32_t min;
  // C0 and C1 could begin only overlong forms, and F5 to FF only values above U+10FFFF, so they
  // fall through to the failure branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text fails here, before the loop could read past it.
  if (i + length > s.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The lead byte alone does not rule out everything: E0 80 80 decodes to 0, below the minimum
  // 0x800 for three bytes, and ED A0 80 decodes to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

namespace {

// The length of the longest prefix of an invalid sequence at `i` that could
// still have begun a valid one, so that one U+FFFD replaces it (at least 1).
size_t invalid_length(std::string_view s, size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  const size_t expected = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                          : b0 >= 0xE0 && b0 <= 0xEF ? 3
                          : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                     : 1;
  // Counts the lead byte and the following bytes that still fit. For E2 82 41 it stops at 41 and
  // returns 2, so the "A" survives as a character of its own.
  size_t k = 1;
  for (; k < expected && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    // Four lead bytes allow a narrower second byte, which excludes overlong forms, surrogates and
    // values above U+10FFFF. In E0 80 the 80 is below A0, so only the E0 is taken.
    if (k == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  return k;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// Written out by hand so that the result does not depend on the C locale and bytes of multi-byte
// characters pass unchanged.
char lower_of(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_of(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Utf8Sequence utf8_decode_at(std::string_view text, size_t at) {
  const Utf8Sequence seq = utf8_sequence_at(text, at);
  if (seq.length != 0) return seq;
  // The length is at least 1 here, so a caller that steps by it cannot stand still.
  return {0xFFFD, invalid_length(text, at)};
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = utf8_sequence_at(bytes, i);
    if (seq.length == 0) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD, so the result may be
  // longer than the input.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = utf8_sequence_at(bytes, i);
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    } else {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

std::string last_code_points(const std::string& text, std::size_t count) {
  if (text.size() <= count) return text;  // never more characters than bytes
  std::size_t start = text.size();
  std::size_t kept = 0;
  // Walks back until enough lead bytes are passed. For the bytes 61 C3 A9 and a count of 1 it
  // skips A9, counts C3 and returns from index 1, so no character is split.
  while (start > 0 && kept < count) {
    --start;
    if (starts_character(text[start])) ++kept;
  }
  return text.substr(start);
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence seq = utf8_sequence_at(text, begin);
    if (seq.length == 0 || !is_unicode_space(seq.code_point)) break;
    begin += seq.length;
  }
  // Walk forward once more to find where the last non-space sequence ends.
  size_t end = begin;
  // Going forward keeps the decoder on sequence starts. A byte that does not decode counts as
  // non-space and moves the end past itself. For " a b " begin is 1 and end finishes at 4, giving
  // "a b"; text of white space alone leaves end at begin, giving an empty string.
  for (size_t i = begin; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    const size_t length = seq.length == 0 ? 1 : seq.length;
    if (seq.length == 0 || !is_unicode_space(seq.code_point)) end = i + length;
    i += length;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string trimmed_upper(std::string_view text) { return ascii_upper(trim(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_of);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper_of);
  return out;
}

bool has_ascii_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_ascii_control(static_cast<unsigned char>(c)); });
}

bool is_hidden_character(char32_t c) {
  if (is_ascii_control(c) || (c >= 0x80 && c <= 0x9F)) return true;
  // Category Cf (Unicode 15), the unassigned U+2065 and the tag block's
  // unassigned U+E0000 among them, and Zl and Zp; then what renders as
  // nothing without being Cf: the combining grapheme joiner (U+034F), the
  // Hangul fillers (U+115F, U+1160, U+3164, U+FFA0), the Mongolian free
  // variation selectors (U+180B-180D, U+180F, around the Cf U+180E), the
  // blank Braille pattern (U+2800) and the variation selectors (U+FE00-FE0F,
  // U+E0100-E01EF).
  struct Range {
    char32_t first, last;
  };
  static constexpr Range hidden[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180B, 0x180F},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xE0100, 0xE01EF},
  };
  return std::any_of(std::begin(hidden), std::end(hidden), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool is_plain_visible_text(std::string_view text) {
  // Empty text passes, as there is nothing to refuse; a caller that needs some text must test for
  // that itself.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    if (sequence.length == 0 || is_hidden_character(sequence.code_point)) return false;
    at += sequence.length;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many bytes from b
  // as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_of(x) == lower_of(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_https(std::string_view url) { return istarts_with(url, "https://"); }

namespace {

// Where the authority of `url` starts and the length of its user
// information with the "@" (0: none).
std::pair<std::size_t, std::size_t> user_info_span(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {0, 0};
  const std::size_t start = scheme_end + 3;
  // The search ends with the authority, so an "@" in a path or query is not taken for user
  // information. With no delimiter, npos is brought down to the text's size.
  const std::size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {start, 0};
  return {start, at + 1};
}

}  // namespace

bool has_user_info(std::string_view url) { return user_info_span(url).second != 0; }

std::string without_user_info(std::string_view url) {
  const auto [start, length] = user_info_span(url);
  std::string out(url);
  // Length 0 erases nothing, so a URL without user information comes back unchanged.
  out.erase(start, length);
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15. The two bytes C3 A9 become
    // %C3%A9.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again. Text that
  // is already escaped is escaped once more: "&lt;" becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string utf16le_with_bom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  // Writes the low byte first, as little-endian order requires.
  const auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Sequence seq = utf8_decode_at(utf8, i);
    i += seq.length;
    if (seq.code_point >= 0x10000) {
      // Above U+FFFF the value less 0x10000 has 20 bits, split between two units. U+1F600 leaves
      // 0xF600: the upper ten bits are 0x3D and the lower ten 0x200, giving D83D DE00.
      unit(0xD800 + ((seq.code_point - 0x10000) >> 10));
      unit(0xDC00 + ((seq.code_point - 0x10000) & 0x3FF));
    } else {
      unit(seq.code_point);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The number of bytes follows from the size of the value, with six bits in each continuation
  // byte. U+00E9 takes two: C0 | 3 is C3 and 80 | 29 is A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_from_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = bytes.substr(0, 2) == "\xFF\xFE" ? 2 : 0;
  const auto unit = [&](size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8));
  };
  const auto is_high = [](char32_t u) { return u >= 0xD800 && u < 0xDC00; };
  const auto is_low = [](char32_t u) { return u >= 0xDC00 && u < 0xE000; };
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    // A high surrogate is joined only if a whole low one follows. Otherwise it alone becomes
    // U+FFFD, and the next unit is read in its own round.
    if (is_high(cp) && i + 3 < bytes.size() && is_low(unit(i + 2))) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      // Together with the loop's own step this passes all four bytes of the pair.
      i += 2;
    } else if (is_high(cp) || is_low(cp)) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  // The loop stops with one byte left exactly when the length is odd.
  if (i < bytes.size()) append_utf8(out, 0xFFFD);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    // Only one CR is taken off, so a line ending in two keeps the first.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Steps over the LF; after a last line without one, start lies past the end and the loop
    // stops. "a\n\nb\n" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

namespace {

// The UTF-16 unit of "\uXXXX" at `at`, or nothing.
std::optional<char32_t> u_escape_at(std::string_view text, std::size_t at) {
  // The length test comes first, so callers may pass an index at or near the end of the text.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

}  // namespace

std::string decode_u_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] == '\\') {
      out += '\\';
      i += 2;
      continue;
    }
    const auto unit = u_escape_at(text, i);
    // Only the backslash is copied; what follows it is read as ordinary text in the next rounds.
    if (!unit) {
      out += text[i++];
      continue;
    }
    i += 6;
    char32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = u_escape_at(text, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      } else {
        code_point = 0xFFFD;
      }
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    append_utf8(out, code_point);
  }
  return out;
}

}  // namespace kavrel::text
