// The names on the computer that the agent, the set-up, the package and the
// tray must each use alike: the scheduled tasks, the set-up's lock, the CA
// bundles in the program folder and the identity files.
#pragma once

#include "shared_values.h"

namespace kavrel::common {

inline constexpr const char* AGENT_TASK_NAME = KAVREL_AGENT_TASK_NAME;
inline constexpr const char* UPDATE_TASK_NAME = KAVREL_UPDATE_TASK_NAME;
inline constexpr const char* RESTART_TASK_NAME = KAVREL_RESTART_TASK_NAME;
inline constexpr const char* UNINSTALL_TASK_NAME = KAVREL_UNINSTALL_TASK_NAME;
// In the 64-bit program files folder: held by every set-up for its whole run.
inline constexpr const char* SETUP_LOCK_NAME = KAVREL_SETUP_LOCK_NAME;
// In the program folder: the CA set shipped beside the agent, and the copy
// of a CA bundle given to the set-up (the agent must not trust a file that
// ordinary users could replace).
inline constexpr const char* SHIPPED_CA_BUNDLE = KAVREL_SHIPPED_CA_BUNDLE;
inline constexpr const char* INSTALLED_CA_BUNDLE = KAVREL_INSTALLED_CA_BUNDLE;
// In the agent's public folder.
inline constexpr const char* IDENTITY_JSON = KAVREL_IDENTITY_JSON;
inline constexpr const char* IDENTITY_TEXT = KAVREL_IDENTITY_TEXT;

}  // namespace kavrel::common
