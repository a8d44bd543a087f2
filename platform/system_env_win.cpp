#include <windows.h>
#include <sddl.h>

#include "platform/failure.hpp"
#include "platform/system_env.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

// Relative to HKEY_LOCAL_MACHINE, while SYSTEM_ACCOUNT_KEY is relative to HKEY_USERS; root_of must
// keep to this pairing.
constexpr const wchar_t* MACHINE_KEY = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// The profile hive of the SYSTEM account (HKEY_USERS\S-1-5-18 names the same hive).
constexpr const wchar_t* SYSTEM_ACCOUNT_KEY = L".DEFAULT\\Environment";
// SYSTEM and Administrators only, nothing inherited from the hive above.
constexpr const wchar_t* SYSTEM_ACCOUNT_RULES = L"D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// Registry functions return their error code instead of setting the last error, so callers pass
// the result itself. Code 5 on a machine variable begins "[WinError 5] " and ends with the full
// key path and the variable's name.
Failure registry_error(LONG code, const std::string& what) {
  return Failure(FailureKind::OSError,
                 "[WinError " + std::to_string(code) + "] " + win::error_text(static_cast<DWORD>(code)) + ": " + what);
}

// Owns one registry key, which the open and create calls write straight into h. A failed open
// leaves h null and nothing is closed; a copy would close the same key twice, so copying is
// deleted.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

HKEY root_of(VariableScope scope) { return scope == VariableScope::machine ? HKEY_LOCAL_MACHINE : HKEY_USERS; }
const wchar_t* path_of(VariableScope scope) {
  return scope == VariableScope::machine ? MACHINE_KEY : SYSTEM_ACCOUNT_KEY;
}
std::string key_text(VariableScope scope) {
  return std::string(scope == VariableScope::machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_USERS\\") +
         win::narrow(path_of(scope));
}

void protect_system_account_key(HKEY key) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(SYSTEM_ACCOUNT_RULES, SDDL_REVISION_1, &sd, nullptr))
    throw registry_error(static_cast<LONG>(::GetLastError()), "access rules");
  // The descriptor is freed before the result is tested, so the throw below cannot leak it.
  const LONG rc = ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) throw registry_error(rc, key_text(VariableScope::system_account));
}

}  // namespace

void set_system_variable(VariableScope scope, const std::string& name, const std::string& value) {
  Key key;
  // Opens the key or creates it when absent. WRITE_DAC is there for protect_system_account_key.
  const LONG rc =
      ::RegCreateKeyExW(root_of(scope), path_of(scope), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE | READ_CONTROL | WRITE_DAC, nullptr, &key.h, nullptr);
  if (rc != ERROR_SUCCESS) throw registry_error(rc, key_text(scope));
  // Must come before the value is written: a secret is then never stored under looser rules, and
  // if protecting fails, nothing is written.
  if (scope == VariableScope::system_account) protect_system_account_key(key.h);
  const std::wstring wide = win::widen(value);
  // The size is in bytes and counts the closing null, as REG_SZ expects: "abc" is (3 + 1) * 2 = 8
  // bytes.
  const LONG set =
      ::RegSetValueExW(key.h, win::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (set != ERROR_SUCCESS) throw registry_error(set, key_text(scope) + "\\" + name);
}

std::optional<std::string> system_variable(VariableScope scope, const std::string& name) {
  Key key;
  const LONG rc = ::RegOpenKeyExW(root_of(scope), path_of(scope), 0, KEY_QUERY_VALUE, &key.h);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw registry_error(rc, key_text(scope));
  const std::wstring wname = win::widen(name);
  DWORD type = 0, size = 0;
  LONG q = ::RegQueryValueExW(key.h, wname.c_str(), nullptr, &type, nullptr, &size);
  if (q == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (q != ERROR_SUCCESS) throw registry_error(q, key_text(scope) + "\\" + name);
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  q = ::RegQueryValueExW(key.h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (q != ERROR_SUCCESS) throw registry_error(q, key_text(scope) + "\\" + name);
  buffer.resize(size / sizeof(wchar_t));
  while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
  return win::narrow_kept(buffer, key_text(scope) + "\\" + name);
}

void remove_system_variable(VariableScope scope, const std::string& name) {
  Key key;
  const LONG rc = ::RegOpenKeyExW(root_of(scope), path_of(scope), 0, KEY_SET_VALUE, &key.h);
  if (rc == ERROR_FILE_NOT_FOUND) return;
  if (rc != ERROR_SUCCESS) throw registry_error(rc, key_text(scope));
  const LONG d = ::RegDeleteValueW(key.h, win::widen(name).c_str());
  // Not found counts as done, so removing a variable twice is no failure.
  if (d != ERROR_SUCCESS && d != ERROR_FILE_NOT_FOUND) throw registry_error(d, key_text(scope) + "\\" + name);
}

void announce_environment_change() {
  // The result goes unused: the notice is best effort. Each window gets up to 5000 ms, and hung
  // ones are skipped.
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG,
                        5000, &result);
}

std::optional<std::string> system_account_variable_rules() {
  Key key;
  const LONG rc = ::RegOpenKeyExW(HKEY_USERS, SYSTEM_ACCOUNT_KEY, 0, READ_CONTROL, &key.h);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw registry_error(rc, key_text(VariableScope::system_account));
  DWORD size = 0;
  ::RegGetKeySecurity(key.h, DACL_SECURITY_INFORMATION, nullptr, &size);
  std::string buffer(size, '\0');
  const LONG g = ::RegGetKeySecurity(key.h, DACL_SECURITY_INFORMATION, buffer.data(), &size);
  if (g != ERROR_SUCCESS) throw registry_error(g, key_text(VariableScope::system_account));
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
    throw registry_error(static_cast<LONG>(::GetLastError()), "access rules");
  std::optional<std::string> out = win::narrow_exact(text, wcslen(text));
  ::LocalFree(text);
  if (!out) throw Failure(FailureKind::ValueError, "Access rules are not valid UTF-16");
  return out;
}

void set_system_account_variable_rules(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    throw registry_error(static_cast<LONG>(::GetLastError()), "access rules");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // Whether the list inherits must be said explicitly when it is set. Text that begins "D:P" sets
  // SE_DACL_PROTECTED and blocks inheritance; without the P, inheritance is switched on again.
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  Key key;
  // Opens but does not create: a missing key is a failure here. rc keeps the first error, and the
  // descriptor is freed on either path before the test.
  LONG rc = ::RegOpenKeyExW(HKEY_USERS, SYSTEM_ACCOUNT_KEY, 0, WRITE_DAC, &key.h);
  if (rc == ERROR_SUCCESS) rc = ::RegSetKeySecurity(key.h, which, sd);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) throw registry_error(rc, key_text(VariableScope::system_account));
}

}  // namespace kavrel::platform
