// The log's escaping and record format on arbitrary bytes: a record (its
// time, its process id, its level, the text) is one
// line of well-formed UTF-8 whatever the text, with no control character,
// C1 control or Unicode line separator left for a viewer to break a line at,
// and the escaping grows a text by a bounded factor.
#include <cstring>

#include "agent/log.hpp"
#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::agent;

namespace {

// Escaped text holds only printable ASCII and characters that break no line.
bool is_one_line(const std::string& text) {
  if (!text::is_valid_utf8(text)) return false;
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Sequence sequence = text::utf8_sequence_at(text, at);
    const char32_t c = sequence.code_point;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    at += sequence.length;
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS,mmm [PID] " with digits where the letters stand: the
// length of that start, or 0.
std::size_t stamp_length(const std::string& record) {
  static constexpr char shape[] = "0000-00-00 00:00:00,000 [";
  if (record.size() < sizeof shape - 1) return 0;
  for (std::size_t i = 0; i + 1 < sizeof shape; ++i) {
    if (shape[i] == '0' ? (record[i] < '0' || record[i] > '9') : record[i] != shape[i]) return 0;
  }
  std::size_t at = sizeof shape - 1;
  const std::size_t digits_from = at;
  while (at < record.size() && record[at] >= '0' && record[at] <= '9') ++at;
  if (at == digits_from || record.compare(at, 2, "] ") != 0) return 0;
  return at + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::string escaped = escape_log_text(input);
  FUZZ_CHECK(is_one_line(escaped));
  // A byte becomes at most "\xHH"; longer escapes stand for longer sequences.
  FUZZ_CHECK(escaped.size() <= 4 * input.size());
  // Text that needs no escape is kept as it is.
  if (is_one_line(std::string(input))) FUZZ_CHECK(escaped == input);

  const std::string record = format_record("WARNING", std::string(input));
  const std::size_t stamp = stamp_length(record);
  FUZZ_CHECK(stamp > 0);
  FUZZ_CHECK(record.compare(stamp, 8, "WARNING ") == 0);
  FUZZ_CHECK(is_one_line(record));
  return 0;
}
