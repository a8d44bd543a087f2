#include "platform/machine_registry.hpp"

namespace kavrel::platform {

std::optional<RegistryText> machine_registry_text(const std::string&, const std::string&, std::size_t) {
  return std::nullopt;
}

}  // namespace kavrel::platform
