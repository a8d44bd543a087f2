#include "agent/nas_backup/snapshot.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "agent/nas_backup/guards.hpp"
#include "agent/nas_backup/zip.hpp"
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
  Clock::time_point deadline;
};

struct Context {
  std::uint64_t max_bytes;
  std::uint64_t max_files;
  const SnapshotSeams& seams;
  Counters counters;
  zip::Writer& writer;
  std::vector<std::uint8_t> buffer;

  Clock::time_point now() const { return seams.now ? seams.now() : Clock::now(); }

  void archive_file(const fs::path& path, const std::string& member_name) {
    const platform::LinkStatus first = reject_links(path);
    if (first.type != platform::FileType::regular) throw validation_error("Only regular files are supported");
    counters.files += 1;
    if (counters.files > max_files) throw validation_error("Backup file limit exceeded");
    if (seams.before_open) seams.before_open(path);
    platform::File source = platform::open_for_reading(path);
    try {
      writer.open_member(member_name);
      const platform::LinkStatus opened = platform::file_status(source);
      if (opened.file_index != first.file_index || opened.volume != first.volume)
        throw validation_error("File changed while opening backup");
      std::uint64_t of_file = 0;
      for (;;) {
        const std::size_t n = source.read(buffer.data(), buffer.size());
        if (n == 0) break;
        counters.bytes += n;
        if (counters.bytes > max_bytes || now() > counters.deadline)
          throw validation_error("Backup size or time limit exceeded");
        writer.write(buffer.data(), n);
        of_file += n;
        if (seams.after_piece) seams.after_piece(path, of_file);
      }
      writer.close_member();
      source.close();
    } catch (...) {
      // The member is closed first so that the working file stays a whole
      // archive of what was written; the first failure is the one reported.
      try {
        writer.close_member();
      } catch (...) {
      }
      try {
        source.close();
      } catch (...) {
      }
      throw;
    }
    const platform::LinkStatus after = platform::link_status(path);
    if (after.size != first.size || after.mtime_ns != first.mtime_ns)
      throw validation_error("Source changed during backup; retry when files are idle");
  }

  // Top-down: a folder's subfolders are all checked before any of its files
  // is read and before the walk goes down into them; links are never followed.
  void walk(const fs::path& root) {
    struct Pending {
      fs::path path;
      std::string prefix;  // member name prefix, "" or ending in "/"
    };
    std::vector<Pending> stack{{root, ""}};
    while (!stack.empty()) {
      Pending folder = std::move(stack.back());
      stack.pop_back();
      std::vector<platform::DirectoryEntry> subfolders, others;
      for (auto& entry : platform::list_directory(folder.path))
        (entry.is_directory ? subfolders : others).push_back(std::move(entry));
      for (const auto& sub : subfolders) reject_links(folder.path / platform::to_path(sub.name));
      for (const auto& file : others) archive_file(folder.path / platform::to_path(file.name), folder.prefix + file.name);
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
        stack.push_back({folder.path / platform::to_path(it->name), folder.prefix + it->name + "/"});
    }
  }
};

unsigned worker_count(const SnapshotSeams& seams) {
  unsigned n = seams.workers ? seams.workers : platform::usable_cpu_count();
  if (n < 1) n = 1;
  return n > MAX_WORKERS ? MAX_WORKERS : n;
}

std::string sha256_of_file(const fs::path& path) {
  platform::File file = platform::open_for_reading(path);
  platform::Sha256 hash;
  std::vector<std::uint8_t> buffer(READ_PIECE);
  while (std::size_t n = file.read(buffer.data(), buffer.size())) hash.update(buffer.data(), n);
  file.close();
  return platform::to_hex(hash.finish());
}

}  // namespace

nlohmann::ordered_json snapshot_directory(const fs::path& source, const fs::path& destination, std::uint64_t max_bytes,
                                          std::uint64_t max_files, double deadline_seconds, const SnapshotSeams& seams) {
  // 1-2. The source and the destination folder, neither of them a link.
  reject_links(source);
  make_directories(destination);
  if (reject_links(destination).type != platform::FileType::directory)
    throw Failure(FailureKind::OSError, "Not a directory: '" + platform::from_path(destination) + "'");

  // 3. The names, from the UTC time and 8 secure random bytes.
  const std::string base =
      "kavrel-" + utc_stamp(std::chrono::system_clock::now()) + "-" + platform::to_hex(platform::secure_random_bytes(8));
  const fs::path folder = full_path(destination);
  const fs::path archive_path = folder / platform::to_path(base + ".zip");
  const fs::path working_path = folder / platform::to_path(base + ".partial");

  // 4. Counters and the deadline.
  const unsigned workers = worker_count(seams);
  const auto clock_now = seams.now ? seams.now() : Clock::now();
  Counters counters;
  counters.deadline = clock_now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_seconds));

  // 5-8. The working file, created exclusively, and the archive written into it.
  platform::File working = platform::create_exclusive(working_path);
  std::uint64_t files = 0, bytes = 0;
  {
    zip::Writer writer(working, workers);
    Context context{max_bytes, max_files, seams, counters, writer, std::vector<std::uint8_t>(READ_PIECE)};
    try {
      context.walk(source);
    } catch (...) {
      // What was written stays behind as a closed archive under the working name.
      try {
        writer.close();
      } catch (...) {
      }
      try {
        working.close();
      } catch (...) {
      }
      throw;
    }
    writer.close();
    files = context.counters.files;
    bytes = context.counters.bytes;
  }
  working.close();

  // 9. Every member read back to its end against its CRC-32.
  if (zip::test_archive(working_path, workers)) throw validation_error("Backup CRC verification failed");
  // 10. The digest of the whole file.
  const std::string digest = sha256_of_file(working_path);
  // 11. The final name, never replacing anything.
  platform::rename_no_replace(working_path, archive_path);

  nlohmann::ordered_json record;
  record["archive"] = platform::from_path(archive_path);
  record["files"] = files;
  record["bytes"] = bytes;
  record["sha256"] = digest;
  record["integrity"] = "zip_crc_verified";
  record["retention"] = "Managed on NAS; no automatic deletion by Kavrel";
  return record;
}

}  // namespace kavrel::agent
