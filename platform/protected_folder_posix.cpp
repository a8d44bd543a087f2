#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/failure.hpp"
#include "platform/os_posix.hpp"
#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"

namespace kavrel::platform {
namespace {

Failure folder_error(const std::filesystem::path& path, const std::string& why) {
  return Failure(FailureKind::OSError, why + ": '" + path.string() + "'");
}

Failure errno_error(int code, const std::filesystem::path& path) {
  return Failure(FailureKind::OSError, posix::os_error_text(code, path));
}

mode_t mode_for(FolderReaders readers) { return readers == FolderReaders::users_too ? 0755 : 0700; }

}  // namespace

std::string share_entry_rules(bool folder) { return folder ? "0700" : "0600"; }

std::string protected_folder_rules(FolderReaders readers) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode_for(readers)));
  return text;
}

void ensure_protected_folder(const std::filesystem::path& path, FolderReaders readers) {
  const mode_t mode = mode_for(readers);
  // An existing entry is accepted here and judged below. The umask may have narrowed a new
  // folder's mode, which fchmod then restores.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw errno_error(errno, path);
  // Whatever stands there now is opened without following a link, and every
  // test and change goes through that one handle.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) throw folder_error(path, "Not a folder of ours (a link or a file)");
    throw errno_error(errno, path);
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  // Saved because close may overwrite errno.
  const int stat_errno = errno;
  // Tested before the mode is changed, since a process running as root could chmod another user's
  // folder without an error.
  if (ok && st.st_uid != ::geteuid()) {
    ::close(fd);
    throw folder_error(path, "Folder is owned by another user");
  }
  // The mask includes the setuid, setgid and sticky bits, so 01700 does not pass for 0700 and is
  // reset.
  const bool changed = ok && ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
  const int change_errno = errno;
  ::close(fd);
  if (!ok) throw errno_error(stat_errno, path);
  if (!changed) throw errno_error(change_errno, path);
}

std::string built_folder_rules(FolderReaders readers) { return protected_folder_rules(readers); }

std::string built_share_entry_rules(bool folder) { return share_entry_rules(folder); }

std::string folder_access_rules(const std::filesystem::path& path) {
  struct stat st {};
  // A link is reported on itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) throw errno_error(errno, path);
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

}  // namespace kavrel::platform
