// curl.h first: it brings winsock2.h, which must come before windows.h.
#include "platform/http_backend.hpp"

#include <windows.h>
#include <winhttp.h>

#include <stdlib.h>

#include "platform/failure.hpp"
#include "platform/http_proxy.hpp"
#include "platform/os_win.hpp"

namespace kavrel::platform::http {

const std::optional<ProxySetting>& system_proxy() {
  static const std::optional<ProxySetting> setting = []() -> std::optional<ProxySetting> {
    // libcurl's own variables win, as they do everywhere.
    for (const wchar_t* name : {L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY"}) {
      wchar_t value[4] = {};
      if (GetEnvironmentVariableW(name, value, 4) > 0) return std::nullopt;
    }
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
    std::optional<ProxySetting> found;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr)
      found = proxy_from_winhttp(win::narrow(info.lpszProxy),
                                 info.lpszProxyBypass != nullptr ? win::narrow(info.lpszProxyBypass) : "");
    if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
    return found;
  }();
  return setting;
}

}  // namespace kavrel::platform::http

namespace kavrel::platform::http::detail {

void apply_tls_backend_options(CURL* handle) {
  // Schannel checks the chain against the CA bundle alone (never the
  // Windows store: CURLSSLOPT_NATIVE_CA stays off). Revocation is checked,
  // but a certificate whose revocation service cannot be reached (an
  // offline CRL server, a private CA without one) is not refused for that.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // The machine's proxy for services (netsh winhttp set proxy), with its
  // bypass list, unless a proxy variable of libcurl's is set.
  if (const auto& proxy = system_proxy()) {
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy->proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  }
}

void prepare_process_for_tls() {
  // Both copies of the environment: the C runtime's and the process's own.
  _wputenv(L"SSLKEYLOGFILE=");
  SetEnvironmentVariableW(L"SSLKEYLOGFILE", nullptr);
}

}  // namespace kavrel::platform::http::detail
