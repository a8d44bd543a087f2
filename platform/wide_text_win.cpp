/*
 * Passes each call to its win counterpart; the unsigned long parameter lets the public header do
 * without windows.h.
 */
#include "platform/wide_text.hpp"

#include "platform/os_win.hpp"

namespace kavrel::platform {

std::wstring widen(const std::string& utf8) { return win::widen(utf8); }
std::string narrow(const std::wstring& wide) { return win::narrow(wide); }
std::string system_error_text(unsigned long code) { return win::error_text(static_cast<DWORD>(code)); }

}  // namespace kavrel::platform
