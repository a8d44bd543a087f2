// The agent's log: one rotating UTF-8 text file, "agent.log" in the first
// usable log directory, set up once per process before anything else runs.
// Nothing is ever written to a console, and no failure of the log reaches
// its caller. A log file removed, renamed or replaced (a folder, a FIFO) is
// noticed at the next record: a new agent.log is opened at its name, or else
// at the next place of the list; with no place that works the places are
// tried again every few seconds. A record that cannot be written whole is
// cut back, and the first record written after a loss is preceded by one
// that says how many were not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_file.hpp"

namespace kavrel::agent {

inline constexpr std::uint64_t LOG_MAX_BYTES = 2000000;
inline constexpr int LOG_BACKUP_COUNT = 3;
// Text from outside that a record carries (a status, a task id, a failure
// text) is cut to this many characters before it is escaped.
inline constexpr std::size_t LOG_MAX_OUTSIDE_CHARS = 1000;
// The message of a record, and its failure details, are cut to this many
// characters before they are escaped, whatever they hold.
inline constexpr std::size_t LOG_MAX_MESSAGE_CHARS = 4000;
// Escaping makes at most six bytes of one character (\u2028), so a record
// stays far below the size at which the file is rotated.
static_assert(2 * 6 * LOG_MAX_MESSAGE_CHARS + 200 < LOG_MAX_BYTES / 10);

// Candidate log directories for this system, in order. Creates nothing.
std::vector<std::filesystem::path> _log_directories();

// Sets up the process's log (LOGGER) in the first candidate that works, or a
// destination that discards every record. A log that already has a
// destination is left as it is. Returns the file in use (empty: discarding).
// A candidate folder and its parent (KavrelAgent) are the agent's own: they
// are made so (platform/protected_folder.hpp), and a candidate whose folders
// cannot be, or whose agent.log is not a plain file of the agent's, is
// passed over.
std::filesystem::path configure_logging();
// The same over the given candidates, for tests and tools; `write_limit`
// cuts the log's writes short as a full disk would.
std::filesystem::path configure_logging(const std::vector<std::filesystem::path>& candidates,
                                        std::uint64_t max_bytes = LOG_MAX_BYTES,
                                        platform::LogWriteLimit write_limit = {});
// Forgets the destination (closes the file) so that a test can set up anew.
void reset_logging_for_tests();

void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
// An ERROR record followed by the details of `failure` on the next lines:
// "Failure details:", then its kind and (escaped) message.
void log_error_details(const std::string& message, const std::exception& failure);

// The records about the tasks of one poll: the first
// LOG_MAX_TASK_RECORDS_PER_POLL are written as they come, the rest only
// counted, and when the poll ends (the object goes) one WARNING record says
// how many were left out. A portal that hands out thousands of tasks at
// once, each with a long id, so writes no more than a few hundred KB per
// poll.
inline constexpr std::size_t LOG_MAX_TASK_RECORDS_PER_POLL = 20;
class PollRecords {
 public:
  PollRecords() = default;
  PollRecords(const PollRecords&) = delete;
  PollRecords& operator=(const PollRecords&) = delete;
  ~PollRecords();
  void info(const std::string& message);
  void error_details(const std::string& message, const std::exception& failure);

 private:
  bool take();
  std::size_t written_ = 0;
  std::size_t left_out_ = 0;
};

// Text from outside (portal answers, task ids, process output, failure
// texts) as the log shows it: control characters as \n, \r, \t or \xHH, C1
// controls and the Unicode line separators as \uHHHH, and each byte that is
// not part of well-formed UTF-8 as \xHH, so that no text can break a line or
// forge one. Backslashes are kept as they are, so paths stay readable.
std::string escape_log_text(std::string_view text);

// `text` cut to its first `max_chars` characters (a byte that is not part of
// well-formed UTF-8 counts as one), followed by a marker that says how much
// was cut: "... [N more characters cut]". Shorter text is returned as it is.
std::string cut_text(std::string_view text, std::size_t max_chars = LOG_MAX_OUTSIDE_CHARS);

// The text of one record without its line ending, as written: the time
// stamp, the process id in brackets, the level and the message, which is
// cut to LOG_MAX_MESSAGE_CHARS and goes through escape_log_text.
std::string format_record(const char* level, const std::string& message);
// Kind and description of a failure, as the details lines name it.
std::string failure_kind(const std::exception& failure);

}  // namespace kavrel::agent
