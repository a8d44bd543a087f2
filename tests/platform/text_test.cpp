// The shared text helpers: UTF-8 rules, the Unicode trim, ASCII case and the
// case-insensitive compares, the query encoding and JSON members as text.
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"

namespace kx = kavrel::text;

TEST(Text, Utf8RulesAndUnicodeTrim) {
  // The refused cases each break a different rule: C0 AF is an overlong "/", ED A0 80 encodes the
  // surrogate U+D800, F4 90 80 80 would be U+110000, past the last code point, E2 82 lacks its
  // third byte, FF starts no sequence, and the 80 after "a" continues nothing.
  const struct {
    std::string bytes;
    bool valid;
  } utf8[] = {
      {"plain", true},
      {"ñ € \xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& c : utf8) EXPECT_EQ(kx::is_valid_utf8(c.bytes), c.valid) << c.bytes;
  // The literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be read as one escape. The two bytes left of the cut sequence give one U+FFFD together,
  // not one each.
  EXPECT_EQ(kx::utf8_with_replacement("a\xFF"
                                      "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(kx::utf8_with_replacement("ok ñ"), "ok ñ");

  // Line breaks between words stay. Trimming stops at the first character that is no white space,
  // so the blank after the byte-order mark stays too.
  const struct {
    std::string in, out;
  } trims[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\n\n  Equipo\n\nOficina \n\n", "Equipo\n\nOficina"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85\xE2\x80\x83", "x"},  // no-break, ideographic, separators
      {"\xEF\xBB\xBF Equipo \n", "\xEF\xBB\xBF Equipo"},               // a byte-order mark is no space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},      // nor a zero-width space
      {"ñ", "ñ"},
  };
  for (const auto& c : trims) EXPECT_EQ(kx::trim(c.in), c.out) << c.in;
}

TEST(Text, TrimRemovesOnlyOuterWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x\n", "x"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},  // no-break and ideographic spaces
      {"caf\xC3\xA9", "caf\xC3\xA9"},        // a multi-byte letter at the end stays
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kx::trim(in), out) << in;
  EXPECT_EQ(kx::ascii_upper("ab-c\xC3\xA9"), "AB-C\xC3\xA9");
}

// A blank becomes "+", so a real "+" has to become %2B or the two could not be told apart on
// decoding. Everything else outside the unreserved set is escaped byte by byte: the euro sign
// gives three escapes.
TEST(Text, FormEncodingOfQueryValues) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Sala de juntas 2", "Sala+de+juntas+2"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"ñ", "%C3%B1"},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "+"},
      {"50% /?#", "50%25+%2F%3F%23"},
      {"€\x01\x7F", "%E2%82%AC%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::form_encode(c.in), c.out) << c.in;
}

TEST(Text, LastCodePointsCountsCharactersNotBytes) {
  EXPECT_EQ(kx::last_code_points("abc", 5), "abc");
  EXPECT_EQ(kx::last_code_points("abcdef", 3), "def");
  // The last three characters take 2 + 3 + 4 = 9 of the 10 bytes; only the "x" is dropped.
  EXPECT_EQ(kx::last_code_points("x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(kx::last_code_points("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(kx::last_code_points("abc", 0), "");
  // Continuation bytes add nothing to the count, so text that is not empty can still count 0.
  const std::pair<std::string, size_t> counts[] = {
      {"", 0}, {"abc", 3}, {"x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4}, {"\x80\x80", 0}};
  for (const auto& [in, n] : counts) EXPECT_EQ(kx::code_point_count(in), n) << in;
}

TEST(Text, AsciiCaseAndCaseInsensitiveCompares) {
  EXPECT_EQ(kx::ascii_lower("AbC-\xC3\x89z"), "abc-\xC3\x89z");
  const struct {
    std::string a, b;
    bool equal, a_starts_with_b;
  } cases[] = {
      {"User-Agent", "user-agent", true, true},
      {"HTTPS://host", "https://", false, true},
      {"http://host", "https://", false, false},
      {"https:/", "https://", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // only ASCII letters fold
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kx::iequals(c.a, c.b), c.equal) << c.a;
    EXPECT_EQ(kx::istarts_with(c.a, c.b), c.a_starts_with_b) << c.a;
  }
  // The scheme matches in any case, but a leading blank is not skipped: untrimmed input is
  // refused.
  EXPECT_TRUE(kx::is_https("HtTpS://portal.example/"));
  EXPECT_FALSE(kx::is_https(" https://portal.example/"));
}

// Strings come without quotes, other values as compact JSON. Null and a missing key both give
// empty text, so the result cannot tell them apart.
TEST(Text, JsonMemberAsText) {
  const auto object = nlohmann::json::parse(R"({"s":"x","n":17,"neg":-4,"b":true,"z":null,"a":[1,"2"]})");
  const struct {
    const char* key;
    std::string text;
  } cases[] = {{"s", "x"}, {"n", "17"}, {"neg", "-4"}, {"b", "true"}, {"z", ""}, {"a", "[1,\"2\"]"}, {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(kx::member_text(object, c.key), c.text) << c.key;
  // An ordered object keeps "b" before "a"; the plain json type would sort the keys.
  EXPECT_EQ(kx::member_text(nlohmann::ordered_json::parse(R"({"k":{"b":1,"a":2}})"), "k"), R"({"b":1,"a":2})");
  EXPECT_EQ(kx::member_text(nlohmann::json::parse("[1]"), "k"), "");
  // By default, nlohmann's dump throws on invalid UTF-8; here the bad byte must come out as
  // U+FFFD.
  nlohmann::json broken;
  broken["k"] = nlohmann::json::array({std::string("a\xFF")});
  EXPECT_EQ(kx::member_text(broken, "k"), "[\"a\xEF\xBF\xBD\"]");
}

// UTF-8 to UTF-16LE replaces what does not decode by the rule of
// utf8_decode_at: one U+FFFD for the longest prefix that could have begun a
// sequence, so a byte that cannot continue one is never swallowed.
TEST(Text, Utf16FromUtf8ReplacesByTheDecodersRule) {
  const std::string bom = "\xFF\xFE";
  const std::string fffd("\xFD\xFF", 2);
  const struct {
    std::string utf8, utf16;  // utf16 without the byte-order mark
  } cases[] = {
      {"", ""},
      {"A\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", std::string("A\0\xF1\0\xAC\x20\x3D\xD8\x00\xDE", 10)},
      {"\xC3"
       "A",
       fffd + std::string("A\0", 2)},        // a cut sequence keeps the letter after it
      {"\xC0\x80", fffd + fffd},             // an overlong NUL is no NUL
      {"\xED\xA0\x80", fffd + fffd + fffd},  // an encoded surrogate is none
      {"\xE2\x82", fffd},                    // one prefix, one replacement
      {"\xE2\x82!", fffd + std::string("!\0", 2)},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xFF", fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::utf16le_with_bom(c.utf8), bom + c.utf16) << c.utf8;
}

TEST(Text, Utf8FromUtf16le) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string utf16, utf8;
  } cases[] = {
      {"", ""},
      {"\xFF\xFE", ""},
      {std::string("A\0\xF1\0\xAC\x20\x3D\xD8\x00\xDE", 10), "A\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE"
                   "a\0",
                   4),
       "a"},
      {std::string("\xFE\xFF", 2), "\xEF\xBF\xBE"},       // only the little-endian mark is a mark
      {std::string("\x3D\xD8x\0", 4), fffd + "x"},        // a high surrogate alone keeps what follows
      {std::string("\x00\xDE\x3D\xD8", 4), fffd + fffd},  // a low one first, then a high one at the end
      {std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), fffd + "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a" + fffd},  // an odd last byte
      {std::string("\0\0", 2), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::utf8_from_utf16le(c.utf16), c.utf8) << c.utf8;
  // Every code point goes there and back.
  for (const char32_t cp : {char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
                            char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string utf8;
    kx::append_utf8(utf8, cp);
    EXPECT_TRUE(kx::is_valid_utf8(utf8)) << static_cast<unsigned long>(cp);
    EXPECT_EQ(kx::utf8_from_utf16le(kx::utf16le_with_bom(utf8)), utf8) << static_cast<unsigned long>(cp);
  }
}

TEST(Text, LinesOfText) {
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},           {"a", {"a"}},
      {"a\n", {"a"}},     {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}}, {"a\r\r\nb\r", {"a\r", "b"}},  // only the CR right before LF (or the end) goes
  };
  for (const auto& c : cases) EXPECT_EQ(kx::lines_of(c.text), c.lines) << c.text;
}

// What a task script's error trap writes, read back: "\\" and "\uXXXX" are
// the only escapes; everything else stays as it came.
TEST(Text, DecodeUEscapes) {
  const std::pair<std::string, std::string> rows[] = {
      {"Excepci\\u00f3n al llamar a", "Excepci\xC3\xB3n al llamar a"},
      {"C:\\\\Temp\\\\x", "C:\\Temp\\x"},
      {"\\\\u00f3", "\\u00f3"},  // an escaped backslash before u is no escape
      {"\\u00F3\\u20ac", "\xC3\xB3\xE2\x82\xAC"},
      {"\\ud83d\\ude00!", "\xF0\x9F\x98\x80!"},            // a surrogate pair
      {"\\ud83d!", "\xEF\xBF\xBD!"},                       // a high surrogate alone
      {"\\ude00", "\xEF\xBF\xBD"},                         // a low surrogate alone
      {"\\u00g1 \\users \\u12", "\\u00g1 \\users \\u12"},  // not four hex digits: kept
      {"a\\", "a\\"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(kavrel::text::decode_u_escapes(in), out) << in;
}
