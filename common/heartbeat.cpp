#include "common/heartbeat.hpp"

#include <algorithm>

#include "common/enrolment_variables.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::common {

long long configured_heartbeat_seconds(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_HEARTBEAT_SECONDS;
  const std::string not_whole = std::string(variable_of("HEARTBEAT_INTERVAL")) + " is not a whole number: " + *value;
  const std::string text = text::trim(*value);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) throw Failure(FailureKind::ValueError, not_whole);
  long long n = 0;
  // Digits beyond what fits simply mean "very long".
  constexpr long long cap = 100LL * 365 * 24 * 3600;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw Failure(FailureKind::ValueError, not_whole);
    if (n < cap) n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : std::min(n, cap);
}

long long heartbeat_seconds(const std::optional<std::string>& value) {
  return std::max<long long>(configured_heartbeat_seconds(value), MIN_HEARTBEAT_SECONDS);
}

}  // namespace kavrel::common
