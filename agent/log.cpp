#include "agent/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>

#include "agent/config.hpp"
#include "common/agent_folders.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/log_file.hpp"
#include "platform/protected_folder.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

namespace fs = std::filesystem;

namespace {

struct LogState {
  std::mutex lock;
  bool configured = false;
  fs::path file;  // empty: records are discarded
  std::uint64_t max_bytes = LOG_MAX_BYTES;
  platform::File handle;
  std::vector<fs::path> places;  // the candidate folders, in order
  std::size_t place = 0;         // the one in use
  platform::LogWriteLimit write_limit;
  std::uint64_t not_written = 0;  // records lost since the last one written
  bool torn = false;              // a record went down in part and stayed
  std::chrono::steady_clock::time_point next_search{};
};

// How long the log waits, with no place that works, before it tries the
// places again.
constexpr std::chrono::seconds LOG_SEARCH_PAUSE{5};

// Lives for the whole process and is never destroyed, so that a background
// thread may still log while the process ends.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

bool open_log(LogState& s) {
  s.handle = platform::File();
  try {
    s.handle = platform::open_log_file(s.file);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The first place from `from` on where the folders can be made the
// agent's and agent.log opened; false (discarding) when none.
bool open_place(LogState& s, std::size_t from) {
  s.handle = platform::File();
  for (std::size_t i = from; i < s.places.size(); ++i) {
    try {
      // The places above are shared with other users; the agent's folder
      // and its log folder are made the agent's alone before anything is
      // opened in them. The agent's folder stays readable for users, who
      // reach the computer's public identity files through it.
      protect_agent_subfolder(s.places[i]);
    } catch (const std::exception&) {
      continue;
    }
    s.file = s.places[i] / "agent.log";
    s.place = i;
    if (open_log(s)) return true;
  }
  s.file.clear();
  return false;
}

fs::path numbered(const fs::path& file, int n) {
  fs::path p = file;
  p += "." + std::to_string(n);
  return p;
}

bool exists_as_anything(const fs::path& path) {
  try {
    platform::link_status(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// False when "agent.log" is no longer the file that this process holds: the
// other process of ours (the agent or its backup child) rotated it meanwhile.
bool still_current(const LogState& s) {
  try {
    if (platform::log_file_deleted(s.handle)) return false;
    const platform::LinkStatus held = platform::file_status(s.handle);
    const platform::LinkStatus named = platform::link_status(s.file);
    return platform::same_file(held, named);
  } catch (const std::exception&) {
    return false;
  }
}

// agent.log.3 is dropped, .2 -> .3, .1 -> .2, agent.log -> .1, and a new
// empty agent.log is opened. agent.log is moved out of the way first, so a
// rotation that the file system refuses (Windows, while a process that is
// not ours holds the file without delete sharing) leaves every file as it
// was. Returns false when the rotation did not happen.
bool rotate(LogState& s) {
  fs::path moving = s.file;
  moving += ".rotating";
  try {
    platform::move_log_file(s.file, moving);
  } catch (const std::exception&) {
    return false;
  }
  s.handle = platform::File();
  std::error_code ec;
  fs::remove(numbered(s.file, LOG_BACKUP_COUNT), ec);
  for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
    if (!exists_as_anything(numbered(s.file, n))) continue;
    try {
      platform::move_log_file(numbered(s.file, n), numbered(s.file, n + 1));
    } catch (const std::exception&) {
    }
  }
  bool rotated = false;
  if (!exists_as_anything(numbered(s.file, 1))) {
    try {
      platform::move_log_file(moving, numbered(s.file, 1));
      rotated = true;
    } catch (const std::exception&) {
    }
  }
  if (!rotated) {
    // An older file could not make room: the current one goes back, unless
    // a new agent.log stands there already.
    try {
      platform::rename_no_replace(moving, s.file);
    } catch (const std::exception&) {
    }
  }
  return open_log(s) && rotated;
}

std::uint64_t held_size(const LogState& s) {
  try {
    return platform::file_status(s.handle).size;
  } catch (const std::exception&) {
    return 0;
  }
}

// A record cut to less than `max_bytes` with its line ending, at the start
// of a UTF-8 sequence.
std::string fitted_record(const std::string& text, const std::string& eol, std::uint64_t max_bytes) {
  static constexpr std::string_view marker = "...";
  std::size_t keep = max_bytes > eol.size() + marker.size() + 1
                         ? static_cast<std::size_t>(max_bytes) - eol.size() - marker.size() - 1
                         : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out = text.substr(0, keep);
  if (out.size() + marker.size() + eol.size() < max_bytes) out += marker;
  return out + eol;
}

// Makes sure a file that is still "agent.log" is open: a log removed,
// renamed, or replaced by a folder, a FIFO or anything else is noticed at
// the next record, a new one opened at its name, or else at the next place.
// With no place that works, the places are tried again every few seconds.
bool ensure_destination(LogState& s) {
  if (s.places.empty()) return false;
  if (s.file.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now < s.next_search) return false;
    s.next_search = now + LOG_SEARCH_PAUSE;
    return open_place(s, 0);
  }
  if (s.handle.is_open() && still_current(s)) return true;
  if (open_log(s)) return true;
  if (open_place(s, s.place + 1)) return true;
  s.next_search = std::chrono::steady_clock::now() + LOG_SEARCH_PAUSE;
  return false;
}

// Writes one record whole or not at all; a record that went down only in
// part is cut back (where the system cannot, the next record starts on a
// line of its own).
bool put(LogState& s, const std::string& text) {
  std::uint64_t before = 0;
  try {
    before = platform::file_status(s.handle).size;
  } catch (const std::exception&) {
  }
  const std::string eol = platform::line_ending();
  const std::string out = s.torn ? eol + text : text;
  std::size_t written = 0;
  try {
    written = platform::append_log_record(s.handle, out, s.write_limit);
  } catch (const std::exception&) {
    // Nothing went down: a file that can no longer be written (made
    // read-only, a medium gone) is given up, the next record tries anew.
    if (!still_current(s)) s.handle = platform::File();
    return false;
  }
  if (written == out.size()) {
    s.torn = false;
    return true;
  }
  try {
    platform::cut_log_file(s.handle, before);
  } catch (const std::exception&) {
    s.torn = true;
  }
  return false;
}

void write(const char* level, const std::string& message, const std::optional<std::string>& details = std::nullopt) {
  LogState& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  if (!s.configured) return;
  try {
    const std::string eol = platform::line_ending();
    // The only real line breaks of a record are the ones that set off its
    // failure details; every other one is escaped by format_record.
    std::string text = format_record(level, message);
    if (details) text += eol + "Failure details:" + eol + escape_log_text(cut_text(*details, LOG_MAX_MESSAGE_CHARS));
    text += eol;
    // However small the file is set to be (tests), one record never fills it.
    if (text.size() >= s.max_bytes) text = fitted_record(text, eol, s.max_bytes);

    if (!ensure_destination(s)) {
      ++s.not_written;
      return;
    }
    // The size comes from the open file: a directory entry may lag behind
    // while a handle is still writing.
    std::uint64_t size = held_size(s);
    if (size > 0 && size + text.size() >= s.max_bytes && !rotate(s)) {
      // Refused while agent.log is still ours: the record is dropped. Gone
      // meanwhile: the other process rotated it first, and the record goes
      // into the new file.
      if (still_current(s) || !open_log(s)) {
        ++s.not_written;
        return;
      }
    }
    if (s.not_written > 0) {
      const std::string note =
          format_record("WARNING", std::to_string(s.not_written) + " log record(s) could not be written") + eol;
      if (!put(s, note)) {
        ++s.not_written;
        return;
      }
      s.not_written = 0;
    }
    if (!put(s, text)) ++s.not_written;
  } catch (...) {
    // Logging never fails its caller.
    ++s.not_written;
  }
}

void append_escaped_byte(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
  out += buffer;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const text::Utf8Sequence sequence = text::utf8_sequence_at(text, 0);
    const char32_t cp = sequence.code_point;
    const std::size_t length = sequence.length;
    if (length == 0) {
      append_escaped_byte(out, static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (cp == '\n')
      out += "\\n";
    else if (cp == '\r')
      out += "\\r";
    else if (cp == '\t')
      out += "\\t";
    else if (text::is_ascii_control(cp))
      append_escaped_byte(out, static_cast<unsigned char>(cp));
    // C1 controls (NEL among them) and the Unicode line and paragraph
    // separators, which some viewers also break lines at.
    else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
      append_escaped_code_point(out, cp);
    else
      out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < text.size() && chars < max_chars) {
    const std::size_t length = text::utf8_sequence_at(text, at).length;
    at += length == 0 ? 1 : length;
    ++chars;
  }
  if (at >= text.size()) return std::string(text);
  std::size_t more = 0;
  for (std::size_t rest = at; rest < text.size(); ++more) {
    const std::size_t length = text::utf8_sequence_at(text, rest).length;
    rest += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at)) + "... [" + std::to_string(more) + " more characters cut]";
}

std::vector<fs::path> _log_directories() {
  std::vector<fs::path> dirs;
  if (platform::is_windows()) {
    dirs.push_back(common::agent_folder(common::AgentFolder::logs));
    if (auto value = platform::get_env("LOCALAPPDATA"); value && !value->empty())
      dirs.push_back(common::agent_folder(common::AgentFolder::logs, platform::to_path(*value)));
  } else if (const fs::path home = platform::home_directory(); !home.empty()) {
    dirs.push_back(common::agent_folder(common::AgentFolder::logs, home / ".local" / "share"));
  }
  dirs.push_back(common::agent_folder(common::AgentFolder::logs, platform::temp_directory()));
  return dirs;
}

fs::path configure_logging(const std::vector<fs::path>& candidates, std::uint64_t max_bytes,
                           platform::LogWriteLimit write_limit) {
  LogState& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  if (s.configured) return s.file;
  s.configured = true;
  s.max_bytes = max_bytes;
  s.places = candidates;
  s.write_limit = std::move(write_limit);
  s.next_search = std::chrono::steady_clock::now() + LOG_SEARCH_PAUSE;
  open_place(s, 0);
  return s.file;
}

fs::path configure_logging() { return configure_logging(_log_directories()); }

void reset_logging_for_tests() {
  LogState& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.handle = platform::File();
  s.file.clear();
  s.configured = false;
  s.max_bytes = LOG_MAX_BYTES;
  s.places.clear();
  s.place = 0;
  s.write_limit = {};
  s.not_written = 0;
  s.torn = false;
}

std::string format_record(const char* level, const std::string& message) {
  const auto t = platform::local_time(std::chrono::system_clock::now());
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  // The process id tells the agent's records from its backup child's and
  // from those of a second agent started beside it.
  static const std::string process = " [" + std::to_string(platform::current_process_id()) + "] ";
  return std::string(stamp) + process + level + " " + escape_log_text(cut_text(message, LOG_MAX_MESSAGE_CHARS));
}

std::string failure_kind(const std::exception& failure) {
  if (const auto* f = dynamic_cast<const Failure*>(&failure)) return f->kind_text();
  return platform::type_name(typeid(failure));
}

bool PollRecords::take() {
  if (written_ < LOG_MAX_TASK_RECORDS_PER_POLL) {
    ++written_;
    return true;
  }
  ++left_out_;
  return false;
}

void PollRecords::info(const std::string& message) {
  if (take()) log_info(message);
}

void PollRecords::error_details(const std::string& message, const std::exception& failure) {
  if (take()) log_error_details(message, failure);
}

PollRecords::~PollRecords() {
  if (left_out_ == 0) return;
  try {
    log_warning(std::to_string(left_out_) + " more records of this poll's tasks were not written (at most " +
                std::to_string(LOG_MAX_TASK_RECORDS_PER_POLL) + " per poll)");
  } catch (...) {
    // No failure of the log reaches its caller.
  }
}

void log_info(const std::string& message) { write("INFO", message); }
void log_warning(const std::string& message) { write("WARNING", message); }
void log_error(const std::string& message) { write("ERROR", message); }

void log_error_details(const std::string& message, const std::exception& failure) {
  write("ERROR", message, failure_kind(failure) + ": " + failure.what());
}

}  // namespace kavrel::agent
