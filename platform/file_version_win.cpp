/*
 * Reads the version resource of a program file into one buffer, takes the first language and code
 * page pair listed there, and looks up four strings under that pair. A file without a resource or
 * a pair gives nothing, while a single missing string only leaves its field empty.
 */
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/file_version.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

std::string string_value(const std::vector<char>& data, const wchar_t* block, const wchar_t* name) {
  wchar_t query[128];
  std::swprintf(query, 128, L"\\StringFileInfo\\%ls\\%ls", block, name);
  LPVOID value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), query, &value, &length) || length == 0) return {};
  // For string values the length counts characters, not bytes, and can include the closing NUL.
  // The text is copied out of `data`, which owns it.
  std::wstring text(static_cast<const wchar_t*>(value), length);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  // A value that does not convert exactly is taken as missing.
  return win::narrow_exact(text).value_or(std::string());
}

}  // namespace

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  const std::wstring name = path.wstring();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(name.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(name.c_str(), 0, size, data.data())) return std::nullopt;
  struct Translation {
    WORD language, code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  // Here the length is in bytes, so one whole pair needs at least 4.
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translations),
                        &length) ||
      length < sizeof(Translation))
    return std::nullopt;
  wchar_t block[16];
  // Language 0x0409 with code page 0x04b0 gives "040904b0", the name of the string block to query.
  std::swprintf(block, 16, L"%04x%04x", translations[0].language, translations[0].code_page);
  return FileVersion{string_value(data, block, L"FileVersion"), string_value(data, block, L"ProductVersion"),
                     string_value(data, block, L"ProductName"), string_value(data, block, L"FileDescription")};
}

}  // namespace kavrel::platform
