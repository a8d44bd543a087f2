/*
 * Reads whole files under a size limit, writes a file so that its name changes over only after the
 * bytes are flushed, and removes folder trees without walking through links. Both bounded reads
 * open a file and then share read_whole, which judges type and size from the open handle and words
 * refusals as ReadRefused. Removal takes an entry from the parent's listing and asks is_link_entry
 * before it opens a folder. The state kept between calls is the set of test faults, which
 * file_fault looks up.
 */
#include "platform/file_status.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status_detail.hpp"

namespace kavrel::platform {
namespace {

// Looked at on every transfer: one load when no faults are set.
std::atomic<bool> faults_set{false};
// Held in a function-local static, so it is built at first use, whatever the order in which
// globals are initialised.
std::unique_ptr<FileFaults>& faults() {
  static std::unique_ptr<FileFaults> set;
  return set;
}

}  // namespace

// The flag goes down before the pointer is replaced and up again only once the new set stands, so
// a raised flag means a set to call. An empty function clears the faults: the pointer becomes null
// and the flag stays down.
void set_file_faults(FileFaults given) {
  faults_set.store(false);
  faults() = given ? std::make_unique<FileFaults>(std::move(given)) : nullptr;
  faults_set.store(faults() != nullptr);
}

namespace detail {

FileFault file_fault(FileOperation operation, const std::filesystem::path& path, std::uint64_t offset) {
  // The acquire pairs with the store in set_file_faults: whoever sees true also sees the pointer
  // written before it.
  if (!faults_set.load(std::memory_order_acquire)) return FileFault::none;
  return (*faults())(operation, path, offset);
}

Failure in_use(const std::filesystem::path& path) {
  return Failure(FailureKind::OSError, "'" + from_path(path) + "' is in use by another program");
}

}  // namespace detail

// The explicit close matters: the destructor would drop a failure that the system reports only on
// closing.
void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  File file = create_exclusive(path);
  file.write_at(0, bytes.data(), bytes.size());
  file.close();
}

std::string read_at_most(File& file, std::size_t limit) {
  // The buffer grows as the bytes come: a small file takes a small one,
  // whatever the limit.
  constexpr std::size_t FIRST_BUFFER = 64 * 1024;
  // One byte past the limit tells "exactly full" from "more". `limit` must be below SIZE_MAX, or
  // the sum wraps to 0 and nothing is read.
  const std::size_t most = limit + 1;
  std::string text;
  std::size_t got = 0;
  while (got < most) {
    // Grows only when full, so read is never asked for 0 bytes and a 0 from it means the end. With
    // a limit of 200000 the sizes are 65536, 131072 and then 200001.
    if (got == text.size()) text.resize(std::min(most, std::max(FIRST_BUFFER, 2 * text.size())));
    const std::size_t n = file.read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

namespace {

std::string read_whole(File& file, std::size_t limit) {
  // Only builds the exception; the throw stands at each place of use.
  const auto refused = [&](ReadRefusal why, const std::string& text) {
    return ReadRefused(why, Failure(FailureKind::ValueError, text + ": " + from_path(file.path())));
  };
  LinkStatus status;
  try {
    status = file_status(file);
  } catch (const Failure& f) {
    throw ReadRefused(ReadRefusal::cannot_read, f);
  }
  if (status.type != FileType::regular) throw refused(ReadRefusal::not_regular, "Not a regular file");
  const std::string too_large = "Larger than " + std::to_string(limit) + " bytes";
  // Refuses by the reported size before a byte is read.
  if (status.size > limit) throw refused(ReadRefusal::too_large, too_large);
  std::string text;
  try {
    text = read_at_most(file, limit);
  } catch (const Failure& f) {
    throw ReadRefused(ReadRefusal::cannot_read, f);
  }
  // The reported size may be out of date or too small, so the bytes received decide. With a limit
  // of 100, a file that grew from 100 to 150 bytes gives 101 here and is refused.
  if (text.size() > limit) throw refused(ReadRefusal::too_large, too_large);
  return text;
}

}  // namespace

std::string read_file_bounded(const std::filesystem::path& path, std::size_t limit, FinalLink link) {
  File file;
  try {
    file = link == FinalLink::followed ? open_for_reading_followed(path) : open_for_reading(path);
  } catch (const Failure& f) {
    throw ReadRefused(ReadRefusal::cannot_read, f);
  }
  return read_whole(file, limit);
}

std::string read_file_bounded(const Directory& folder, const std::string& name, std::size_t limit) {
  File file;
  try {
    file = open_for_reading_at(folder, name);
  } catch (const Failure& f) {
    throw ReadRefused(ReadRefusal::cannot_read, f);
  }
  return read_whole(file, limit);
}

void write_file_replacing_at(const Directory& folder, const std::string& name, std::string_view bytes) {
  const std::string working = name + "." + to_hex(secure_random_bytes(8)) + ".partial";
  // Made outside the try: when the creation fails, the working name is not ours and must not be
  // removed.
  File file = create_exclusive_at(folder, working);
  try {
    file.write_at(0, bytes.data(), bytes.size());
    // Flushed before the rename, so that the name is not given to bytes the storage may still
    // lose.
    file.sync();
    rename_replacing_at(file, folder, working, name);
    file.close();
  } catch (...) {
    // Closed first: while this handle is open nobody may delete the file.
    try {
      file.close();
    } catch (const Failure&) {
    }
    // The error_code form does not throw on a system failure, so the rethrow below still reports
    // the first one.
    std::error_code ignored;
    std::filesystem::remove(folder.path() / to_path(working), ignored);
    throw;
  }
}

std::optional<DirectoryEntry> find_entry(const Directory& parent, const std::string& name) {
  for (const auto& entry : list_directory(parent))
    if (entry.converts && entry.name == name) return entry;
  return std::nullopt;
}

bool is_link_entry(const Directory& parent, const DirectoryEntry& entry) {
  // The listing's mark is enough by itself; without it the entry's own status is asked, which
  // throws when the entry has gone.
  if (entry.attributes & REPARSE_POINT_ATTRIBUTE) return true;
  const LinkStatus status = link_status_at(parent, entry);
  return status.type == FileType::symlink || (status.attributes & REPARSE_POINT_ATTRIBUTE) != 0;
}

namespace {

// Works depth first: a folder's children go before the folder, which can only be removed empty.
// Each level holds one folder open, so the depth limit bounds both the handles and the stack.
void remove_entry_tree(const Directory& parent, const DirectoryEntry& entry, int depth) {
  if (!is_link_entry(parent, entry) && link_status_at(parent, entry).type == FileType::directory) {
    // The named entry has depth 0. A folder at depth 128 is still walked and one at 129 fails,
    // while a plain file at 129 goes, since only folders are tested.
    if (depth > MAX_REMOVED_DEPTH)
      throw Failure(FailureKind::OSError,
                    "Too many folders below one another to remove: '" + from_path(parent.path() / entry.native) + "'");
    std::optional<Directory> folder;
    try {
      folder = open_directory_at(parent, entry);
    } catch (const Failure&) {
      // No longer a folder (a link put in its place since): removed as it is.
    }
    // What was opened is the folder itself, not a reparse point that took
    // its place meanwhile.
    if (folder) {
      const LinkStatus opened = file_status(folder->handle());
      if (opened.type == FileType::directory && (opened.attributes & REPARSE_POINT_ATTRIBUTE) == 0) {
        // An entry that will not go (too deep, held open) keeps its folder,
        // never its siblings: they go all the same, and the first failure
        // is told once the folder has been walked.
        std::optional<Failure> first;
        // The listing is complete before the first removal, so deleting children cannot disturb
        // it.
        for (const auto& child : list_directory(*folder)) {
          try {
            remove_entry_tree(*folder, child, depth + 1);
          } catch (const Failure& f) {
            if (!first) first = f;
          }
        }
        // Thrown before the folder's own removal, which would fail as not empty and hide the
        // cause.
        if (first) throw *first;
      }
    }
  }
  // The folder's handle went out of scope with the block above, so it is closed by now.
  detail::remove_entry_at(parent, entry);
}

}  // namespace

bool remove_tree_at(const Directory& parent, const std::string& name) {
  const auto entry = find_entry(parent, name);
  if (!entry) return false;
  remove_entry_tree(parent, *entry, 0);
  return true;
}

bool remove_empty_folder_at(const Directory& parent, const std::string& name) {
  const auto entry = find_entry(parent, name);
  if (!entry) return false;
  if (!is_link_entry(parent, *entry)) {
    // A file must be turned away here, because remove_entry_at would delete it.
    if (link_status_at(parent, *entry).type != FileType::directory) return false;
    // Something may be added after this look; the removal below then fails, as it takes a folder
    // only when empty.
    if (!list_directory(open_directory_at(parent, *entry)).empty()) return false;
  }
  detail::remove_entry_at(parent, *entry);
  return true;
}

}  // namespace kavrel::platform
