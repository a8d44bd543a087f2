#include "agent/inventory.hpp"

namespace kavrel::agent {

nlohmann::ordered_json cached_extended_inventory(bool /*force*/) {
  return {{"windows_info", nlohmann::ordered_json::object()},
          {"installed_software", nlohmann::ordered_json::array()},
          {"local_users", nlohmann::ordered_json::array()},
          {"licenses", nlohmann::ordered_json::array()}};
}

}  // namespace kavrel::agent
