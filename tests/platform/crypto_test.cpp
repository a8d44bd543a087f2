/*
 * Checks the digest, random byte, hex, base64 and comparison helpers, mostly against fixed
 * expected values. Hashing is tried both in one call and through repeated updates closed by
 * finish. Inputs that hold a zero byte are built with an explicit length, since a plain literal
 * would end at that byte.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"

namespace kp = kavrel::platform;

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(kp::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kp::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in one 64-byte block for the padding bit and the 8-byte length,
  // so padding needs a second block.
  EXPECT_EQ(kp::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, Sha256StreamsInUnevenPieces) {
  // One million 'a', fed in pieces that straddle the 64-byte block size.
  const std::string chunk(997, 'a');
  kp::Sha256 hash;
  std::size_t left = 1000000;
  while (left > 0) {
    // 997 is 37 more than a multiple of 64, so the fill of the last block shifts with each piece:
    // 1003 full pieces, then 9 bytes.
    const std::size_t n = left < chunk.size() ? left : chunk.size();
    hash.update(chunk.data(), n);
    left -= n;
  }
  EXPECT_EQ(kp::to_hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, SecureRandomBytes) {
  const auto a = kp::secure_random_bytes(8);
  const auto b = kp::secure_random_bytes(8);
  ASSERT_EQ(a.size(), 8u);
  EXPECT_NE(a, b);  // 2^-64 chance of a false alarm
  EXPECT_EQ(kp::to_hex(a).size(), 16u);
  EXPECT_TRUE(kp::secure_random_bytes(0).empty());
}

TEST(Crypto, HexAndBase64) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(kp::to_hex(bytes, 4), "000fa5ff");
  const struct {
    std::string plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(kp::base64_encode(c.plain), c.encoded) << c.encoded;
    EXPECT_EQ(kp::base64_decode(c.encoded), c.plain) << c.encoded;
  }
  // In order: length not a multiple of four, a foreign character, a single symbol holding only 6
  // bits, nonzero unused bits ("Zg==" is the valid form), and padding in the middle or in front.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z===", "Zh==", "Zm=v", "=Zm9"}) {
    EXPECT_THROW(kp::base64_decode(bad), kavrel::Failure) << bad;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(kp::constant_time_equal("", ""));
  EXPECT_TRUE(kp::constant_time_equal("secret", "secret"));
  EXPECT_FALSE(kp::constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(kp::constant_time_equal("secret", "secret1"));
  EXPECT_FALSE(kp::constant_time_equal("", "x"));
  EXPECT_FALSE(kp::constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}
