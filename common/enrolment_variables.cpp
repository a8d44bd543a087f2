#include "common/enrolment_variables.hpp"

#include <algorithm>

#include "common/heartbeat.hpp"
#include "common/portal_url.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::common {

std::string exe_display_name(const EnrolmentVariable& row) { return "/" + std::string(row.name) + "="; }

std::string package_display_name(const EnrolmentVariable& row) { return std::string(row.name); }

std::string normalised(const EnrolmentVariable& row, std::string_view value) {
  std::string text = text::trim(value);
  return row.normalise == Normalise::trim_upper ? text::ascii_upper(text) : text;
}

std::optional<std::string> value_fault(const EnrolmentVariable& row, const std::string& value) {
  switch (row.check) {
    case ValueCheck::portal_url:
      try {
        api_base_of(value);
      } catch (const Failure& f) {
        return std::string(f.what());
      }
      break;
    case ValueCheck::token:
      if (value.empty()) return "the device token is empty";
      break;
    case ValueCheck::file:
      if (value.empty()) return "no file is named";
      break;
    case ValueCheck::seconds:
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "it must be a whole number of seconds (the agent raises values below " +
               std::to_string(MIN_HEARTBEAT_SECONDS) + " to " + std::to_string(MIN_HEARTBEAT_SECONDS) + ")";
      break;
    case ValueCheck::code:
      // A required code has no stand-in (the computer's name stands only
      // for the device number).
      if (row.required && value.empty()) return "it is empty";
      break;
    case ValueCheck::label:
      break;
  }
  if (text::has_ascii_control(value)) return "it holds control characters";
  return std::nullopt;
}

}  // namespace kavrel::common
