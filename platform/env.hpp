// The process's environment and the folders it knows: variables, the
// executable's own path, the temporary and home folders, and paths from and
// to UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::platform {

// The value of an environment variable, or nothing when it is unset. A
// variable set to the empty text is set. Names match as the system matches
// them (without regard to case on Windows). A Windows value that is not
// valid UTF-16 throws Failure(ValueError): it has no exact UTF-8 form.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The running executable's own path (empty when it cannot be found), the
// system temporary folder, and the user's home folder (empty when it cannot
// be found).
std::filesystem::path executable_path();
std::filesystem::path temp_directory();
std::filesystem::path home_directory();

// The system's own folder for program data, whatever PROGRAMDATA says: the
// known folder on Windows, the temporary folder elsewhere.
std::filesystem::path known_program_data_directory();

// A path from UTF-8 text, and back; never goes through the ANSI code page.
std::filesystem::path to_path(const std::string& utf8);
std::string from_path(const std::filesystem::path& path);

}  // namespace kavrel::platform
