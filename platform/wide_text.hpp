// The UTF-16 text of Windows's wide functions, for the Windows-only programs
// above the platform (the tray's shell and the test drivers): conversions
// from and to UTF-8, and the system's message for an error code. Built in
// the Windows build alone, which is the only one that has such programs.
#pragma once

#include <string>

namespace kavrel::platform {

std::wstring widen(const std::string& utf8);
// For a text that is only shown: U+FFFD stands for what does not convert,
// and the text says so at its end.
std::string narrow(const std::wstring& wide);
// The system's text for a GetLastError() code.
std::string system_error_text(unsigned long code);

}  // namespace kavrel::platform
