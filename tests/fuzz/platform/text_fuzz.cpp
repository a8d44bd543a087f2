// The UTF-16 reader and the line splitter on arbitrary bytes (the helper's
// answer, the installer's log and a package's texts arrive this way): the
// text read is always valid UTF-8, written out as UTF-16 again it reads back
// the same, its lines hold no line feed and no more text than it had, and
// the control-character test says what a scan of the bytes says.
#include <string>

#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string read = text::utf8_from_utf16le(bytes);
  FUZZ_CHECK(text::is_valid_utf8(read));
  FUZZ_CHECK(text::utf8_from_utf16le(text::utf16le_with_bom(read)) == read);

  std::size_t kept = 0;
  for (const std::string& line : text::lines_of(read)) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    kept += line.size();
  }
  FUZZ_CHECK(kept <= read.size());

  bool control = false;
  for (const char c : bytes) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  FUZZ_CHECK(text::has_ascii_control(bytes) == control);
  return 0;
}
