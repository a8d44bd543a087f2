#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/failure.hpp"
#include "platform/http_backend.hpp"
#include "platform/http_proxy.hpp"

namespace kavrel::platform::http {

// libcurl reads the proxy variables itself; the system keeps no other.
const std::optional<ProxySetting>& system_proxy() {
  static const std::optional<ProxySetting> none;
  return none;
}

}  // namespace kavrel::platform::http

namespace kavrel::platform::http::detail {

void apply_tls_backend_options(CURL* handle) {
  // OpenSSL would also consult the default CA folder; only the bundle counts.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

void prepare_process_for_tls() { ::unsetenv("SSLKEYLOGFILE"); }

std::string read_ca_bundle(const std::string& path, std::size_t max_bytes) {
  const auto refuse = [&](const std::string& why) {
    return Failure(FailureKind::SSLError, "CA bundle unusable: " + why + ": " + path);
  };
  // O_NONBLOCK: opening a FIFO or a device must never wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw refuse(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes)
    throw refuse("larger than " + std::to_string(max_bytes) + " bytes");
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw refuse(std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) throw refuse("larger than " + std::to_string(max_bytes) + " bytes");
  }
  return content;
}

}  // namespace kavrel::platform::http::detail
