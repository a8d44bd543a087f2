/*
 * Bytes are turned into hexadecimal or Base64 text and back from Base64, and two texts are
 * compared without an early exit. The hashing shortcut runs a Sha256 object through one update and
 * one finish, then formats the digest with to_hex. Both Base64 directions work on groups of three
 * bytes and four digits held in one 24-bit value. Decoding is strict, so each byte sequence has
 * exactly one accepted text.
 */
#include "platform/crypto.hpp"

#include "platform/failure.hpp"

namespace kavrel::platform {

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return to_hex(hash.finish());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xAF gives 10 and 15, so "af".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of ALPHABET: the digit's index there, or -1 for any other character, '=' included.
int decode_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 digits.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into their neighbours. "Man" is
    // 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits stay zero, as base64_decode demands: "M" gives 19 and 16, so "TQ==".
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Failure(FailureKind::ValueError, "Invalid Base64 text length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' reaches
      // decode_digit and is refused as a character.
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++padding;
        continue;
      }
      // A digit after padding, as in "TQ=A".
      if (padding > 0) throw Failure(FailureKind::ValueError, "Invalid Base64 padding");
      d[k] = decode_digit(c);
      if (d[k] < 0) throw Failure(FailureKind::ValueError, "Invalid Base64 character");
    }
    const std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    // "TQ==" yields only 0x4D. "TR==" would yield the same byte, but its second digit is 17 and 17
    // & 15 is 1, so the check below throws.
    out += static_cast<char>((v >> 16) & 255);
    if (padding < 2) out += static_cast<char>((v >> 8) & 255);
    if (padding < 1) out += static_cast<char>(v & 255);
    // Bits below the last digit that carry data must be zero.
    if ((padding == 1 && (d[2] & 3)) || (padding == 2 && (d[1] & 15)))
      throw Failure(FailureKind::ValueError, "Invalid Base64 padding");
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Starting from the size difference keeps "a" and "a\0" unequal, since the shorter text is read
  // as if filled with zeros. `volatile` makes every update of the result a real memory access.
  volatile unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace kavrel::platform
