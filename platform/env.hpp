// The process's environment and the system facts that come with it: variables,
// well-known folders, the executable's own folder, local time, thread names and
// the process's own command line. Everything is UTF-8 text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace kavrel::platform {

// True on Windows builds. Code above the platform layer asks this instead of
// testing the compiler, so that fallbacks read as ordinary code.
bool is_windows();

// The value of an environment variable, or nothing when it is unset. A
// variable set to the empty text is set. Names match as the system matches
// them (without regard to case on Windows).
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The line ending of text files the system writes ("\r\n" on Windows).
const char* line_ending();

// Folder of the running executable, the system temporary folder, and the
// user's home folder (empty when it cannot be found).
std::filesystem::path executable_path();
std::filesystem::path temp_directory();
std::filesystem::path home_directory();

// A path from UTF-8 text, and back; never goes through the ANSI code page.
std::filesystem::path to_path(const std::string& utf8);
std::string from_path(const std::filesystem::path& path);

// Broken-down local time of a wall-clock instant.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time(std::chrono::system_clock::time_point when);

// Names the calling thread, for debuggers and process viewers.
void set_current_thread_name(const std::string& name);

// The process's own arguments as UTF-8 (argv[0] first), and the command line
// exactly as the process received it (joined by spaces where the system keeps
// only a list).
std::vector<std::string> process_arguments();
std::string raw_command_line();

// The computer's host name as the system reports it.
std::string host_name();

// The readable name of a type (for failure details).
std::string type_name(const std::type_info& type);

// Processors this process may run on (its affinity), at least 1.
unsigned usable_cpu_count();

// Standard output and error carry bytes unchanged (no CR LF translation).
void set_binary_stdio();

}  // namespace kavrel::platform
