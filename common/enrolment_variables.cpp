#include "common/enrolment_variables.hpp"

#include <algorithm>

#include "common/portal_url.hpp"
#include "platform/failure.hpp"
#include "platform/path_join.hpp"
#include "platform/text.hpp"

namespace kavrel::common {

std::string exe_display_name(const EnrolmentVariable& row) { return "/" + std::string(row.name) + "="; }

std::string package_display_name(const EnrolmentVariable& row) { return std::string(row.name); }

std::string normalised(const EnrolmentVariable& row, std::string_view value) {
  return row.normalise == Normalise::trim_upper ? text::trimmed_upper(value) : text::trim(value);
}

namespace {

// Why a value that holds a hidden character is refused; never the value
// itself.
constexpr const char* HIDDEN_CHARACTERS =
    "it holds control characters, or characters that show nothing or change the direction of the text";

}  // namespace

bool is_drive_relative(const std::string& path) {
  const std::string root = platform::windows_path_root(path);
  return root.size() == 2 && root[1] == ':';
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
      if (!text::is_plain_visible_text(value)) return HIDDEN_CHARACTERS;
      break;
    case ValueCheck::file:
      if (value.empty()) return "no file is named";
      if (text::has_ascii_control(value)) return "it holds control characters";
      if (is_drive_relative(value)) return DRIVE_RELATIVE;
      break;
    case ValueCheck::seconds:
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "it must be a whole number of seconds (the agent raises values below " +
               std::to_string(KAVREL_MIN_HEARTBEAT_SECONDS) + " to " + std::to_string(KAVREL_MIN_HEARTBEAT_SECONDS) +
               ")";
      break;
    case ValueCheck::code:
    case ValueCheck::label:
      // A required code has no stand-in (the computer's name stands only
      // for the device number).
      if (row.required && value.empty()) return "it is empty";
      // The codes and the label show in the portal, the tray's dialog and
      // the logs: none holds a character that shows nothing or turns the
      // text around it (a label that reads as another computer's).
      if (!text::is_plain_visible_text(value)) return HIDDEN_CHARACTERS;
      break;
  }
  if (text::has_ascii_control(value)) return "it holds control characters";
  return std::nullopt;
}

}  // namespace kavrel::common
