// Which Accept-Encoding values let a request body go gzip, and the gzip
// packing itself (read back with zlib's own reader).
#include <gtest/gtest.h>

#include <string>

#include "platform/http.hpp"
#include "support/gunzip.hpp"

namespace http = kavrel::platform::http;
using kavrel::test::gunzip;

namespace {

struct AcceptCase {
  const char* value;
  bool gzip;
};

}  // namespace

TEST(HttpCoding, AcceptEncodingValues) {
  const AcceptCase cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {" deflate , gzip ", true},
      {"br;q=1, gzip;q=0.001", true},
      {"gzip;q=1", true},
      {"gzip;q=1.000", true},
      {"gzip ; Q=0.5", true},
      {",,gzip,", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"*", false},
      {"gzipx", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0, deflate", false},
      // A gzip entry that refuses it outweighs one that takes it.
      {"gzip, gzip;q=0", false},
      // Malformed weights refuse rather than guess.
      {"gzip;q=", false},
      {"gzip;q", false},
      {"gzip;q=1.5", false},
      {"gzip;q=2", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=-1", false},
      {"gzip;q=abc", false},
      {"gzip;level=9", false},
      {"gzip;", false},
      {"gzip;q=1;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::accepts_gzip(c.value), c.gzip) << "'" << c.value << "'";
}

TEST(HttpCoding, GzipReadsBackAsTheSameBytes) {
  std::string mixed;
  for (int i = 0; i < 200000; ++i) mixed += static_cast<char>((i * 7919) % 251);
  const std::string texts[] = {"", "x", std::string(1 << 20, 'a'), mixed,
                               std::string("{\"k\":\"\0\xff\",\"v\":1}", 16)};
  for (const auto& text : texts) {
    const std::string packed = http::gzip_compress(text);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_EQ(gunzip(packed), text) << text.size() << " bytes";
  }
  // A repetitive inventory shrinks several times over.
  std::string inventory = "[";
  for (int i = 0; i < 200; ++i)
    inventory += R"({"name":"Program )" + std::to_string(i) + R"(","version":"10.2.)" + std::to_string(i % 17) +
                 R"(.0","publisher":"Some Software Corporation","install_date":"20240)" + std::to_string(1 + i % 9) +
                 R"(15"},)";
  inventory += "{}]";
  EXPECT_LT(http::gzip_compress(inventory).size() * 4, inventory.size());
}
