#include "agent/nas_backup/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/nas_backup/guards.hpp"
#include "agent/nas_backup/read_back.hpp"
#include "agent/nas_backup/zip_writer.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"

namespace kavrel::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_PIECE = 1048576;
constexpr unsigned MAX_WORKERS = 8;

// "20250131T094502Z": the UTC time of the archive's name.
std::string utc_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{floor<seconds>(when - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Creates the folder and any missing parents; an existing folder is fine.
void make_directories(const fs::path& path) {
  try {
    platform::make_directory(path);
  } catch (const Failure& f) {
    const fs::path parent = path.parent_path();
    if (f.kind != FailureKind::NotFoundError || parent.empty() || parent == path) throw;
    make_directories(parent);
    platform::make_directory(path);
  }
}

// The path as the system names it in full. Share paths (\\host\share\...)
// are full already, and are left as they are.
fs::path full_path(const fs::path& path) {
  const std::string text = platform::from_path(path);
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (path.is_absolute() || (text.size() >= 2 && separator(text[0]) && separator(text[1]))) return path;
  return fs::absolute(path);
}

struct Counters {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t listed_files = 0;     // entries other than folders, as listings are read
  std::uint64_t listed_folders = 0;   // below the source
  std::uint64_t name_bytes = 0;       // of every member name and folder prefix listed
  Clock::time_point deadline;         // of copying
  Clock::time_point finish_deadline;  // of the test, the digest and the rename
};

constexpr const char* LIMIT_MESSAGE = "Backup size or time limit exceeded";
constexpr const char* FILE_LIMIT_MESSAGE = "Backup file limit exceeded";

// The longest member name (with its folders) that the common ZIP readers
// restore whole: Info-ZIP cuts longer paths short.
constexpr std::size_t MAX_MEMBER_NAME = 4095;

Clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

constexpr const char* CHANGED_MESSAGE = "Source changed during backup; retry when files are idle";
constexpr const char* REPLACED_MESSAGE = "Backup archive on the share is not the file that was written";
constexpr const char* ALTERED_MESSAGE = "Backup archive on the share was changed after it was written";

// What a write to the working file from outside would change, taken through
// the held handle: its size, its modification time, and its change time
// (which no one can set back); a rename may change the last.
struct WrittenStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t change_ns = 0;
  bool operator==(const WrittenStamp&) const = default;
};

WrittenStamp stamp_of(const platform::File& file) {
  const platform::LinkStatus status = platform::file_status(file);
  return {status.size, status.mtime_ns, platform::change_time_ns(file)};
}

// A folder of the walk, not yet opened: where it stands (its parent's open
// handle and its name there; the source by its path) and what its link test
// saw.
struct Folder {
  std::shared_ptr<const platform::Directory> parent;  // none for the source
  platform::DirectoryEntry entry;                     // its entry in the parent's listing
  fs::path path;                                      // for messages and seams
  std::string prefix;                                 // member name prefix, "" or ending in "/"
  platform::LinkStatus tested;

  platform::LinkStatus look_again() const {
    return parent ? platform::link_status_at(*parent, entry) : platform::link_status(path);
  }
};

// Every name of a listing must stand for its own entry alone: a name with no
// exact UTF-8 form, or one that the listing shows twice (names that the
// system maps onto one), would have another file archived in its place.
void expect_names_convert(const std::vector<platform::DirectoryEntry>& entries, const fs::path& folder) {
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (!entry.converts || !seen.insert(entry.name).second)
      throw validation_error("Folder holds names that are not valid UTF-16; rename them to back it up: '" +
                             platform::from_path(folder) + "'");
  }
}

// The entry looked at by its name must be the entry the listing gave.
bool is_listed_entry(const platform::DirectoryEntry& entry, const platform::LinkStatus& status) {
  return entry.file_id == 0 || entry.file_id == status.file_index;
}

struct Context {
  const SnapshotLimits& limits;
  const SnapshotSeams& seams;
  Counters counters;
  zip::Writer& writer;
  std::vector<std::uint8_t> buffer;

  Clock::time_point now() const { return seams.now ? seams.now() : Clock::now(); }

  void within_deadline() const {
    if (now() > counters.deadline) throw validation_error(LIMIT_MESSAGE);
  }

  // Each entry as its folder's listing reads it: a listing of any length
  // stops at the limits, and no name is taken that a reader would restore
  // cut short.
  void count_listed(const Folder& folder, const platform::DirectoryEntry& entry) {
    within_deadline();
    if (entry.is_directory ? ++counters.listed_folders > limits.max_folders
                           : ++counters.listed_files > limits.max_files)
      throw validation_error(FILE_LIMIT_MESSAGE);
    const std::size_t name = folder.prefix.size() + entry.name.size() + (entry.is_directory ? 1 : 0);
    if (name > MAX_MEMBER_NAME)
      throw validation_error("Folder holds names too long for ZIP readers (over " + std::to_string(MAX_MEMBER_NAME) +
                             " bytes with their folders); shorten them to back it up: '" +
                             platform::from_path(folder.path) + "'");
    counters.name_bytes += name;
    if (counters.name_bytes > limits.max_bytes || counters.bytes > limits.max_bytes - counters.name_bytes)
      throw validation_error(LIMIT_MESSAGE);
  }

  // Opens the folder without following anything; what is opened must be the
  // very folder that passed the link test, else a link has been put in its
  // place meanwhile.
  platform::Directory open_folder(const Folder& folder) const {
    platform::Directory opened;
    try {
      opened = folder.parent ? platform::open_directory_at(*folder.parent, folder.entry)
                             : platform::open_directory(folder.path);
    } catch (const Failure&) {
      // A no-follow open refuses a link with a system error of its own; the
      // link is what the operator should read about.
      if (link_refusal(folder.look_again())) throw validation_error(LINK_MESSAGE);
      throw;
    }
    const platform::LinkStatus status = platform::file_status(opened.handle());
    if (link_refusal(status) || status.type != platform::FileType::directory) throw validation_error(LINK_MESSAGE);
    // Another folder than was tested: a link put in its place (which some
    // systems open through, Wine among them), or a real folder moved in.
    if (!platform::same_file(status, folder.tested)) {
      bool link = false;
      try {
        link = link_refusal(folder.look_again()) || link_refusal(platform::link_status(folder.path));
      } catch (const Failure&) {
      }
      if (link) throw validation_error(LINK_MESSAGE);
      throw validation_error(CHANGED_MESSAGE);
    }
    return opened;
  }

  // After a folder's files: its name must still lead to the folder that was
  // walked, or the files came from a folder that had been moved aside.
  static void expect_in_place(const Folder& folder) {
    const platform::LinkStatus now = folder.look_again();
    if (link_refusal(now)) throw validation_error(LINK_MESSAGE);
    if (!platform::same_file(now, folder.tested)) throw validation_error(CHANGED_MESSAGE);
  }

  void archive_file(const platform::Directory& folder, const platform::DirectoryEntry& entry, const fs::path& path,
                    const std::string& member_name) {
    const platform::LinkStatus first = reject_links_at(folder, entry);
    if (!is_listed_entry(entry, first)) throw validation_error("File changed while opening backup");
    if (first.type != platform::FileType::regular) throw validation_error("Only regular files are supported");
    counters.files += 1;
    if (counters.files > limits.max_files) throw validation_error(FILE_LIMIT_MESSAGE);
    within_deadline();
    if (seams.before_open) seams.before_open(path);
    platform::File source;
    try {
      source = platform::open_for_reading_at(folder, entry);
    } catch (const Failure& f) {
      // A no-follow open refuses a link put in the file's place with a
      // system error of its own ("Too many levels of symbolic links"): the
      // link is what the operator should read about.
      std::optional<std::string> refusal;
      try {
        refusal = link_refusal(platform::link_status_at(folder, entry));
      } catch (const Failure&) {
      }
      if (refusal) throw validation_error(*refusal);
      throw;
    }
    try {
      writer.open_member(member_name, first.size);
      const platform::LinkStatus opened = platform::file_status(source);
      if (!platform::same_file(opened, first)) throw validation_error("File changed while opening backup");
      // The change time as well as the size and modification time: a program
      // that rewrites a file in place and sets its time back (encrypted
      // containers, some databases) leaves only this one moved.
      const std::int64_t changed = platform::change_time_ns(source);
      std::uint64_t of_file = 0;
      for (;;) {
        const std::size_t n = source.read(buffer.data(), buffer.size());
        if (n == 0) break;
        counters.bytes += n;
        if (counters.bytes > limits.max_bytes - counters.name_bytes) throw validation_error(LIMIT_MESSAGE);
        within_deadline();
        writer.write(buffer.data(), n);
        of_file += n;
        if (seams.after_piece) seams.after_piece(path, of_file);
      }
      if (platform::change_time_ns(source) != changed) throw validation_error(CHANGED_MESSAGE);
      writer.close_member();
      source.close();
    } catch (...) {
      // The member stays open: what was read of the file never becomes a
      // member of its own. The first failure is the one reported.
      try {
        source.close();
      } catch (...) {
      }
      throw;
    }
    const platform::LinkStatus after = platform::link_status_at(folder, entry);
    if (after.size != first.size || after.mtime_ns != first.mtime_ns) throw validation_error(CHANGED_MESSAGE);
  }

  // Top-down: a folder's subfolders are all checked before any of its files
  // is read and before the walk goes down into them. Every folder is held
  // open while its entries are read, and everything in it is named relative
  // to that handle, so no link is ever followed, not even one that replaces
  // a folder after its test. Only the folders on the way down stay open.
  void walk(const fs::path& root, const platform::LinkStatus& root_status) {
    std::vector<Folder> stack;
    stack.push_back({nullptr, {}, root, "", root_status});
    while (!stack.empty()) {
      const Folder folder = std::move(stack.back());
      stack.pop_back();
      within_deadline();
      if (seams.before_listing) seams.before_listing(folder.path);
      const auto handle = std::make_shared<const platform::Directory>(open_folder(folder));
      std::vector<platform::DirectoryEntry> listed = platform::list_directory(
          *handle, [&](const platform::DirectoryEntry& entry) { count_listed(folder, entry); });
      if (seams.after_listing) seams.after_listing(folder.path, listed);
      expect_names_convert(listed, folder.path);
      std::vector<platform::DirectoryEntry> subfolders, others;
      for (auto& entry : listed) (entry.is_directory ? subfolders : others).push_back(std::move(entry));
      std::vector<platform::LinkStatus> tested;
      tested.reserve(subfolders.size());
      for (const auto& sub : subfolders) {
        tested.push_back(reject_links_at(*handle, sub));
        if (!is_listed_entry(sub, tested.back())) throw validation_error(CHANGED_MESSAGE);
      }
      for (const auto& file : others)
        archive_file(*handle, file, folder.path / platform::to_path(file.name), folder.prefix + file.name);
      expect_in_place(folder);
      for (std::size_t i = subfolders.size(); i-- > 0;) {
        const std::string& name = subfolders[i].name;
        stack.push_back(
            {handle, subfolders[i], folder.path / platform::to_path(name), folder.prefix + name + "/", tested[i]});
      }
    }
  }
};

unsigned worker_count(const SnapshotSeams& seams) {
  unsigned n = seams.workers ? seams.workers : platform::usable_cpu_count();
  if (n < 1) n = 1;
  return n > MAX_WORKERS ? MAX_WORKERS : n;
}

// The members as the writer wrote them, for the read-back to hold the file to.
std::vector<zip::MemberInfo> written_members(const zip::Writer& writer) {
  std::vector<zip::MemberInfo> members;
  members.reserve(writer.entries().size());
  for (const auto& e : writer.entries())
    members.push_back({e.name, e.flags, zip::DEFLATE, e.crc, e.compressed, e.uncompressed, e.offset, e.pieces});
  return members;
}

// The destination folder, opened without following anything: it must be the
// very folder that passed the link test.
platform::Directory open_destination(const fs::path& path, const platform::LinkStatus& tested) {
  platform::Directory folder = platform::open_directory(path);
  const platform::LinkStatus opened = platform::file_status(folder.handle());
  if (link_refusal(opened) || opened.type != platform::FileType::directory || !platform::same_file(opened, tested))
    throw validation_error(LINK_MESSAGE);
  return folder;
}

}  // namespace

namespace {

// Makes a failed run's working file unreadable as an archive, through the
// handle that wrote it: its first bytes (the first member's signature, or
// the end record of an empty archive) and, where they were written, the end
// records are overwritten. Best effort: the failure that got here is the
// one reported.
void spoil(platform::File& file, std::uint64_t closed_size) {
  static constexpr std::uint8_t ZEROS[zip::END64_SIZE + zip::LOCATOR_SIZE + zip::END_SIZE] = {};
  try {
    file.write_at(0, ZEROS, 4);
    if (closed_size > 4) {
      const std::uint64_t n = std::min<std::uint64_t>(closed_size - 4, sizeof ZEROS);
      file.write_at(closed_size - n, ZEROS, static_cast<std::size_t>(n));
    }
  } catch (const Failure&) {
  }
}

// Steps 3 to 12, into the open destination folder.
nlohmann::ordered_json snapshot_into(const fs::path& source, const platform::LinkStatus& source_status,
                                     const platform::Directory& folder, const SnapshotLimits& limits,
                                     const SnapshotSeams& seams) {
  // 3. The names, from the UTC time and 8 secure random bytes.
  const std::string base = "kavrel-" + utc_stamp(std::chrono::system_clock::now()) + "-" +
                           platform::to_hex(platform::secure_random_bytes(8));
  const fs::path folder_path = full_path(folder.path());
  const std::string archive_name = base + ".zip";
  const std::string working_name = base + ".partial";
  const fs::path archive_path = folder_path / platform::to_path(archive_name);
  const fs::path working_path = folder_path / platform::to_path(working_name);

  // 4. Counters and the deadline.
  const unsigned workers = worker_count(seams);
  const auto now = [&seams] { return seams.now ? seams.now() : Clock::now(); };
  const Clock::time_point started = limits.started ? *limits.started : now();
  Counters counters;
  counters.deadline = started + seconds_of(limits.deadline_seconds);
  counters.finish_deadline = counters.deadline + seconds_of(limits.finish_seconds);
  const auto within_finish = [&] {
    if (now() > counters.finish_deadline) throw validation_error(LIMIT_MESSAGE);
  };

  // 5-8. The working file, created exclusively in the folder that was opened,
  // and the archive written into it, with access rules of its own: nothing
  // comes from the folder, so whoever made or owns a level of the share
  // cannot read the archive through it. This one handle holds the file
  // until it has its final name: others may read it, but neither write,
  // delete nor rename it meanwhile.
  platform::File working = platform::create_exclusive_at(folder, working_name, platform::NewEntryAccess::own_protected);
  // A failed run leaves nothing that reads as an archive, neither a closed
  // one of part of the tree nor one that failed its proof; a run that filled
  // the share gives its space back.
  std::uint64_t closed_size = 0;  // where the end records end, once written
  try {
    std::uint64_t files = 0, bytes = 0;
    std::vector<zip::MemberInfo> written;
    std::uint64_t archive_size = 0;
    {
      zip::Writer writer(working, workers);
      Context context{limits, seams, counters, writer, std::vector<std::uint8_t>(READ_PIECE)};
      // A failure here leaves the writer unclosed: the file gets no central
      // directory and no end records.
      context.walk(source, source_status);
      writer.close();
      closed_size = writer.position();
      files = context.counters.files;
      bytes = context.counters.bytes;
      written = written_members(writer);
      archive_size = writer.position();
    }
    // Share modes keep other clients of the share from writing to the file,
    // but not a program on the file server itself: a write after this point,
    // even to bytes the read-back has passed, fails the backup below.
    const WrittenStamp stamp = stamp_of(working);
    if (seams.after_writing) seams.after_writing(working_path);

    // 9-10. One read of the whole file through the same handle: every member
    // against its CRC-32 and what was written, and the digest of every byte.
    const zip::ReadBack check = zip::read_back(working, written, archive_size, workers, within_finish);
    if (seams.read_back) seams.read_back(check.bytes_read);
    if (check.failed_member) throw validation_error("Backup CRC verification failed");

    // The record names the archive by the destination's path, and the folder
    // may be moved or replaced while it is open (the archive would then lie
    // elsewhere): that path must still lead to the folder before the rename,
    // and to this very file after it. Where the system renames by path, a
    // rename after such a move fails, and that is reported the same way.
    const std::string moved_message =
        "Backup destination folder was moved or replaced during backup; the archive is not at '" +
        platform::from_path(archive_path) + "'";
    const platform::LinkStatus opened_folder = platform::file_status(folder.handle());
    const auto leads_to = [](const fs::path& path, const platform::LinkStatus& expected, platform::FileType type) {
      try {
        const platform::LinkStatus by_path = platform::link_status(path);
        return by_path.type == type && platform::same_file(by_path, expected);
      } catch (const Failure&) {
        return false;
      }
    };
    const auto folder_in_place = [&] { return leads_to(folder_path, opened_folder, platform::FileType::directory); };

    // 11. The final name, never replacing anything. Where the system renames
    // by path rather than by handle, a file put in the working file's place
    // would be renamed instead: the file now under the archive name must be
    // the very file that was written, tested and hashed.
    // Times that moved after the writing are either the system's own late
    // update for our writes (a file server may set them when it gets round to
    // it) or someone else's write: the file is then read once more, and must
    // hold the same bytes and stay as it is meanwhile. A changed size is never
    // ours.
    WrittenStamp proven = stamp_of(working);
    if (proven.size != stamp.size) throw validation_error(ALTERED_MESSAGE);
    if (proven != stamp) {
      bool same = false;
      try {
        const zip::ReadBack again = zip::read_back(working, written, archive_size, workers, within_finish);
        same = !again.failed_member && again.sha256 == check.sha256;
      } catch (const Failure&) {
        within_finish();  // a finish out of time stays that failure; anything else is the change
      }
      if (!same || stamp_of(working) != proven) throw validation_error(ALTERED_MESSAGE);
    }
    within_finish();
    if (!folder_in_place()) throw validation_error(moved_message);
    // Just before the rename, the working name must still be this file:
    // where the system renames by name, another file put there would get
    // the archive's name.
    try {
      const platform::LinkStatus by_name = platform::link_status_at(folder, working_name);
      if (by_name.type != platform::FileType::regular || !platform::same_file(by_name, platform::file_status(working)))
        throw validation_error(REPLACED_MESSAGE);
    } catch (const Failure& f) {
      if (f.kind == FailureKind::ValidationError) throw;
      throw validation_error(REPLACED_MESSAGE);
    }
    try {
      platform::rename_no_replace_at(working, folder, working_name, archive_name);
    } catch (const Failure&) {
      if (!folder_in_place()) throw validation_error(moved_message);
      throw;
    }
    const platform::LinkStatus held = platform::file_status(working);
    platform::LinkStatus named;
    try {
      named = platform::link_status_at(folder, archive_name);
    } catch (const Failure&) {
      throw validation_error(REPLACED_MESSAGE);
    }
    if (named.type != platform::FileType::regular || !platform::same_file(named, held))
      throw validation_error(REPLACED_MESSAGE);
    if (held.size != proven.size || held.mtime_ns != proven.mtime_ns) throw validation_error(ALTERED_MESSAGE);
    if (!leads_to(archive_path, held, platform::FileType::regular)) throw validation_error(moved_message);
    working.close();

    nlohmann::ordered_json record;
    record["archive"] = platform::from_path(archive_path);
    record["files"] = files;
    record["bytes"] = bytes;
    record["sha256"] = check.sha256;
    record["integrity"] = "zip_crc_verified";
    record["retention"] = "Managed on NAS; no automatic deletion by Kavrel";
    return record;
  } catch (const platform::OutOfSpace&) {
    try {
      platform::remove_held_file(working, folder, working_name);
    } catch (const Failure&) {
      spoil(working, closed_size);
    }
    try {
      working.close();
    } catch (...) {
    }
    throw;
  } catch (...) {
    spoil(working, closed_size);
    try {
      working.close();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

nlohmann::ordered_json snapshot_directory(const fs::path& source, const fs::path& destination,
                                          const SnapshotLimits& limits, const SnapshotSeams& seams) {
  // 1-2. The source and the destination folder, neither of them a link.
  const platform::LinkStatus source_status = reject_links(source);
  make_directories(destination);
  const platform::LinkStatus destination_status = reject_links(destination);
  if (destination_status.type != platform::FileType::directory)
    throw Failure(FailureKind::OSError, "Not a directory: '" + platform::from_path(destination) + "'");
  const platform::Directory folder = open_destination(full_path(destination), destination_status);
  return snapshot_into(source, source_status, folder, limits, seams);
}

nlohmann::ordered_json snapshot_directory(const fs::path& source, const platform::Directory& destination,
                                          const SnapshotLimits& limits, const SnapshotSeams& seams) {
  const platform::LinkStatus source_status = reject_links(source);
  const platform::LinkStatus destination_status = platform::file_status(destination.handle());
  if (link_refusal(destination_status) || destination_status.type != platform::FileType::directory)
    throw validation_error(LINK_MESSAGE);
  return snapshot_into(source, source_status, destination, limits, seams);
}

}  // namespace kavrel::agent
