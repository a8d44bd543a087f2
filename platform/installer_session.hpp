// A Windows Installer session, as the package's custom actions see it: its
// properties and its log. Elsewhere there are no such sessions and every
// call fails.
#pragma once

#include <string>

namespace kavrel::platform {

// The session handle that Windows Installer passes to a custom action.
using InstallerSession = unsigned long;

// The value of a property (empty when it is not set). In a deferred action
// only "CustomActionData", "ProductCode" and "UserSID" are readable.
// Throws Failure(OSError).
std::string installer_property(InstallerSession session, const std::string& name);
// Sets a property of the session (immediate actions only). Throws Failure(OSError).
void set_installer_property(InstallerSession session, const std::string& name, const std::string& value);
// Writes one line to the session's log (an informational message).
void installer_log(InstallerSession session, const std::string& line);
// Reports an error message for people: logged, and in the system's event
// log on Windows; shown only when the session has a user interface.
void installer_error(InstallerSession session, const std::string& message);

}  // namespace kavrel::platform
