#include "platform/failure.hpp"
#include "platform/installer_session.hpp"

namespace kavrel::platform {
namespace {
Failure no_sessions() { return Failure(FailureKind::OSError, "Windows Installer sessions exist only on Windows"); }
}  // namespace

std::string installer_property(InstallerSession, const std::string&, std::size_t) { throw no_sessions(); }
void set_installer_property(InstallerSession, const std::string&, const std::string&) { throw no_sessions(); }
void installer_log(InstallerSession, const std::string&) {}
void installer_error(InstallerSession, const std::string&) {}

SetupLock::SetupLock(const std::filesystem::path&, std::chrono::milliseconds) { throw no_sessions(); }
SetupLock::~SetupLock() = default;

}  // namespace kavrel::platform
