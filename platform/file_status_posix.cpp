/*
 * Carries out the file services with POSIX calls, on descriptors that File and Directory own and
 * close. Calls that take a parent folder work relative to its descriptor, after entry_name has
 * checked that the name is a single entry; the joined path serves for messages and as the new
 * handle's path. Failures are built from errno: os_error chooses between "not found" and other
 * errors, and fail_io, used for data transfers and opens for reading, first picks out lack of
 * space and files in use. Test faults enter through injected, ahead of the system call, and leave
 * by the same fail_io.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/failure.hpp"
#include "platform/os_posix.hpp"
#include "platform/file_status.hpp"
#include "platform/file_status_detail.hpp"

#ifndef RENAME_NOREPLACE
// For C libraries whose headers do not define the flag; the value is the Linux kernel's.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kavrel::platform {
namespace {

// The text the system gives for errno, in the form "[Errno 2] No such file
// or directory: '/path'".
Failure os_error(int code, const std::filesystem::path& path) {
  const std::string text = posix::os_error_text(code, path);
  // Applies to each use of os_error, not only to status queries: a final link refused under
  // O_NOFOLLOW (ELOOP) is reported as NotFoundError too.
  const bool not_found = code == ENOENT || code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG;
  return Failure(not_found ? FailureKind::NotFoundError : FailureKind::OSError, text);
}

// Gives the errno value that stands for a fault, with 0 for none. ETXTBSY is chosen for in_use
// because fail_io turns it into the "in use" failure. The last return serves a value outside the
// enumerators.
int fault_code(FileFault fault) {
  switch (fault) {
    case FileFault::none:
      return 0;
    case FileFault::io_error:
      return EIO;
    case FileFault::no_space:
      return ENOSPC;
    case FileFault::in_use:
      return ETXTBSY;
  }
  return EIO;
}

// The failure of a transfer or an open of a file's data: no space and a
// file held by another program each have their own.
[[noreturn]] void fail_io(int code, const std::filesystem::path& path) {
  // Tested first, so that a writer can catch OutOfSpace by type; its kind is still OSError.
  if (code == ENOSPC || code == EDQUOT) throw OutOfSpace(FailureKind::OSError, posix::os_error_text(code, path));
  if (code == ETXTBSY || code == EBUSY) throw detail::in_use(path);
  throw os_error(code, path);
}

// The fault a test set for this operation, as the system would fail with it.
void injected(FileOperation operation, const std::filesystem::path& path, std::uint64_t offset = UINT64_MAX) {
  // Returns only when no fault is set, since fail_io always throws.
  if (const int code = fault_code(detail::file_fault(operation, path, offset))) fail_io(code, path);
}

// The one place where a system status becomes a LinkStatus, so that the results of the different
// queries can be compared by same_file. Devices, FIFOs and sockets come out as `other`.
LinkStatus from_stat(const struct stat& st) {
  LinkStatus s;
  if (S_ISDIR(st.st_mode))
    s.type = FileType::directory;
  else if (S_ISREG(st.st_mode))
    s.type = FileType::regular;
  else if (S_ISLNK(st.st_mode))
    s.type = FileType::symlink;
  else
    s.type = FileType::other;
  // With no attributes here, the reparse point tests of the shared code are false, and a link is
  // known by its type alone.
  s.attributes = 0;
  s.link_count = static_cast<std::uint64_t>(st.st_nlink);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Widened before the multiplication, so that the product is computed in 64 bits: 2 s and 5 ns
  // give 2000000005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.file_index = static_cast<std::uint64_t>(st.st_ino);
  s.volume = static_cast<std::uint64_t>(st.st_dev);
  return s;
}

int fd_of(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

LinkStatus link_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw os_error(errno, path);
  return from_stat(st);
}

// A link that leads nowhere is "not found" here, while link_status describes the link itself.
LinkStatus followed_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw os_error(errno, path);
  return from_stat(st);
}

// The source gives up its descriptor, or both destructors would close the same number.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = INVALID; }

File& File::operator=(File&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then lose it.
  if (this != &other) {
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = INVALID;
  }
  return *this;
}

// A destructor cannot report a failed close, so a writer that must know calls close() first.
File::~File() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

void File::close() {
  if (handle_ == INVALID) return;
  const int fd = static_cast<int>(handle_);
  // Given up before the system call, whatever its outcome: the number may soon belong to another
  // file, which a second close from the destructor would hit. Calling close() again does nothing.
  handle_ = INVALID;
  // Linux has released the descriptor even when close is interrupted, so EINTR counts as closed
  // and is not tried again.
  if (::close(fd) != 0 && errno != EINTR) fail_io(errno, path_);
}

// Makes one successful read, which may give less than `size` before the end; read_at_most loops
// for that reason. Only an interrupted call is repeated, and the fault is asked once, not per
// attempt.
std::size_t File::read(void* buffer, std::size_t size) {
  injected(FileOperation::read, path_);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail_io(errno, path_);
  }
}

// Goes on after short reads until the buffer is full or the file ends, without moving the file's
// current position. For 10 bytes at offset 100, a first read of 4 is followed by one for 6 at 104.
std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  injected(FileOperation::read, path_, offset);
  std::size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io(errno, path_);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A short write is no failure: the loop goes on behind the bytes already taken. Each call names
// its own offset, so no shared position is involved. When a later part fails, the earlier parts
// stay in the file.
void File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  injected(FileOperation::write, path_, offset);
  std::size_t done = 0;
  const auto* in = static_cast<const char*>(data);
  while (done < size) {
    const ssize_t n = ::pwrite(static_cast<int>(handle_), in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io(errno, path_);
    }
    done += static_cast<std::size_t>(n);
  }
}

void File::sync() {
  // Goes through fail_io because a lack of space can show only at the flush, after the writes were
  // accepted.
  if (::fsync(static_cast<int>(handle_)) != 0) fail_io(errno, path_);
}

// Asks the descriptor, not the path, so the answer is about the opened file even if its name now
// stands for another.
LinkStatus file_status(const File& file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) throw os_error(errno, file.path());
  return from_stat(st);
}

std::int64_t change_time_ns(const File& file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) throw os_error(errno, file.path());
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

File open_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO swapped in after the first look from blocking the
  // open; the caller's identity test then refuses it.
  injected(FileOperation::open_for_reading, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A link at the end arrives here as ELOOP, so it becomes a Failure and no handle.
  if (fd < 0) fail_io(errno, path);
  const int flags = ::fcntl(fd, F_GETFL);
  // Back to blocking reads: File::read and read_at would throw on EAGAIN rather than wait. The
  // other status flags are kept as they were.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, path);
}

File open_for_reading_followed(const std::filesystem::path& path) {
  // O_NONBLOCK: see open_for_reading.
  injected(FileOperation::open_for_reading, path);
  // Differs from open_for_reading only in leaving out O_NOFOLLOW, so a link at the end leads to
  // its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail_io(errno, path);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, path);
}

File create_exclusive(const std::filesystem::path& path) {
  // O_EXCL makes the test for the name and the creation one step, and a link of that name counts
  // as existing even when it leads nowhere. The process's mask is taken off mode 0666.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno, path);
  return File(fd, path);
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int code = errno;
  // Only these three codes say that the flag or the call is not supported. Others, such as EEXIST
  // for a name already taken, are the real answer and must not reach the fallback.
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) throw os_error(code, to);
  // File systems without the no-replace rename: a hard link is created only
  // when the new name is free, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) throw os_error(errno, to);
  // Between the two calls the file has both names, and it keeps both when this removal fails.
  // Folders cannot take this way, as link refuses them.
  if (::unlink(from.c_str()) != 0) throw os_error(errno, from);
}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno, to);
}

// An existing name is an answer and not an error, whether a file, a folder or a link has it.
bool make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  throw os_error(errno, path);
}

void ensure_directory(const std::filesystem::path& path) {
  // Creates first and looks afterwards: a folder made by somebody else in between is then simply
  // accepted.
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // Kept because the status query below overwrites errno, and the creation's failure is the one to
  // report.
  const int code = errno;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw os_error(code, path);
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
  // The longest part that exists is resolved by the system; the rest is
  // put back behind it.
  std::filesystem::path existing = full;
  // Names cut from the end, the last one first, hence the reverse walk. For /srv/new/x where only
  // /srv exists, it holds x and new, and the result is /srv/new/x with /srv resolved.
  std::vector<std::filesystem::path> rest;
  for (;;) {
    // With a null buffer realpath allocates the result, which must go back through free once the
    // path has copied it.
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      std::filesystem::path out(real);
      ::free(real);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out.lexically_normal();
    }
    const int code = errno;
    // Only a missing part is cut off and tried again; a refused access or a loop of links is
    // thrown. The root has no relative part, so the loop ends there at the latest.
    if ((code != ENOENT && code != ENOTDIR) || !existing.has_relative_path()) throw os_error(code, path);
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

namespace {

int fd_of(const Directory& folder) { return static_cast<int>(folder.handle().native()); }

// A name that stands for exactly one entry of its folder.
const char* entry_name(const Directory& parent, const std::string& name) {
  // A slash would let the name lead through other folders, and a null byte would make the system
  // see a shorter name than the caller gave. The pointer returned is the string's own, so `name`
  // must outlive its use.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw os_error(EINVAL, parent.path() / name);
  return name.c_str();
}

// Reads the entries of an open folder; `dir` is closed on the way out.
std::vector<DirectoryEntry> read_entries(DIR* dir, const std::filesystem::path& path,
                                         const std::function<void(const DirectoryEntry&)>& each = {}) {
  // Takes over the stream together with the descriptor below it, also when something throws; a
  // caller must not close either after handing it in.
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
  const int fd = ::dirfd(dir);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because the status query below may leave a value behind.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw os_error(errno, path);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems give no type in the listing, so those entries are asked for their status
    // as well. A link that leads nowhere fails the query and counts as no folder.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      // A link counts as a folder when it leads to one, as the folder's own
      // listing shows it; it is never followed into.
      struct stat st {};
      is_dir = ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    // The listing's inode is not taken as the identity: on layered file
    // systems it may differ from the one a status query gives. Names are
    // opened as the bytes they are, so no name stands for another.
    entries.push_back({name, is_dir, 0, name, true, 0});
    // The reference is good only during the call, since the next push_back may move the entries. A
    // throw from here ends the listing and still closes the stream.
    if (each) each(entries.back());
  }
  return entries;
}

}  // namespace

std::vector<DirectoryEntry> list_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close can change errno. The descriptor is still ours at this point: it passes
    // to the stream only when fdopendir succeeds.
    const int code = errno;
    ::close(fd);
    throw os_error(code, path);
  }
  return read_entries(dir, path);
}

Directory open_directory(const std::filesystem::path& path) {
  // O_DIRECTORY refuses anything but a folder at the open itself, so no later type test is needed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path);
  return Directory(File(fd, path));
}

Directory open_directory_at(const Directory& parent, const std::string& name) {
  // Looked up from the parent's descriptor, so renaming a folder above cannot lead the walk
  // elsewhere.
  const int fd = ::openat(fd_of(parent), entry_name(parent, name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, parent.path() / name);
  return Directory(File(fd, parent.path() / name));
}

LinkStatus link_status_at(const Directory& parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(fd_of(parent), entry_name(parent, name), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw os_error(errno, parent.path() / name);
  return from_stat(st);
}

File open_for_reading_at(const Directory& parent, const std::string& name) {
  // O_NONBLOCK: see open_for_reading.
  injected(FileOperation::open_for_reading, parent.path() / name);
  const int fd =
      ::openat(fd_of(parent), entry_name(parent, name), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail_io(errno, parent.path() / name);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, parent.path() / name);
}

Directory open_directory_followed(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path);
  return Directory(File(fd, path));
}

// A folder with its own access gets mode 0700, otherwise 0777, each less the process's mask. The
// mode of a folder already there is not touched.
void ensure_directory_at(const Directory& parent, const std::string& name, NewEntryAccess access) {
  const char* entry = entry_name(parent, name);
  if (::mkdirat(fd_of(parent), entry, access == NewEntryAccess::own_protected ? 0700 : 0777) == 0) return;
  const int code = errno;
  struct stat st {};
  // Flag 0 follows a link, which is how a link to a folder is accepted.
  if (::fstatat(fd_of(parent), entry, &st, 0) == 0 && S_ISDIR(st.st_mode)) return;
  throw os_error(code, parent.path() / name);
}

// The access argument has no effect here: the mode is 0600 either way.
File create_exclusive_at(const Directory& parent, const std::string& name, NewEntryAccess) {
  const int fd =
      ::openat(fd_of(parent), entry_name(parent, name), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno, parent.path() / name);
  return File(fd, parent.path() / name);
}

// The open file is not consulted, as the system renames by name here. Both names are checked
// before the first call, so a bad one changes nothing.
void rename_no_replace_at(const File&, const Directory& parent, const std::string& from, const std::string& to) {
  const int dir = fd_of(parent);
  const char* old_name = entry_name(parent, from);
  const char* new_name = entry_name(parent, to);
  if (::renameat2(dir, old_name, dir, new_name, RENAME_NOREPLACE) == 0) return;
  const int code = errno;
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) throw os_error(code, parent.path() / to);
  // As rename_no_replace: a second name only where none stands, then the
  // first one goes.
  if (::linkat(dir, old_name, dir, new_name, 0) != 0) throw os_error(errno, parent.path() / to);
  if (::unlinkat(dir, old_name, 0) != 0) throw os_error(errno, parent.path() / from);
}

void rename_replacing_at(const File&, const Directory& parent, const std::string& from, const std::string& to) {
  const int dir = fd_of(parent);
  // Both names are looked up in one open folder, and the system swaps the entry in one step: a
  // reader finds the old file or the new one.
  if (::renameat(dir, entry_name(parent, from), dir, entry_name(parent, to)) != 0)
    throw os_error(errno, parent.path() / to);
}

// Always has a value here, which is why the listing marks its entries as converting.
std::optional<std::string> exact_name(const std::string& native) { return native; }

Directory open_directory_at(const Directory& parent, const DirectoryEntry& entry) {
  // The native name is a plain string on these systems, so this picks the overload that takes a
  // name, not itself.
  return open_directory_at(parent, entry.native);
}
LinkStatus link_status_at(const Directory& parent, const DirectoryEntry& entry) {
  return link_status_at(parent, entry.native);
}
File open_for_reading_at(const Directory& parent, const DirectoryEntry& entry) {
  return open_for_reading_at(parent, entry.native);
}

// A duplicated descriptor shares its position with the original, hence the rewind: without it a
// second listing would start where the first one ended. For the same reason two listings of one
// Directory must not run at once.
std::vector<DirectoryEntry> list_directory(const Directory& folder,
                                           const std::function<void(const DirectoryEntry&)>& each) {
  // The listing reads through a second descriptor of the same open folder,
  // from its start, so that the handle itself stays open for the walk.
  const int fd = ::fcntl(fd_of(folder), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno, folder.path());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    throw os_error(code, folder.path());
  }
  ::rewinddir(dir);
  return read_entries(dir, folder.path(), each);
}

void remove_held_file(const File& file, const Directory& parent, const std::string& name) {
  struct stat named {
  }, held{};
  if (::fstatat(fd_of(parent), entry_name(parent, name), &named, AT_SYMLINK_NOFOLLOW) != 0)
    throw os_error(errno, parent.path() / name);
  if (::fstat(fd_of(file), &held) != 0) throw os_error(errno, file.path());
  // Device and inode together identify a file; an inode number alone may occur again on another
  // volume. A different file under the name is left in place and reported.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    throw Failure(FailureKind::OSError, "Not the file that was written: '" + (parent.path() / name).string() + "'");
  if (::unlinkat(fd_of(parent), entry_name(parent, name), 0) != 0) throw os_error(errno, parent.path() / name);
}

namespace detail {

void remove_entry_at(const Directory& parent, const DirectoryEntry& entry) {
  const char* name = entry_name(parent, entry.native);
  // A link or a file goes by its name, never followed; a folder (which
  // unlinkat refuses) only when it is empty.
  if (::unlinkat(fd_of(parent), name, 0) == 0) return;
  const int code = errno;
  // The codes for a folder: Linux answers EISDIR, while POSIX names EPERM.
  if (code == EISDIR || code == EPERM) {
    // The system refuses a folder that still holds entries, and remove_empty_folder_at relies on
    // that for whatever arrives after its own look.
    if (::unlinkat(fd_of(parent), name, AT_REMOVEDIR) == 0) return;
    throw os_error(errno, parent.path() / entry.native);
  }
  throw os_error(code, parent.path() / entry.native);
}

}  // namespace detail

}  // namespace kavrel::platform
