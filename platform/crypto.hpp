// Cryptographic helpers: SHA-256 (streaming), bytes from the system's secure
// random source, Base64, hexadecimal text and a comparison whose time does
// not depend on where two texts differ. SHA-256 and the random source come
// from the system (OpenSSL's libcrypto on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything given so far; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one text, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// `count` bytes from the system's cryptographically secure source. Throws
// Failure(FailureKind::OSError) when the source cannot be read.
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);

// Lower-case hexadecimal digits of the bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(bytes.data(), N);
}
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Standard Base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);
// Throws Failure(FailureKind::ValueError) on a character outside the alphabet, bad
// padding or a length that is not a multiple of 4.
std::string base64_decode(std::string_view text);

// True when both texts are equal; the time taken depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kavrel::platform
