// The environment that the system gives to new processes: the computer's own
// variables (every process of every account gets them) and the variables of
// the SYSTEM account's profile (only processes of that account get them, such
// as a scheduled task that runs as SYSTEM). Windows keeps both in the
// registry; elsewhere there is no such store and every call fails.
#pragma once

#include <optional>
#include <string>

namespace kavrel::platform {

enum class VariableScope {
  machine,         // the computer's variables, readable by every user
  system_account,  // the SYSTEM account's own variables
};

// Sets `name` to `value` (a plain text value). Writing a SYSTEM-account
// variable also protects the key that holds them, so that only SYSTEM and
// the administrators may read or change them: they may carry secrets.
// Throws Failure(OSError) when the store cannot be written.
void set_system_variable(VariableScope scope, const std::string& name, const std::string& value);

// The stored value, or nothing when the variable is not set.
std::optional<std::string> system_variable(VariableScope scope, const std::string& name);

// Removes the variable; one that is not set is no failure.
void remove_system_variable(VariableScope scope, const std::string& name);

// Tells running programs (Explorer above all) that the stored environment
// changed, waiting a few seconds at most for each of them.
void announce_environment_change();

// The access rules that stand on the SYSTEM account's variables, as SDDL text
// (the set-up keeps the computer's own to put them back when it goes), or
// nothing when the account has no key for its variables.
std::optional<std::string> system_account_variable_rules();

// Puts `sddl` (as system_account_variable_rules gave it) on the key of the
// SYSTEM account's variables, inheriting from the hive above unless the text
// says the rules are protected. Throws Failure(OSError).
void set_system_account_variable_rules(const std::string& sddl);

}  // namespace kavrel::platform
