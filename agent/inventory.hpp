// The extended inventory (Windows details, installed software, local users,
// licensing) and the cache that refreshes it once a day.
#pragma once

#include <nlohmann/json.hpp>

namespace kavrel::agent {

// {"windows_info": {}, "installed_software": [], "local_users": [],
// "licenses": []}: a copy of the cached record, refreshed first when it is
// missing, a day old, or `force` is set. Never fails.
nlohmann::ordered_json cached_extended_inventory(bool force = false);

// The four sections, each collected on its own (its empty value and one
// warning when its query fails). Off Windows the four empty values, at once.
nlohmann::ordered_json windows_extended_inventory();

}  // namespace kavrel::agent
