// The extended inventory (Windows details, installed software, local users,
// licensing) and the cache that refreshes it once a day.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

#include "agent/config.hpp"  // INVENTORY_REFRESH_SECONDS
#include "agent/powershell.hpp"
#include "agent/probes.hpp"

namespace kavrel::agent {

// {"windows_info": {}, "installed_software": [], "local_users": [],
// "licenses": []}: a copy of the cached record, refreshed first when it is
// missing, a day old, or `force` is set. Never fails.
nlohmann::ordered_json cached_extended_inventory(bool force = false);

// The four sections, each collected on its own (its empty value and one
// warning when its query fails). Off Windows the four empty values, at once.
nlohmann::ordered_json windows_extended_inventory();

// The pieces behind the two, for tests.
//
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

}  // namespace kavrel::agent
