#include "agent/actions/scan_inventory.hpp"

#include <cstddef>
#include <string>

#include "agent/inventory.hpp"

namespace kavrel::agent {

TaskResult scan_inventory() {
  const nlohmann::ordered_json inventory = cached_extended_inventory(true);
  std::size_t programs = 0;
  if (auto it = inventory.find("installed_software"); it != inventory.end() && it->is_array()) programs = it->size();
  return {0, "Inventory refreshed: " + std::to_string(programs) + " programs", ""};
}

}  // namespace kavrel::agent
