// A small ZIP writer and reader after the PKWARE application note, on zlib.
//
// The writer streams members into an open, seekable file in one pass: each
// member is Deflate level 3, dated 1980-01-01 00:00:00, carries no attributes
// of its source, and its local header holds the ZIP64 extended-information
// field, so that any member may pass 4 GiB. CRC-32 and sizes are written into
// the local header when the member closes (no data descriptors). The end
// records switch to ZIP64 as soon as the member count or an offset or size of
// the central directory no longer fits the classic fields.
//
// With more than one worker, members are compressed in pieces of 1 MiB in
// parallel: each piece is deflated with the 32 KiB before it as dictionary and
// flushed to a byte boundary, the pieces are written in order, and their
// CRC-32 values are combined. The result is one ordinary Deflate stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_status.hpp"

namespace kavrel::agent::zip {

inline constexpr std::size_t PIECE_SIZE = 1048576;
inline constexpr int COMPRESSION_LEVEL = 3;

class Writer {
 public:
  // Writes from offset 0 of `file`, which must stay open until close().
  explicit Writer(platform::File& file, unsigned workers = 1);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void open_member(const std::string& name);  // UTF-8; "/" separates folders
  void write(const void* data, std::size_t size);
  void close_member();
  bool member_open() const { return member_open_; }
  // Closes an open member, then writes the central directory and end records.
  void close();

  std::uint64_t members() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t uncompressed;
    std::uint64_t offset;
  };
  struct Job;
  struct Pool;
  struct Member;

  void put(const void* data, std::size_t size);  // appends at the write position
  void put_local_header(Entry& entry);            // at the write position, which becomes its offset
  void finish_entry(const Entry& entry);          // CRC and sizes into its header; listed
  void deflate_serial(const std::uint8_t* data, std::size_t size, bool finish);
  void submit_piece(bool last);
  void drain(bool all);

  platform::File& file_;
  std::uint64_t position_ = 0;
  std::vector<Entry> entries_;
  bool member_open_ = false;
  bool closed_ = false;
  Entry current_{};
  // Serial compression.
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<std::uint8_t> out_;
  // Parallel compression.
  std::unique_ptr<Pool> pool_;
  std::vector<std::uint8_t> piece_;       // input of the piece being filled
  std::vector<std::uint8_t> dictionary_;  // last 32 KiB before it, within the member
  std::shared_ptr<Member> filling_;       // the member whose pieces are being submitted
};

struct MemberInfo {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t offset = 0;
};

// The members listed by an archive's central directory. Throws
// Failure(FailureKind::BadZipFile) when the end records or the directory are damaged.
std::vector<MemberInfo> read_directory(const std::filesystem::path& path);

// Reads every member to its end and compares its data with its CRC-32 and
// size. Gives back the name of the first member that fails, or nothing when
// all pass. Throws Failure(FailureKind::BadZipFile) when the file cannot be opened as an
// archive at all, and the system's failure when it cannot be read.
std::optional<std::string> test_archive(const std::filesystem::path& path, unsigned workers = 1);

}  // namespace kavrel::agent::zip
