// Facts about the system the program runs on: which system it is, its text
// files' line ending, local time, the host name, the usable processors and
// readable type names.
#pragma once

#include <chrono>
#include <string>
#include <typeinfo>

namespace kavrel::platform {

// True on Windows builds. Code above the platform layer asks this instead of
// testing the compiler, so that fallbacks read as ordinary code.
bool is_windows();

// The line ending of text files the system writes ("\r\n" on Windows).
const char* line_ending();

// Broken-down local time of a wall-clock instant.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time(std::chrono::system_clock::time_point when);

// The computer's host name as the system reports it.
std::string host_name();
// The computer's name as deployment tools name it (%COMPUTERNAME%: the
// NetBIOS name under Windows; the host name up to its first "." elsewhere);
// empty when the system reports none that converts exactly.
std::string computer_name();

// Processors this process may run on (its affinity), at least 1.
unsigned usable_cpu_count();

// This process's id, as the system's process list shows it.
unsigned long current_process_id();

// The readable name of a type (for failure details).
std::string type_name(const std::type_info& type);

}  // namespace kavrel::platform
