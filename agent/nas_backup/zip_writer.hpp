// The ZIP writer: streams members into an open, seekable file in one pass,
// in the format of zip_format.hpp.
//
// Members are gathered into jobs of about 1 MiB: many small members go
// together into one job, a longer member is cut into pieces of 1 MiB (its
// first piece may be shorter, to fill the job it starts in). Jobs are
// compressed in order by one worker, or in parallel by several while one
// more thread writes the finished jobs into the file in order, so that the
// caller only reads. Everything is deflated by libdeflate at its level 2,
// whose output is no larger than zlib's level 3 in well under its time. A
// member that fits in one job is one stream, and its local header goes out
// complete with it. The pieces of a longer member are deflated each on its
// own and joined into one stream at byte boundaries; their CRC-32 values are
// combined, and the member's header is completed when its last piece has
// been written. Data that does not shrink goes in as stored blocks. Either
// way each member is one ordinary Deflate stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/nas_backup/zip_format.hpp"
#include "platform/file_status.hpp"

namespace kavrel::agent::zip {

class Writer {
 public:
  // Writes from offset 0 of `file`, which must stay open until close().
  explicit Writer(platform::File& file, unsigned workers = 1);
  // Without close(), what is still on its way is dropped unwritten.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // "/" separates folders. `expected_size`, where known (the size of the
  // file about to be read), only helps to place the member: its data may
  // still turn out longer or shorter.
  void open_member(const std::string& name, std::uint64_t expected_size = 0);
  void write(const void* data, std::size_t size);
  void close_member();
  bool member_open() const { return member_open_; }
  // Closes an open member, waits until every member is in the file, then
  // writes the central directory and end records. A failure of compressing
  // or writing, here or on the way (it is reported by the next call that
  // hands work over), leaves the file without them.
  void close();

  // Members closed so far.
  std::uint64_t members() const { return members_; }
  // After close(): the size of the archive.
  std::uint64_t position() const { return position_; }

  struct Entry {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t uncompressed;
    std::uint64_t offset;
    std::vector<Piece> pieces;  // a member of more than one piece: where its stream was cut
  };
  // After close(): the members in the order they stand in the file.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  struct Member;
  struct Part;
  struct Job;
  struct Compressors;
  struct Pool;

  std::size_t fill() const;  // what the job being filled holds: data and headers
  void start_job();
  void submit();  // hands the job being filled over and starts the next
  void hand_over(std::shared_ptr<Job> job);
  void cut_piece();  // the open member's data in the job so far becomes one of its pieces
  void move_member_to_new_job();
  void write_job(Job& job);                      // a compressed job into the file, in order; by one thread at a time
  void put(const void* data, std::size_t size);  // appends at the write position
  void put_local_header(const Entry& entry, std::uint64_t at);

  platform::File& file_;
  std::uint64_t position_ = 0;  // by the writing thread
  std::vector<Entry> entries_;  // by the writing thread
  std::uint64_t members_ = 0;
  // Every name opened so far: two members of one name would leave a reader
  // one of them only.
  std::unordered_set<std::string> names_;
  bool member_open_ = false;
  bool closed_ = false;
  // One worker: each job is compressed and written here, at once.
  std::unique_ptr<Compressors> compressors_;
  std::shared_ptr<Job> spare_;
  // Several workers.
  std::unique_ptr<Pool> pool_;
  // The job being filled and the open member's place in it.
  std::shared_ptr<Job> filling_;
  std::shared_ptr<Member> open_;
  std::size_t open_begin_ = 0;  // where the open member's data starts in the job's input
  bool open_long_ = false;      // expected to need more than one piece
  bool open_started_ = false;   // a piece of it has gone already
};

// The bytes that close an archive: the central directory of `entries`,
// starting at `directory_start`, and the end records, handed to `put` in
// blocks of about one piece.
void write_central_directory(const std::vector<Writer::Entry>& entries, std::uint64_t directory_start,
                             const std::function<void(const std::string& block)>& put);

}  // namespace kavrel::agent::zip
