#include "platform/process.hpp"

#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::platform {

void check_extra_environment(const NameValues& variables, ChildEnvironment which) {
  for (const auto& [name, value] : variables) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos)
      throw Failure(FailureKind::ValueError, "Not the name and value of an environment variable");
    if (which == ChildEnvironment::without_token && text::iequals(name, WITHHELD_VARIABLE))
      throw Failure(FailureKind::ValueError, std::string(WITHHELD_VARIABLE) + " is never handed to another program");
  }
}

std::string join_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // The backslashes before a quote are doubled, then one escapes it.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Before the closing quote, trailing backslashes would escape it.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line += '"';
  }
  return line;
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void keep_last(std::string& sink, std::size_t kept_bytes) {
  if (sink.size() > kept_bytes) sink.erase(0, sink.size() - kept_bytes);
}

void append_kept(std::string& sink, const char* data, std::size_t size, std::size_t kept_bytes) {
  // This chunk alone fills the limit, so older bytes go; a limit of 0 also ends here, with an
  // empty sink.
  if (size >= kept_bytes) {
    sink.assign(data + (size - kept_bytes), kept_bytes);
    return;
  }
  sink.append(data, size);
  // Up to twice the kept size before the front goes.
  if (sink.size() > kept_bytes && sink.size() - kept_bytes > kept_bytes) keep_last(sink, kept_bytes);
}

Failure timeout_failure(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string seconds = std::to_string(ms / 1000);
  // Adding 1000 keeps leading zeros: 1050 ms leaves 50, 1050 is cut to 050, giving 1.050.
  if (ms % 1000 != 0) seconds += "." + std::to_string(1000 + ms % 1000).substr(1);
  return Failure(FailureKind::TimeoutError, "Process timed out after " + seconds + " seconds");
}

}  // namespace kavrel::platform
