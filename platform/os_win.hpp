// Windows only: what the platform layer's _win.cpp files share (text
// conversions, the system's error texts, a handle owner and the FILETIME
// clock). Never included above the platform layer.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::platform::win {

std::wstring widen(const std::string& utf8);
// The exact UTF-8 form of a UTF-16 text, or nothing when it has none (an
// unpaired surrogate, which names and values on Windows may hold).
std::optional<std::string> narrow_exact(const wchar_t* wide, size_t length);
std::optional<std::string> narrow_exact(const std::wstring& wide);
// For a text that is kept or compared (a name, a path, a value): the exact
// form, or Failure(ValueError) "<what> is not valid UTF-16".
std::string narrow_kept(const std::wstring& wide, const std::string& what);
// For a text that is only shown (a message, a log line): the exact form
// where there is one; otherwise U+FFFD stands for what does not convert,
// and the text says so at its end.
std::string narrow(const std::wstring& wide);
std::string narrow(const wchar_t* wide, size_t length);
inline constexpr const char* REPLACED_MARK = " [shown with U+FFFD: not valid UTF-16]";
// The system's own text for an error code, without the trailing line break.
std::string error_text(DWORD code);
// The OSError text of an error code: "[WinError 2] The system cannot find the
// file specified", followed by ": 'C:\x'" when a path is given.
std::string os_error_text(DWORD code, const std::filesystem::path& path = {});

// Owns one handle; INVALID_HANDLE_VALUE counts as none.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h = other.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE value = h;
    h = nullptr;
    return value;
  }
};

// FILETIME counts 100 ns since 1601-01-01 UTC.
std::uint64_t filetime_ticks(const FILETIME& ft);
// Nanoseconds since the Unix epoch of a FILETIME.
std::int64_t unix_nanoseconds(const FILETIME& ft);
// The FILETIME of a point in time (to the microsecond).
FILETIME filetime_of(std::chrono::system_clock::time_point when);

}  // namespace kavrel::platform::win
