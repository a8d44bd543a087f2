// The process's own command line and standard streams. Everything is UTF-8.
#pragma once

#include <string>
#include <vector>

namespace kavrel::platform {

// The process's own arguments as UTF-8 (argv[0] first), and the command line
// exactly as the process received it (joined by spaces where the system keeps
// only a list). On Windows an argument that is not valid UTF-16 has no such
// form and is never stood in for: Failure(ValueError) is thrown.
std::vector<std::string> process_arguments();
std::string raw_command_line();

// Standard output and error carry bytes unchanged (no CR LF translation).
void set_binary_stdio();

}  // namespace kavrel::platform
