// The snapshot archiver: one local folder into one verified ZIP archive in a
// folder on the share. Every file must be a regular file with a single hard
// link that does not change while it is copied, every folder a real folder;
// any doubt fails the whole snapshot. Nothing in the destination is ever
// truncated or replaced: the archive is written under its own ".partial"
// name, tested, hashed and only then renamed to its ".zip" name with a
// rename that refuses to replace. A failed run's working file stays behind
// made unreadable as an archive (no end records, its first bytes
// overwritten), except after a write that found the share full: the run
// then removes its own working file through the handle that wrote it, so
// that a share that filled once does not stay full.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_status.hpp"

namespace kavrel::agent {

// What one snapshot may take at most. Files and folders count against their
// limits as their folder's listing is read, and the bytes of every member
// name (a folder's as the prefix of its files') against `max_bytes`, beside
// the data. The two times count from `started`:
// the copying ends by `deadline_seconds` after it, and the test, the digest
// and the rename that follow end by `finish_seconds` after that. Together
// they lie inside the backup child's own limit of 900 seconds, and the
// copying's deadline is looked at for every folder, every entry listed and
// every file, as well as for every piece read, so that a
// long backup ends with the snapshot's own failure and a closed working
// file, never with the child ended from outside.
struct SnapshotLimits {
  std::uint64_t max_bytes = 10737418240ULL;  // source bytes read, before compression
  std::uint64_t max_files = 100000;          // regular files
  double deadline_seconds = 600;             // of copying
  double finish_seconds = 240;               // of testing, hashing and renaming, after the copying's deadline
  // Where both times count from; empty: just before the working file is
  // made (the backup child passes its own start).
  std::optional<std::chrono::steady_clock::time_point> started = std::nullopt;
  std::uint64_t max_folders = 100000;  // below the source
};

// Points where tests look in or stand in; the defaults are the real thing.
struct SnapshotSeams {
  // The monotonic clock of the deadline.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Called after a folder has passed its link test and before it is opened
  // and listed (the source too).
  std::function<void(const std::filesystem::path& folder)> before_listing;
  // Called with each folder's listing before anything in it is looked at;
  // may change it (to stand in for names the file system here cannot make).
  std::function<void(const std::filesystem::path& folder, std::vector<platform::DirectoryEntry>& entries)>
      after_listing;
  // Called after the first look at a file and before it is opened.
  std::function<void(const std::filesystem::path& file)> before_open;
  // Called after each piece of a file has gone into the archive.
  std::function<void(const std::filesystem::path& file, std::uint64_t bytes_of_file)> after_piece;
  // Called once the archive is written in full and before it is read back,
  // with the working file's path.
  std::function<void(const std::filesystem::path& working_file)> after_writing;
  // Told how many bytes were read back from the destination for the test
  // and the digest together.
  std::function<void(std::uint64_t bytes)> read_back;
  // Compression and test workers; 0 means one per usable processor, up to 8.
  unsigned workers = 0;
};

// Gives back the snapshot record {"archive", "files", "bytes", "sha256",
// "integrity", "retention"}; fails with a validation failure or with the
// operating-system failure that stopped it.
nlohmann::ordered_json snapshot_directory(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          const SnapshotLimits& limits = {}, const SnapshotSeams& seams = {});
// The same into a destination folder that the caller has made and holds
// open: the working file is created relative to that handle, and the
// archive is named there.
nlohmann::ordered_json snapshot_directory(const std::filesystem::path& source, const platform::Directory& destination,
                                          const SnapshotLimits& limits = {}, const SnapshotSeams& seams = {});

}  // namespace kavrel::agent
