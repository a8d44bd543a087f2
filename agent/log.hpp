// The agent's log: one rotating UTF-8 text file, "agent.log" in the first
// usable log directory, set up once per process before anything else runs.
// Nothing is ever written to a console; a record that cannot be written is
// dropped, and no failure of the log reaches its caller.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::agent {

inline constexpr std::uint64_t LOG_MAX_BYTES = 2000000;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Candidate log directories for this system, in order. Creates nothing.
std::vector<std::filesystem::path> _log_directories();

// Sets up the process's log (LOGGER) in the first candidate that works, or a
// destination that discards every record. A log that already has a
// destination is left as it is. Returns the file in use (empty: discarding).
std::filesystem::path configure_logging();
// The same over the given candidates, for tests and tools.
std::filesystem::path configure_logging(const std::vector<std::filesystem::path>& candidates,
                                        std::uint64_t max_bytes = LOG_MAX_BYTES);
// Forgets the destination (closes the file) so that a test can set up anew.
void reset_logging_for_tests();

void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
// An ERROR record followed by the details of `failure`: its kind and message.
void log_error_details(const std::string& message, const std::exception& failure);

// The text of one record without its line ending, as written.
std::string format_record(const char* level, const std::string& message);
// Kind and description of a failure, as the details lines name it.
std::string failure_kind(const std::exception& failure);

}  // namespace kavrel::agent
