// Text handling shared by both programs and the development portal: UTF-8
// decoding and validation, the Unicode white-space trim, ASCII case, the
// case-insensitive compares, UTF-16 both ways, lines, and the form encoding
// of URL queries. Nothing here touches the operating system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::text {

// One UTF-8 sequence: its code point and its length in bytes; length 0 when
// the bytes are not a well-formed sequence.
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The sequence that begins at byte `at` of `text` (at < text.size()):
// overlong forms, surrogates and values above U+10FFFF are not well-formed.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at);

// The code point that begins at byte `at` (at < text.size()) and the bytes
// it takes: a well-formed sequence as it is, otherwise U+FFFD for the
// longest prefix that could still have begun one (at least one byte), the
// rule by which utf8_with_replacement replaces.
Utf8Sequence utf8_decode_at(std::string_view text, std::size_t at);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with every undecodable sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// How many characters (code points) UTF-8 text holds: a character begins at
// every byte that is not a continuation byte.
std::size_t code_point_count(std::string_view text);

// The last `count` characters of `text` (UTF-8): a character begins at every
// byte that is not a continuation byte. Never more characters than bytes.
std::string last_code_points(const std::string& text, std::size_t count);

// The ASCII control characters: C0 (NUL to US) and DEL. Text that holds one
// can end a line, a header or a name early wherever it is written.
constexpr bool is_ascii_control(char32_t c) { return c < 0x20 || c == 0x7F; }
bool has_ascii_control(std::string_view text);

// Characters that render as nothing, or as a blank that is no space, or
// change how the text around them shows (a name that reads as another): the
// C0 and C1 controls and DEL, the format characters (Unicode category Cf:
// the soft hyphen, the zero-width characters, the bidirectional controls,
// the tags, ...), the line and paragraph separators (U+2028, U+2029), the
// Hangul fillers (U+115F, U+1160, U+3164, U+FFA0), the blank Braille pattern
// (U+2800), the variation selectors (U+FE00-FE0F, U+E0100-E01EF, and the
// Mongolian ones U+180B-180F) and the combining grapheme joiner (U+034F).
bool is_hidden_character(char32_t c);
// True when `text` is well-formed UTF-8 and holds no hidden character.
bool is_plain_visible_text(std::string_view text);

// `text` without white space at either end, white space in the Unicode
// sense: the C0 separators, spaces, tabs, line breaks, NEL, the no-break
// spaces, the wide spaces and the line and paragraph separators. A byte-order
// mark and a zero-width space are not white space. Bytes that are no UTF-8
// are kept as they are.
std::string trim(std::string_view text);
// trim, then ascii_upper: how an enrolment code (organisation, device) is
// compared everywhere.
std::string trimmed_upper(std::string_view text);

// ASCII letters lower- or upper-cased; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equality and prefix test that ignore the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);

// True when `url` begins with "https://" in any case.
bool is_https(std::string_view url);
// True when the authority of `url` (between "://" and the first "/", "?",
// "#" or "\\") holds user information: a name or password before an "@".
bool has_user_info(std::string_view url);
// `url` without the user information of its authority, for failure texts.
std::string without_user_info(std::string_view url);

// Text made fit for an XML element or attribute value: & < > " and ' as
// their entities.
std::string xml_escaped(std::string_view text);

// UTF-8 text as UTF-16LE bytes after a byte-order mark (what schtasks reads
// as a task definition); undecodable bytes become U+FFFD by the rule of
// utf8_decode_at.
std::string utf16le_with_bom(std::string_view utf8);

// A code point (at most U+10FFFF, no surrogate) appended as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-16LE bytes, after an optional byte-order mark, as UTF-8: a surrogate
// that is not one of a pair, and an odd last byte, become U+FFFD.
std::string utf8_from_utf16le(std::string_view bytes);

// `text` with "\\" read as a backslash and "\uXXXX" (four hexadecimal
// digits, a UTF-16 unit; two for a surrogate pair) as that character in
// UTF-8; a surrogate that is not one of a pair becomes U+FFFD; anything else
// stays as it is.
std::string decode_u_escapes(std::string_view text);

// `text` split at LF, each line without the CR that ends it; a final LF
// ends the last line rather than beginning an empty one.
std::vector<std::string> lines_of(std::string_view text);

// The form-encoding of URL queries: unreserved ASCII stays, a space becomes
// "+", every other byte of the UTF-8 text becomes %XX.
std::string form_encode(std::string_view text);

}  // namespace kavrel::text
