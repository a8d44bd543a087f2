#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/failure.hpp"
#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform {
namespace {

Failure folder_error(DWORD code, const std::filesystem::path& path) {
  return Failure(FailureKind::OSError, win::os_error_text(code, path));
}

// A security descriptor made from SDDL text, freed when it goes away.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // On failure the constructor throws before the object exists, so the destructor does not run; sd
  // holds nothing to free then.
  explicit Descriptor(const std::wstring& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      throw folder_error(::GetLastError(), {});
  }
  ~Descriptor() { ::LocalFree(sd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// A SID as text ("S-1-5-18"), or "" when it cannot be read.
std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "";
  const std::optional<std::string> result = win::narrow_exact(text, wcslen(text));
  ::LocalFree(text);
  return result.value_or("");
}

// The account this process runs as, as SID text, or "".
std::string own_account_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string result;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    result = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  ::CloseHandle(token);
  return result;
}

// The owner of the object behind `h`, as SID text, or "".
std::string owner_of(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return "";
  std::string result = sid_text(owner);
  ::LocalFree(sd);
  return result;
}

}  // namespace

// Owner Administrators; a protected access list (P: nothing inherited from
// the parent) whose entries pass to every file and folder below (OICI).
// 0x1200a9 is read, list and traverse.
std::string protected_folder_rules(FolderReaders readers) {
  // SYSTEM and Administrators get full access. With users_too a third entry lets ordinary users
  // read, but not write.
  std::string sddl = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (readers == FolderReaders::users_too) sddl += "(A;OICI;0x1200a9;;;BU)";
  return sddl;
}

// OW: the owner's rights, which replace the rights an owner has of itself.
// A folder's own entries pass to what others make in it (OICI); the
// owner's do not, as a file made there is another's.
std::string share_entry_rules(bool folder) {
  return folder ? "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;OW)" : "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";
}

void ensure_protected_folder(const std::filesystem::path& path, FolderReaders readers) {
  const Descriptor descriptor(win::widen(protected_folder_rules(readers)));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.sd, FALSE};
  const std::wstring name = path.wstring();
  // A second turn only after a folder of another user's was set aside.
  for (int turn = 0;; ++turn) {
    if (::CreateDirectoryW(name.c_str(), &attributes)) return;
    const DWORD create_error = ::GetLastError();
    if (create_error != ERROR_ALREADY_EXISTS) throw folder_error(create_error, path);
    if (turn > 0)
      throw Failure(FailureKind::OSError,
                    "A folder was made again in the place of one set aside: '" + win::narrow(name) + "'");

    // The folder was there already: it must be a plain folder (no junction
    // or link that would carry the new rules elsewhere), and it gets our
    // owner and access list through a handle opened on the folder itself.
    const DWORD attributes_by_name = ::GetFileAttributesW(name.c_str());
    if (attributes_by_name == INVALID_FILE_ATTRIBUTES) throw folder_error(::GetLastError(), path);
    if (!(attributes_by_name & FILE_ATTRIBUTE_DIRECTORY) || (attributes_by_name & FILE_ATTRIBUTE_REPARSE_POINT))
      throw Failure(FailureKind::OSError, "Not a folder of ours (a link or a file): '" + win::narrow(name) + "'");
    HANDLE h = ::CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw folder_error(::GetLastError(), path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(h);
      throw folder_error(code, path);
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(h);
      throw Failure(FailureKind::OSError, "Not a folder of ours (a link or a file): '" + win::narrow(name) + "'");
    }
    // A folder another user made stays theirs in one way a new owner and
    // access list do not undo: a handle they opened before, with the right
    // to change its access list, still has that right. Such a folder is set
    // aside under a name of its own, and a new one is made in its place.
    if (!trusted_folder_owner(owner_of(h), own_account_sid())) {
      ::CloseHandle(h);
      const std::wstring aside = name + L".untrusted-" + win::widen(to_hex(secure_random_bytes(4)));
      if (!::MoveFileExW(name.c_str(), aside.c_str(), 0)) throw folder_error(::GetLastError(), path);
      continue;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor.sd, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor.sd, &owner, &defaulted);
    const DWORD rc = ::SetSecurityInfo(
        h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        owner, nullptr, dacl, nullptr);
    ::CloseHandle(h);
    if (rc != ERROR_SUCCESS) throw folder_error(rc, path);
    return;
  }
}

namespace {

std::string built_rules(const std::string& sddl) {
  const Descriptor descriptor(win::widen(sddl));
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
    throw folder_error(::GetLastError(), {});
  std::optional<std::string> result = win::narrow_exact(text, wcslen(text));
  ::LocalFree(text);
  if (!result) throw Failure(FailureKind::ValueError, "Access rules are not valid UTF-16");
  return *result;
}

}  // namespace

std::string built_folder_rules(FolderReaders readers) { return built_rules(protected_folder_rules(readers)); }

std::string built_share_entry_rules(bool folder) { return built_rules(share_entry_rules(folder)); }

std::string folder_access_rules(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) throw folder_error(rc, path);
  LPWSTR text = nullptr;
  const BOOL ok = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  const DWORD code = ::GetLastError();
  ::LocalFree(sd);
  if (!ok) throw folder_error(code, path);
  std::optional<std::string> result = win::narrow_exact(text, wcslen(text));
  ::LocalFree(text);
  if (!result) throw Failure(FailureKind::ValueError, "Access rules are not valid UTF-16");
  return *result;
}

}  // namespace kavrel::platform
