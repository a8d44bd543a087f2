// The pieces behind the extended inventory, for tests: the section queries,
// the shape rules, the collection without the Windows test and the cache with
// its state, clock and refresh as parameters.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

#include "agent/powershell.hpp"
#include "agent/probes_detail.hpp"

namespace kavrel::agent::detail {

// One section query: its key, PowerShell text, limit and warning prefix.
struct InventorySection {
  const char* key;
  const char* query;
  double timeout_seconds;
  const char* warning;  // followed by the failure's text
};
extern const InventorySection INVENTORY_SECTIONS[4];

// The record of four empty values.
nlohmann::ordered_json empty_extended_inventory();
// Shape rules: windows_info only ever an object; the list sections lists of
// objects (a single value wrapped into a list, non-objects dropped).
nlohmann::ordered_json inventory_object_section(const nlohmann::ordered_json& value);
nlohmann::ordered_json inventory_list_section(const nlohmann::ordered_json& value);
// Runs the four queries, without the Windows test.
nlohmann::ordered_json collect_extended_inventory(const WarningSink& warn,
                                                  const std::string& program = POWERSHELL_PROGRAM);

// The cache's state and the clock and refresh it uses, so that tests can
// give their own; the process-wide cache is one such state.
struct InventoryCache {
  std::mutex& lock;
  nlohmann::ordered_json& record;
  double& refreshed_at;  // monotonic seconds when the last refresh ended
};
nlohmann::ordered_json cached_extended_inventory(const InventoryCache& cache, bool force,
                                                 const std::function<double()>& monotonic_seconds,
                                                 const std::function<nlohmann::ordered_json()>& refresh);
// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace kavrel::agent::detail
