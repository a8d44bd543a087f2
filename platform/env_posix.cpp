#include "platform/env.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <system_error>

namespace kavrel::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer.
  return std::string(value);
}

// The 1 replaces an existing value.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : path;
}

std::filesystem::path known_program_data_directory() { return temp_directory(); }

std::filesystem::path home_directory() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A user without an entry gives 0 with `found` null, so both are tested. The strings of the
  // entry lie in `buffer`; the returned path copies them.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir)
    return found->pw_dir;
  return {};
}

}  // namespace kavrel::platform
