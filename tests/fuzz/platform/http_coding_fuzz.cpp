// The Accept-Encoding reader on arbitrary header values, and the gzip
// packing on arbitrary bodies: the reader says yes only to a value that
// names gzip, never fails, and gives the same answer for the value with
// blanks around each list element; what is packed reads back, with zlib's
// own reader, as the same bytes.
#include <string>

#include "platform/http.hpp"
#include "platform/text.hpp"
#include "support/fuzz_check.hpp"
#include "support/gunzip.hpp"

using namespace kavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::as_text(data, size);
  const bool accepted = platform::http::accepts_gzip(value);
  if (accepted) FUZZ_CHECK(text::ascii_lower(value).find("gzip") != std::string::npos);
  // Blanks around the elements of the list change nothing.
  std::string spaced;
  for (const char c : value) spaced += c == ',' ? std::string(" \t,\t ") : std::string(1, c);
  FUZZ_CHECK(platform::http::accepts_gzip(" " + spaced + "\t") == accepted);

  const std::string packed = platform::http::gzip_compress(value);
  FUZZ_CHECK(test::gunzip(packed) == value);
  return 0;
}
