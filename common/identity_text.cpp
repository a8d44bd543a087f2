#include "common/identity_text.hpp"

namespace kavrel::common {

std::string identity_lines(std::string_view organization, std::string_view device, std::string_view label,
                           std::string_view line_end) {
  std::string text = "Organizaci\xC3\xB3n: ";
  text.append(organization).append(line_end).append("Dispositivo: ").append(device).append(line_end);
  text.append("Nombre: ").append(label);
  return text;
}

}  // namespace kavrel::common
