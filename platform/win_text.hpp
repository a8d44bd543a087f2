// Windows only: text conversions and system error texts shared by the
// platform layer's _win.cpp files. Never included above the platform layer.
#pragma once

#include <windows.h>

#include <string>

namespace kavrel::platform::win {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
std::string narrow(const wchar_t* wide, size_t length);
// The system's own text for an error code, without the trailing line break.
std::string error_text(DWORD code);

}  // namespace kavrel::platform::win
