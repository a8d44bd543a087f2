// The enrolment's identity as people read it: the lines of "identity.txt"
// that the set-up writes and of the tray's identity window, in the tray's
// language.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::common {

// "Organización: <organization>", "Dispositivo: <device>", "Nombre:
// <label>", joined by `line_end` (no line end after the last).
std::string identity_lines(std::string_view organization, std::string_view device, std::string_view label,
                           std::string_view line_end);

}  // namespace kavrel::common
