// File-system services for code that must never be redirected: the status of
// a path without following a link at its end, the status of an open file,
// files opened without following a final link, exclusive creation, a rename
// that never replaces, and directory listings that do not follow links.
//
// Every failure is thrown as Failure(FailureKind::OSError) with the system's own text
// and the path, except a status query that finds nothing at the path (or on
// the way to it), which throws Failure(FailureKind::NotFoundError) so that callers can
// tell "not there" from "not allowed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"

namespace kavrel::platform {

class Directory;

enum class FileType { directory, regular, symlink, other };

// Windows' FILE_ATTRIBUTE_REPARSE_POINT: junctions, mount points, symbolic
// links and every other reparse point carry it.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400;

struct LinkStatus {
  FileType type = FileType::other;
  std::uint32_t attributes = 0;  // Windows file attributes; 0 where the system has none
  std::uint64_t link_count = 0;  // hard links
  std::uint64_t size = 0;        // bytes
  std::int64_t mtime_ns = 0;     // last modification, whole nanoseconds since 1970-01-01 UTC
  std::uint64_t file_index = 0;  // inode / file index
  std::uint64_t volume = 0;      // device / volume serial number
};

// Whether two statuses describe one file: the same identity on the same
// volume (the other fields may differ between two looks at it).
inline bool same_file(const LinkStatus& a, const LinkStatus& b) {
  return a.file_index == b.file_index && a.volume == b.volume;
}

// Status of the path itself: a symbolic link, junction or other reparse point
// at the end of the path is described, not followed.
LinkStatus link_status(const std::filesystem::path& path);
// Status of what the path leads to, following links.
LinkStatus followed_status(const std::filesystem::path& path);

// An open file, closed when the owner goes away. Reads and writes either go
// on from the current position or name their own offset; the two kinds are
// not meant to be mixed on one file.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != INVALID; }
  const std::filesystem::path& path() const { return path_; }
  std::intptr_t native() const { return handle_; }

  // Up to `size` bytes; 0 only at the end of the file.
  std::size_t read(void* buffer, std::size_t size);
  // Up to `size` bytes from `offset`; fewer only at the end of the file.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size);
  // All bytes at `offset`. Safe to call from several threads on one file.
  void write_at(std::uint64_t offset, const void* data, std::size_t size);
  // Flushes the system's buffers of this file to the storage.
  void sync();
  // Closes now and reports a failure of the close itself.
  void close();

  static constexpr std::intptr_t INVALID = -1;

 private:
  std::intptr_t handle_ = INVALID;
  std::filesystem::path path_;
};

// Thrown (as an OSError with the system's text) by a write, a flush or a
// close that fails for want of space or of quota on the volume, so that the
// writer can give back what it took.
struct OutOfSpace : Failure {
  using Failure::Failure;
};

// Removes `file`, open and standing in `parent` as `name`. On Windows this
// goes through the file's own handle (which needs its delete right; the
// name goes when the handle is closed); elsewhere through the name,
// relative to the folder, and only while that name is still this file.
void remove_held_file(const File& file, const Directory& parent, const std::string& name);

// For tests: failures of the system stood in for. Every open for reading,
// read and write of a File asks the faults set here before it goes to the
// system, with the file's path and the offset of a positioned transfer
// (UINT64_MAX for one from the current position); a fault makes it fail as
// the system fails with that error. Set and cleared while no file is in use
// on another thread.
enum class FileOperation { open_for_reading, read, write };
enum class FileFault { none, io_error, no_space, in_use };
using FileFaults =
    std::function<FileFault(FileOperation operation, const std::filesystem::path& path, std::uint64_t offset)>;
void set_file_faults(FileFaults faults);

// Status of an open file (the same fields as link_status).
LinkStatus file_status(const File& file);
// When the open file's data or status last changed, whole nanoseconds since
// 1970-01-01 UTC: the change time, which, unlike the modification time, no
// program can set back.
std::int64_t change_time_ns(const File& file);

// Opens an existing file for reading without following a link at the end of
// the path (on Windows the reparse point itself is opened, so that its
// identity differs from any target's).
File open_for_reading(const std::filesystem::path& path);
// Creates a new file for writing; fails when anything of that name exists.
File create_exclusive(const std::filesystem::path& path);
// Renames within one folder; fails when the new name exists already.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames within one folder, replacing a file that has the new name: one
// rename of the system's, so the name holds the old file or the new one.
// On Windows both names go to the system in their extended-length form, so
// the length of neither is limited.
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates one folder (its parent must exist). Returns false when the name
// exists already (as anything); the caller checks what stands there.
bool make_directory(const std::filesystem::path& path);
// Creates one folder (its parent must exist), or accepts the folder that
// stands there already, also one reached through a link. When the creation
// fails and no folder stands there (a file of that name, access refused),
// the creation's own failure is thrown.
void ensure_directory(const std::filesystem::path& path);

// The path made absolute, with every link and reparse point on the way
// resolved (the part of the path that does not exist is kept as written,
// with "." and ".." taken out).
std::filesystem::path resolved_path(const std::filesystem::path& path);

struct DirectoryEntry {
  std::string name;              // a bare name: UTF-8 on Windows, the name's own bytes elsewhere
  bool is_directory;             // a folder, or a link or reparse point that leads to one
  std::uint32_t attributes = 0;  // Windows file attributes as the listing shows them; 0 elsewhere
  // The name exactly as the listing gave it (UTF-16 on Windows): entries
  // are opened by it, never by a converted form.
  std::filesystem::path::string_type native = {};
  // False for a name with no exact UTF-8 form (a Windows name that holds an
  // unpaired surrogate, as NTFS allows); `name` then has U+FFFD in its place
  // and may be another entry's name.
  bool converts = true;
  // The entry's file identity as the listing gave it; 0 where it gives none.
  std::uint64_t file_id = 0;
};

// The exact UTF-8 form of a name as a listing gives it, or nothing when it
// has none (on Windows: an unpaired surrogate). Elsewhere names are bytes
// and are given back as they are.
std::optional<std::string> exact_name(const std::filesystem::path::string_type& native);
// The entries of one folder in the order the file system lists them, without
// "." and "..".
std::vector<DirectoryEntry> list_directory(const std::filesystem::path& path);

// An open folder. A walk that holds the folder open and names everything
// below it relative to this handle can never be led elsewhere by a folder
// that is renamed, or replaced by a link, above or at it while it works.
class Directory {
 public:
  Directory() = default;
  explicit Directory(File handle) : handle_(std::move(handle)) {}
  bool is_open() const { return handle_.is_open(); }
  const File& handle() const { return handle_; }
  const std::filesystem::path& path() const { return handle_.path(); }

 private:
  File handle_;
};

// Opens a folder by path without following a link at the end of the path (a
// link or reparse point there is opened itself, or refused by the system).
Directory open_directory(const std::filesystem::path& path);
// The names below are single entries of `parent` (no separators, never "."
// or ".."), and nothing at their end is followed.
Directory open_directory_at(const Directory& parent, const std::string& name);
LinkStatus link_status_at(const Directory& parent, const std::string& name);
File open_for_reading_at(const Directory& parent, const std::string& name);
// The same for an entry of the folder's listing, named by the listing's own
// form of its name.
Directory open_directory_at(const Directory& parent, const DirectoryEntry& entry);
LinkStatus link_status_at(const Directory& parent, const DirectoryEntry& entry);
File open_for_reading_at(const Directory& parent, const DirectoryEntry& entry);
// The entries of an open folder, as list_directory gives them. `each`, when
// given, is shown every entry as soon as it has been read, before the next
// is, and may throw to stop the listing (a limit on what a listing may hold).
std::vector<DirectoryEntry> list_directory(const Directory& folder,
                                           const std::function<void(const DirectoryEntry&)>& each = {});

// Opens a folder by path, following links on the way and at its end (a
// share root, which may itself be a link of the server's).
Directory open_directory_followed(const std::filesystem::path& path);
// What a new file or folder's access comes from: the folder it is made in,
// or its own protected rules (share_entry_rules of protected_folder.hpp).
enum class NewEntryAccess { inherited, own_protected };

// Creates one folder in an open folder, or accepts the folder that stands
// there already, also one reached through a link (the caller tests it). When
// the creation fails and no folder stands there (a file of that name, access
// refused), the creation's own failure is thrown. `access` applies to a
// folder made here; one that stood there keeps its own.
void ensure_directory_at(const Directory& parent, const std::string& name,
                         NewEntryAccess access = NewEntryAccess::inherited);

// Creates a new file in an open folder, for reading and writing; fails when
// anything of that name exists there. While this handle is open nobody else
// may write to the file, delete it or rename it (on Windows; other systems
// have no such sharing rules, and there the file is made readable and
// writable by its owner alone, whatever the process's file mode mask).
File create_exclusive_at(const Directory& parent, const std::string& name,
                         NewEntryAccess access = NewEntryAccess::inherited);
// Gives `file`, open and standing in `parent` as `from`, the name `to` in
// the same folder; fails when an entry of that name exists, which is never
// replaced. On Windows the rename goes through the file's own handle;
// elsewhere through the two names, relative to the folder's handle. Some
// systems rename by handle through the path the file was opened by (Wine
// among them), so the caller checks afterwards that `to` is its file.
void rename_no_replace_at(const File& file, const Directory& parent, const std::string& from, const std::string& to);
// The same, replacing the entry that has the new name (a link there is
// replaced itself, never followed); a folder of that name is not replaced.
void rename_replacing_at(const File& file, const Directory& parent, const std::string& from, const std::string& to);

// Removes the entry `name` of `parent` with everything below it, walking
// each folder through its own open handle. A link, junction or other
// reparse point, at the entry or anywhere below it, is removed itself (where
// the system lets it be) and never followed into, so that nothing outside
// the tree is touched. A tree deeper than MAX_REMOVED_DEPTH folders below
// the entry fails where it goes deeper (what was removed by then stays
// removed). Returns false when nothing of that name stands in `parent`;
// throws Failure(OSError) when something could not be removed.
inline constexpr int MAX_REMOVED_DEPTH = 128;
bool remove_tree_at(const Directory& parent, const std::string& name);
// Removes the entry `name` of `parent` when it is an empty folder, or a link
// or reparse point (removed itself, never followed); false when it holds
// anything, is a file, or nothing of that name stands there.
bool remove_empty_folder_at(const Directory& parent, const std::string& name);
// The entry `name` of `parent`, with the listing's view of it (on Windows
// its attributes as the folder lists it, which may mark a link that its
// own handle does not show); nothing when no entry has that name.
std::optional<DirectoryEntry> find_entry(const Directory& parent, const std::string& name);
// Whether an entry is a link, junction or other reparse point by the
// listing's view or by its own status (at `parent`), never to be followed.
bool is_link_entry(const Directory& parent, const DirectoryEntry& entry);

// Creates the file `path`, which must not exist (create_exclusive), with
// `bytes` in it. Throws Failure(OSError).
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// What `file` holds from where it stands, up to `limit` + 1 bytes: more
// than `limit` says that it holds more. Throws Failure(OSError).
std::string read_at_most(File& file, std::size_t limit);

// Opens an existing file for reading, following links on the way and at the
// end of the path; a FIFO never blocks the open.
File open_for_reading_followed(const std::filesystem::path& path);

// What a link at the end of a bounded read's path does: the read is refused
// (on Windows the reparse point itself is opened, elsewhere the open fails),
// or it reads the link's target.
enum class FinalLink { refused, followed };
// Why a bounded read gave nothing; the caller words it.
enum class ReadRefusal { cannot_read, not_regular, too_large };
struct ReadRefused : Failure {
  ReadRefused(ReadRefusal why, const Failure& detail) : Failure(detail), reason(why) {}
  ReadRefusal reason;
};
// The whole of one regular file of at most `limit` bytes, read through one
// handle: its type and size are taken from the open handle and the read
// stops past `limit`, so a file that grows meanwhile is refused too. Throws
// ReadRefused: cannot_read (the system's failure to open or read, whose
// kind and text it keeps), not_regular (a folder, a device, a FIFO, a link)
// or too_large (ValueError).
std::string read_file_bounded(const std::filesystem::path& path, std::size_t limit, FinalLink link);
// The same for the entry `name` of an open folder; nothing at its end is
// followed.
std::string read_file_bounded(const Directory& folder, const std::string& name, std::size_t limit);

// Writes `bytes` as the file `name` of `folder`: created exclusively under a
// working name of its own, written whole and flushed, then given `name`
// through the same handle, replacing what has that name (a link there is
// replaced, never written through). A file that cannot be written whole
// never gets the name, and its working name goes again. Throws
// Failure(OSError).
void write_file_replacing_at(const Directory& folder, const std::string& name, std::string_view bytes);

}  // namespace kavrel::platform
