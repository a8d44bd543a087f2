// curl.h first: it brings winsock2.h, which must come before windows.h.
#include "platform/http_backend.hpp"

#include <windows.h>

#include <stdlib.h>

#include "platform/failure.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform::http::detail {

void apply_tls_backend_options(CURL* handle) {
  // Schannel checks the chain against the CA bundle alone (never the
  // Windows store: CURLSSLOPT_NATIVE_CA stays off). Revocation is checked,
  // but a certificate whose revocation service cannot be reached (an
  // offline CRL server, a private CA without one) is not refused for that.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

void prepare_process_for_tls() {
  // Both copies of the environment: the C runtime's and the process's own.
  _wputenv(L"SSLKEYLOGFILE=");
  SetEnvironmentVariableW(L"SSLKEYLOGFILE", nullptr);
}

std::string read_ca_bundle(const std::string& path, std::size_t max_bytes) {
  const auto refuse = [&](const std::string& why) {
    return Failure(FailureKind::SSLError, "CA bundle unusable: " + why + ": " + path);
  };
  const HANDLE file =
      CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw refuse(win::error_text(GetLastError()));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{file};
  // A named pipe, a console or a device would read without end or block.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw refuse("not a regular file");
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) throw refuse("larger than " + std::to_string(max_bytes) + " bytes");
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) throw refuse(win::error_text(GetLastError()));
    if (n == 0) break;
    content.append(buffer, n);
    if (content.size() > max_bytes) throw refuse("larger than " + std::to_string(max_bytes) + " bytes");
  }
  return content;
}

}  // namespace kavrel::platform::http::detail
