#include "agent/log.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent {

namespace fs = std::filesystem;

namespace {

struct LogState {
  std::mutex lock;
  bool configured = false;
  fs::path file;  // empty: records are discarded
  std::uint64_t max_bytes = LOG_MAX_BYTES;
  std::ofstream stream;
};

// Lives for the whole process and is never destroyed, so that a background
// thread may still log while the process ends.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

bool open_append(LogState& s) {
  s.stream.close();
  s.stream.clear();
  s.stream.open(s.file, std::ios::out | std::ios::app | std::ios::binary);
  return s.stream.is_open();
}

fs::path numbered(const fs::path& file, int n) {
  fs::path p = file;
  p += "." + std::to_string(n);
  return p;
}

// agent.log.3 is dropped, .2 -> .3, .1 -> .2, agent.log -> .1, and a new
// empty agent.log is opened. Returns false when the file system refused.
bool rotate(LogState& s) {
  s.stream.close();
  std::error_code ec;
  bool ok = true;
  fs::remove(numbered(s.file, LOG_BACKUP_COUNT), ec);
  for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
    if (fs::exists(numbered(s.file, n), ec)) {
      fs::rename(numbered(s.file, n), numbered(s.file, n + 1), ec);
      if (ec) ok = false;
    }
  }
  if (ok && fs::exists(s.file, ec)) {
    fs::rename(s.file, numbered(s.file, 1), ec);
    if (ec) ok = false;
  }
  const bool reopened = open_append(s);
  return ok && reopened;
}

void write(const char* level, const std::string& message) {
  LogState& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  if (s.file.empty()) return;
  try {
    std::string record = format_record(level, message);
    // Multi-line messages (failure details) use the system's line ending too.
    const std::string eol = platform::line_ending();
    std::string text;
    text.reserve(record.size() + 16);
    for (char c : record) {
      if (c == '\n') text += eol;
      else text += c;
    }
    text += eol;

    std::error_code ec;
    const std::uint64_t size = fs::exists(s.file, ec) ? fs::file_size(s.file, ec) : 0;
    if (!ec && size > 0 && size + text.size() >= s.max_bytes) {
      if (!rotate(s)) return;  // the record is dropped
    }
    if (!s.stream.is_open() && !open_append(s)) return;
    s.stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    s.stream.flush();
    if (!s.stream) s.stream.clear();
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace

std::vector<fs::path> _log_directories() {
  std::vector<fs::path> dirs;
  if (platform::is_windows()) {
    for (const char* var : {"PROGRAMDATA", "LOCALAPPDATA"}) {
      if (auto value = platform::get_env(var); value && !value->empty())
        dirs.push_back(platform::to_path(*value) / "KavrelAgent" / "logs");
    }
    dirs.push_back(platform::temp_directory() / "KavrelAgent" / "logs");
  } else {
    if (const fs::path home = platform::home_directory(); !home.empty())
      dirs.push_back(home / ".local" / "share" / "KavrelAgent" / "logs");
    dirs.push_back(platform::temp_directory() / "KavrelAgent" / "logs");
  }
  return dirs;
}

fs::path configure_logging(const std::vector<fs::path>& candidates, std::uint64_t max_bytes) {
  LogState& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  if (s.configured) return s.file;
  s.configured = true;
  s.max_bytes = max_bytes;
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) continue;
    s.file = dir / "agent.log";
    if (open_append(s)) return s.file;
    s.file.clear();
  }
  return {};
}

fs::path configure_logging() { return configure_logging(_log_directories()); }

void reset_logging_for_tests() {
  LogState& s = state();
  const std::lock_guard<std::mutex> guard(s.lock);
  s.stream.close();
  s.file.clear();
  s.configured = false;
  s.max_bytes = LOG_MAX_BYTES;
}

std::string format_record(const char* level, const std::string& message) {
  const auto t = platform::local_time(std::chrono::system_clock::now());
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return std::string(stamp) + " " + level + " " + message;
}

std::string failure_kind(const std::exception& failure) {
  if (const auto* f = dynamic_cast<const Failure*>(&failure)) return f->kind_text();
  return platform::type_name(typeid(failure));
}

void log_info(const std::string& message) { write("INFO", message); }
void log_warning(const std::string& message) { write("WARNING", message); }
void log_error(const std::string& message) { write("ERROR", message); }

void log_error_details(const std::string& message, const std::exception& failure) {
  write("ERROR", message + "\nFailure details:\n" + failure_kind(failure) + ": " + failure.what());
}

}  // namespace kavrel::agent
