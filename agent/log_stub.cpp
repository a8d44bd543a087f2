// STUB, to be replaced by the real rotating log when merging: the probes
// only need these three functions to exist.
#include "agent/log.hpp"

namespace kavrel::agent {

void log_info(const std::string&) {}
void log_warning(const std::string&) {}
void log_error(const std::string&) {}

}  // namespace kavrel::agent
