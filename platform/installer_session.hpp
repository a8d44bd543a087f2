// A Windows Installer session, as the package's custom actions see it: its
// properties and its log. Elsewhere there are no such sessions and every
// call fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace kavrel::platform {

// The session handle that Windows Installer passes to a custom action.
using InstallerSession = unsigned long;

// The value of a property (empty when it is not set). In a deferred action
// only "CustomActionData", "ProductCode" and "UserSID" are readable.
// Throws Failure(OSError), or Failure(ValueError) for a value that is not
// valid UTF-16 (it has no exact UTF-8 form) or longer than `max_chars`
// UTF-16 units.
std::string installer_property(InstallerSession session, const std::string& name,
                               std::size_t max_chars = std::size_t{1} << 20);
// Sets a property of the session (immediate actions only). Throws Failure(OSError).
void set_installer_property(InstallerSession session, const std::string& name, const std::string& value);
// Writes one line to the session's log (an informational message).
void installer_log(InstallerSession session, const std::string& line);
// Reports an error message for people: logged, and in the system's event
// log on Windows; shown only when the session has a user interface.
void installer_error(InstallerSession session, const std::string& message);

// The set-up's lock, held while the object lives: the file `path` (in the
// program files folder, where only administrators create files), opened
// without sharing and deleted when its handle closes, also when the process
// dies. The exe installer takes the same file. Waits up to `patience` while
// another set-up holds it. Throws Failure(OSError) when it cannot be taken.
class SetupLock {
 public:
  SetupLock(const std::filesystem::path& path, std::chrono::milliseconds patience);
  ~SetupLock();
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  // Whether another set-up held it first.
  bool waited() const { return waited_; }

 private:
  // The lock file's handle; never set off Windows, where no lock is taken.
  [[maybe_unused]] void* handle_ = nullptr;
  bool waited_ = false;
};

}  // namespace kavrel::platform
