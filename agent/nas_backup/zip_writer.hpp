// The ZIP writer: streams members into an open, seekable file in one pass,
// in the format of zip_format.hpp.
//
// Members are cut into pieces of 1 MiB, compressed in order by one worker or
// in parallel by several, and written in order. A member that fits in one
// piece is deflated whole by libdeflate, which is faster than zlib at the
// same effort. A piece of a longer member goes through zlib with the 32 KiB
// before it as dictionary, flushed to a byte boundary; the pieces' CRC-32
// values are combined. A piece that does not shrink goes in as stored
// blocks. Either way each member is one ordinary Deflate stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/nas_backup/zip_format.hpp"
#include "platform/file_status.hpp"

namespace kavrel::agent::zip {

class Writer {
 public:
  // Writes from offset 0 of `file`, which must stay open until close().
  explicit Writer(platform::File& file, unsigned workers = 1);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void open_member(const std::string& name);  // "/" separates folders
  void write(const void* data, std::size_t size);
  void close_member();
  bool member_open() const { return member_open_; }
  // Closes an open member, then writes the central directory and end records.
  void close();

  std::uint64_t members() const { return entries_.size(); }
  // Where the next byte goes; after close(), the size of the archive.
  std::uint64_t position() const { return position_; }

  struct Entry {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t uncompressed;
    std::uint64_t offset;
  };
  // The members closed so far, in the order they stand in the file.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  struct Job;
  struct Pool;
  struct Member;
  struct Compressors;

  void put(const void* data, std::size_t size);  // appends at the write position
  void put_local_header(Entry& entry);           // at the write position, which becomes its offset
  void finish_entry(const Entry& entry);         // CRC and sizes into its header; listed
  void submit_piece(bool last);
  void write_job(Job& job);  // a compressed piece into the file, in member order
  void drain(bool all);

  platform::File& file_;
  std::uint64_t position_ = 0;
  std::vector<Entry> entries_;
  // Every name opened so far: two members of one name would leave a reader
  // one of them only.
  std::unordered_set<std::string> names_;
  bool member_open_ = false;
  bool closed_ = false;
  // One worker: each piece is compressed here, at once.
  std::unique_ptr<Compressors> compressors_;
  std::shared_ptr<Job> job_;
  // Several workers.
  std::unique_ptr<Pool> pool_;
  std::vector<std::uint8_t> piece_;       // input of the piece being filled
  std::vector<std::uint8_t> dictionary_;  // last 32 KiB before it, within the member
  std::shared_ptr<Member> filling_;       // the member whose pieces are being submitted
};

// The bytes that close an archive: the central directory of `entries`,
// starting at `directory_start`, and the end records, handed to `put` in
// blocks of about one piece.
void write_central_directory(const std::vector<Writer::Entry>& entries, std::uint64_t directory_start,
                             const std::function<void(const std::string& block)>& put);

}  // namespace kavrel::agent::zip
