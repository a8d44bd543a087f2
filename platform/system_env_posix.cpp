/*
 * Stands in where the system keeps no stored environment: reading, writing and removing all throw
 * the one failure that no_store builds.
 */
#include "platform/failure.hpp"
#include "platform/system_env.hpp"

namespace kavrel::platform {
namespace {

Failure no_store() { return Failure(FailureKind::OSError, "The system's stored environment exists only on Windows"); }

}  // namespace

void set_system_variable(VariableScope, const std::string&, const std::string&) { throw no_store(); }
std::optional<std::string> system_variable(VariableScope, const std::string&) { throw no_store(); }
void remove_system_variable(VariableScope, const std::string&) { throw no_store(); }
// Does not throw, unlike the others: nothing stored can have changed, so there is nobody to tell.
void announce_environment_change() {}
std::optional<std::string> system_account_variable_rules() { throw no_store(); }
void set_system_account_variable_rules(const std::string&) { throw no_store(); }

}  // namespace kavrel::platform
