#include <windows.h>

#include "platform/failure.hpp"
#include "platform/machine_registry.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) ::RegCloseKey(h);
  }
};

}  // namespace

std::optional<RegistryText> machine_registry_text(const std::string& key, const std::string& name,
                                                  std::size_t max_chars) {
  const std::string where = "HKLM\\" + key + "\\" + name;
  Key open;
  const LONG rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &open.h);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw Failure(FailureKind::OSError, "Cannot read " + where + ": " + win::os_error_text(rc));
  const std::wstring wide_name = win::widen(name);
  DWORD type = 0, size = 0;
  LONG q = ::RegQueryValueExW(open.h, wide_name.c_str(), nullptr, &type, nullptr, &size);
  if (q == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (q != ERROR_SUCCESS) throw Failure(FailureKind::OSError, "Cannot read " + where + ": " + win::os_error_text(q));
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw Failure(FailureKind::ValueError, where + " is not a text value");
  // The stored size counts the final null when there is one.
  if (size / sizeof(wchar_t) > max_chars + 1) throw Failure(FailureKind::ValueError, where + " is too long");
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD read = size;
  q = ::RegQueryValueExW(open.h, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read);
  // Changed between the two reads: read as too long or of another kind.
  if (q == ERROR_MORE_DATA || (type != REG_SZ && type != REG_EXPAND_SZ))
    throw Failure(FailureKind::ValueError, where + " changed while it was read");
  if (q != ERROR_SUCCESS) throw Failure(FailureKind::OSError, "Cannot read " + where + ": " + win::os_error_text(q));
  buffer.resize(read / sizeof(wchar_t));
  while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
  if (buffer.size() > max_chars) throw Failure(FailureKind::ValueError, where + " is too long");
  return RegistryText{win::narrow_kept(buffer, where), type == REG_EXPAND_SZ};
}

}  // namespace kavrel::platform
