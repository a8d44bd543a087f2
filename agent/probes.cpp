#include "agent/probes.hpp"

#include "platform/env.hpp"

namespace kavrel::agent {

nlohmann::ordered_json windows_identity() {
  return {{"serial_number", "UNKNOWN"}, {"brand", "UNKNOWN"}, {"model", "UNKNOWN"}};
}

std::optional<std::string> rustdesk_id() { return std::nullopt; }

}  // namespace kavrel::agent
