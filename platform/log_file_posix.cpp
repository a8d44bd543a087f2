#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/failure.hpp"
#include "platform/log_file.hpp"

namespace kavrel::platform {
namespace {

Failure log_file_error(const std::filesystem::path& path, const std::string& why) {
  return Failure(FailureKind::OSError, why + ": '" + path.string() + "'");
}

Failure errno_error(int code, const std::filesystem::path& path) {
  return log_file_error(path, "[Errno " + std::to_string(code) + "] " + std::strerror(code));
}

}  // namespace

namespace {

// The checks of every log that was opened (or made) as `fd`.
File checked_log(int fd, const std::filesystem::path& path) {
  if (fd < 0) {
    if (errno == ELOOP) throw log_file_error(path, "Log file is a link");
    throw errno_error(errno, path);
  }
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw errno_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw log_file_error(path, "Log file is not a regular file");
  // A second name could be a hard link that another user made to a file
  // that is not the log.
  if (st.st_nlink != 1) throw log_file_error(path, "Log file has more than one name");
  if (st.st_uid != ::geteuid()) throw log_file_error(path, "Log file is owned by another user");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw errno_error(errno, path);
  return file;
}

// O_NONBLOCK: a FIFO without a reader fails the open (ENXIO) instead of
// waiting for one; with a reader it opens and the checks refuse it.
constexpr int LOG_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

File open_log_file(const std::filesystem::path& path) {
  return checked_log(::open(path.c_str(), LOG_FLAGS, 0600), path);
}

File open_log_file_at(const Directory& folder, const std::string& name) {
  const std::filesystem::path path = folder.path() / name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw log_file_error(path, "Log file name is not one entry");
  return checked_log(::openat(static_cast<int>(folder.handle().native()), name.c_str(), LOG_FLAGS, 0600), path);
}

std::uint64_t share_log_file(const File& file, std::uint32_t) {
  throw log_file_error(file.path(), "A log file's handle is handed to another process on Windows only");
}

void append_to_log_file(File& file, std::string_view text) {
  const int fd = static_cast<int>(file.native());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno, file.path());
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::size_t append_log_record(File& file, std::string_view text, const LogWriteLimit& limit) {
  const int fd = static_cast<int>(file.native());
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t want = text.size() - done;
    if (limit) want = std::min(want, limit(want));
    ssize_t n = want == 0 ? -1 : ::write(fd, text.data() + done, want);
    if (want == 0) errno = ENOSPC;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done > 0) return done;
      throw errno_error(n < 0 ? errno : ENOSPC, file.path());
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void cut_log_file(File& file, std::uint64_t size) {
  if (::ftruncate(static_cast<int>(file.native()), static_cast<off_t>(size)) != 0)
    throw errno_error(errno, file.path());
}

bool log_file_deleted(const File& file) {
  struct stat st {};
  return ::fstat(static_cast<int>(file.native()), &st) != 0 || st.st_nlink == 0;
}

void move_log_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw errno_error(errno, from);
}

}  // namespace kavrel::platform
