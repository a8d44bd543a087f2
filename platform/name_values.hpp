// Name-value pairs in the order they were given or sent: HTTP headers, the
// parameters of a query or a form, the agent's identity parameters.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavrel {

using NameValues = std::vector<std::pair<std::string, std::string>>;

}  // namespace kavrel
