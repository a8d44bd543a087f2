#include "platform/os_win.hpp"

#include <utility>

#include "platform/failure.hpp"

namespace kavrel::platform::win {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::string> narrow_exact(const wchar_t* wide, size_t length) {
  if (length == 0) return std::string();
  // Without replacement: an unpaired surrogate makes the conversion fail.
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), out.data(), n, nullptr,
                            nullptr) != n)
    return std::nullopt;
  return out;
}

std::optional<std::string> narrow_exact(const std::wstring& wide) { return narrow_exact(wide.data(), wide.size()); }

std::string narrow_kept(const std::wstring& wide, const std::string& what) {
  auto exact = narrow_exact(wide);
  if (!exact) throw Failure(FailureKind::ValueError, what + " is not valid UTF-16");
  return std::move(*exact);
}

std::string narrow(const wchar_t* wide, size_t length) {
  if (auto exact = narrow_exact(wide, length)) return std::move(*exact);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out + REPLACED_MARK;
}

std::string narrow(const std::wstring& wide) { return narrow(wide.data(), wide.size()); }

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? narrow(buffer, n) : std::string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string os_error_text(DWORD code, const std::filesystem::path& path) {
  std::string text = "[WinError " + std::to_string(code) + "] " + error_text(code);
  if (!path.empty()) text += ": '" + narrow(path.wstring()) + "'";
  return text;
}

std::uint64_t filetime_ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

namespace {
constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;
}

std::int64_t unix_nanoseconds(const FILETIME& ft) {
  return (static_cast<std::int64_t>(filetime_ticks(ft)) - UNIX_EPOCH_TICKS) * 100;
}

FILETIME filetime_of(std::chrono::system_clock::time_point when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const std::uint64_t ticks = static_cast<std::uint64_t>(since_epoch * 10 + UNIX_EPOCH_TICKS);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFULL), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace kavrel::platform::win
