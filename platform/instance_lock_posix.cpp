#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/failure.hpp"
#include "platform/instance_lock.hpp"

namespace kavrel::platform {

std::optional<File> try_lock_file(const std::filesystem::path& path) {
  const auto failure = [&](const std::string& why) {
    return Failure(FailureKind::OSError, why + ": '" + path.string() + "'");
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) throw failure("Lock file is a link");
    throw failure("[Errno " + std::to_string(code) + "] " + std::strerror(code));
  }
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw failure("Lock file is not a regular file");
  // flock belongs to the open file: a second open, also in this process,
  // is refused as another process would be.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) return std::nullopt;
    throw failure("[Errno " + std::to_string(code) + "] " + std::strerror(code));
  }
  return file;
}

}  // namespace kavrel::platform
