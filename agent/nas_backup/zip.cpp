/*
 * Writes ZIP archives with zlib and tests finished ones. A member gets a local header with blank
 * CRC and sizes, then its Deflate data, and the blanks are filled in place afterwards; close()
 * then adds the directory and end records from the entries gathered on the way. With one worker
 * the calling thread compresses; with more, it cuts the data into pieces, pool threads compress
 * them, and the calling thread alone writes the results, in order. The test half reads the
 * directory from the file's tail and inflates members on several threads. Callers go open_member,
 * write, close_member for each member, then close().
 */
#include "agent/nas_backup/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/failure.hpp"

namespace kavrel::agent::zip {
namespace {

// The signatures are written low byte first, so this one stands in the file as 50 4B 03 04, "PK"
// and two numbers.
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::uint32_t LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint16_t VERSION = 45;  // ZIP64
// Made by an NTFS host: no Unix modes are implied, and readers take the
// UTF-8 flag at its word instead of converting names from an OEM code page.
constexpr std::uint16_t MADE_BY = (10 << 8) | VERSION;
constexpr std::uint16_t UTF8_FLAG = 1u << 11;  // language encoding: the name is UTF-8
constexpr std::uint16_t DOS_TIME = 0;          // 00:00:00
// Month and day count from 1, so this comes to 33 rather than 0. With a fixed date and time, a
// member's header says nothing of the source file's times.
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// In a 32-bit field this value means "see the ZIP64 field", so a real value equal to it must go
// there too; hence the >= tests in close().
constexpr std::uint32_t MAX32 = 0xFFFFFFFFu;
constexpr std::uint16_t MAX16 = 0xFFFFu;
// The farthest back a Deflate match can reach, and so the most dictionary a piece can use.
constexpr std::size_t WINDOW = 32768;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;

// Low byte first whatever the host's byte order: 0x0102 goes out as 02 01.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) { return get32(p) | (static_cast<std::uint64_t>(get32(p + 4)) << 32); }

// ZipError stands for a failed zlib call or a misused Writer, BadZipFile for an archive whose
// records do not fit together.
Failure zlib_failure(const char* what, int code) {
  return Failure(FailureKind::ZipError, std::string("Deflate ") + what + " failed (zlib error " + std::to_string(code) + ")");
}
Failure bad_zip(const std::string& why) { return Failure(FailureKind::BadZipFile, "Bad ZIP archive: " + why); }

bool is_ascii(const std::string& text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    std::size_t length;
    // The narrowed bounds do the special cases: E0 80 is overlong (the second byte must reach A0),
    // ED A0 would begin a surrogate, and F4 90 would lie past U+10FFFF. C0 and C1 can only begin
    // overlong forms, so they match no branch.
    unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    else return false;
    // A sequence cut off by the end of the name is refused before its missing bytes are read.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned b = p[i];
      if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    p += length;
  }
  return true;
}

// The language-encoding flag only where it is true: a name that is not
// UTF-8 (a Unix name in some other encoding) goes in as its bytes without it.
std::uint16_t name_flags(const std::string& name) { return !is_ascii(name) && is_utf8(name) ? UTF8_FLAG : 0; }

struct Deflater {
  z_stream z{};
  Deflater() {
    // Negative window bits give raw Deflate, without the zlib header and trailer that a ZIP member
    // must not have.
    const int rc = deflateInit2(&z, COMPRESSION_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw zlib_failure("set-up", rc);
  }
  ~Deflater() { deflateEnd(&z); }
  // A copy would share zlib's state, and both destructors would then free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

struct Writer::Stream : Deflater {};

// A member of the parallel path. Its pieces may still be compressing while
// the next members are read: its header goes out with its first piece, and
// its CRC and sizes when its last piece has been written.
struct Writer::Member {
  Entry entry;
  bool header_written = false;
};

// One piece of a member, compressed by a worker.
struct Writer::Job {
  // Shared with the member's other pieces; it keeps the Member alive after the writer has moved on
  // to the next one.
  std::shared_ptr<Member> member;
  std::vector<std::uint8_t> input;
  // Up to 32 KiB of the member's data from just before `input`; empty for the first piece.
  std::vector<std::uint8_t> dictionary;
  std::vector<std::uint8_t> output;
  bool last = false;
  // Of this piece alone; drain() joins it to the CRC of the pieces before it.
  std::uint32_t crc = 0;
  // Set and read under the pool's lock. Until it is true the worker owns the buffers; afterwards
  // the writing thread does.
  bool done = false;
  // An exception leaving a thread would end the process, so its text travels here and drain()
  // throws it in the calling thread.
  std::string error;
};

// `lock` guards both queues, `spare`, `stopping` and the jobs' `done`. A job enters `queue` and
// `pending` together: a worker takes it from the first in order to compress it, and drain() takes
// it from the second once it is done, so pieces that finish out of order are still written in
// order.
struct Writer::Pool {
  std::mutex lock;
  std::condition_variable work_ready;
  std::condition_variable job_done;
  std::deque<std::shared_ptr<Job>> queue;    // not yet taken by a worker
  std::deque<std::shared_ptr<Job>> pending;  // every job not yet written, in order
  std::vector<std::shared_ptr<Job>> spare;   // finished jobs whose buffers are reused
  std::vector<std::thread> threads;
  std::size_t limit = 0;  // jobs in flight at most: bounds memory
  bool stopping = false;

  // With 4 workers the limit is 6 jobs: as the sixth goes in, drain() waits for the oldest. The
  // threads start in the constructor's body, when `limit` and `stopping` already have their
  // values.
  explicit Pool(unsigned workers) : limit(workers + 2) {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Set under the lock, so that a worker between testing its condition and going to sleep
      // cannot miss the wake-up.
      stopping = true;
    }
    work_ready.notify_all();
    for (auto& t : threads) t.join();
  }

  void run() {
    Deflater deflater;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> guard(lock);
        work_ready.wait(guard, [this] { return stopping || !queue.empty(); });
        // `stopping` alone does not end a worker: it leaves once the queue is empty, so jobs still
        // queued are compressed first.
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      try {
        compress(deflater.z, *job);
      } catch (const std::exception& e) {
        job->error = e.what();
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        // Setting this under the lock also makes the job's output and CRC visible to the thread
        // that sees it as true.
        job->done = true;
      }
      job_done.notify_all();
    }
  }

  static void compress(z_stream& z, Job& job) {
    int rc = deflateReset(&z);
    if (rc != Z_OK) throw zlib_failure("reset", rc);
    // The dictionary must go in after the reset and before any data. It lets matches reach back
    // into the previous piece, whose bytes a reader has already inflated by then.
    if (!job.dictionary.empty()) {
      rc = deflateSetDictionary(&z, job.dictionary.data(), static_cast<uInt>(job.dictionary.size()));
      if (rc != Z_OK) throw zlib_failure("dictionary", rc);
    }
    job.crc = static_cast<std::uint32_t>(crc32(0L, job.input.data(), static_cast<uInt>(job.input.size())));
    // A first guess at the room needed; the loop doubles it when the output does not fit.
    job.output.resize(deflateBound(&z, static_cast<uLong>(job.input.size())) + 64);
    z.next_in = job.input.data();
    z.avail_in = static_cast<uInt>(job.input.size());
    std::size_t produced = 0;
    // A sync flush ends the piece on a byte boundary without ending the stream, so the outputs can
    // be joined end to end as one Deflate stream. The last piece alone ends it, and for an empty
    // file that is a piece with no input.
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      // Worked out afresh on each turn, because the resize below can move the buffer.
      z.next_out = job.output.data() + produced;
      z.avail_out = static_cast<uInt>(job.output.size() - produced);
      rc = deflate(&z, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw zlib_failure("compression", rc);
      produced = job.output.size() - z.avail_out;
      // Input used up is not enough for a flush: with the output full, zlib may still hold bytes
      // back. Room left over shows that everything is out.
      const bool complete = job.last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0);
      if (complete) break;
      job.output.resize(job.output.size() * 2);
    }
    job.output.resize(produced);
  }
};

// Exactly one of `pool_` and `stream_` is set, and the other methods choose their path by it. 0
// workers count as one.
Writer::Writer(platform::File& file, unsigned workers) : file_(file) {
  if (workers > 1) {
    pool_ = std::make_unique<Pool>(workers);
    piece_.reserve(PIECE_SIZE);
  } else {
    stream_ = std::make_unique<Stream>();
    out_.resize(256 * 1024);
  }
}

// Writes nothing: without close() the file has no central directory. It does join the pool's
// threads.
Writer::~Writer() = default;

// Appends at `position_`, which moves on only after the write has succeeded. Filling in a header
// later goes straight to write_at and leaves it alone.
void Writer::put(const void* data, std::size_t size) {
  file_.write_at(position_, data, size);
  position_ += size;
}

void Writer::put_local_header(Entry& entry) {
  // Kept for two later uses: finding the blanks to fill in, and the member's record in the central
  // directory.
  entry.offset = position_;
  std::string header;
  put32(header, LOCAL_SIGNATURE);
  put16(header, VERSION);
  put16(header, entry.flags);
  put16(header, 8);  // Deflate
  put16(header, DOS_TIME);
  put16(header, DOS_DATE);
  put32(header, 0);      // CRC-32, written when the member closes
  // The final sizes are unknown here, so 64-bit room is set aside in every header; a member can
  // then grow past 4 GiB without its data having to move.
  put32(header, MAX32);  // sizes: in the ZIP64 field
  put32(header, MAX32);
  // The cast loses nothing: open_member refuses names longer than 65,535 bytes.
  put16(header, static_cast<std::uint16_t>(entry.name.size()));
  // The extra field's length: 2 bytes of id, 2 of length and two sizes of 8.
  put16(header, 20);
  header += entry.name;
  put16(header, 0x0001);  // ZIP64 extended information
  put16(header, 16);
  put64(header, 0);  // uncompressed size
  put64(header, 0);  // compressed size
  put(header.data(), header.size());
}

void Writer::finish_entry(const Entry& entry) {
  std::string crc;
  put32(crc, entry.crc);
  // The CRC follows the signature (4 bytes) and five 2-byte fields, hence 14. For a member at 100
  // with a 5-byte name, the CRC is at 114 and the sizes are at 100 + 30 + 5 + 4 = 139.
  file_.write_at(entry.offset + 14, crc.data(), crc.size());
  std::string sizes;
  put64(sizes, entry.uncompressed);
  put64(sizes, entry.compressed);
  file_.write_at(entry.offset + LOCAL_HEADER_SIZE + entry.name.size() + 4, sizes.data(), sizes.size());
  // A member joins the directory only here, once its header is complete; members finish in the
  // order they stand in the file.
  entries_.push_back(entry);
}

void Writer::open_member(const std::string& name) {
  if (member_open_ || closed_) throw Failure(FailureKind::ZipError, "A ZIP member is open already");
  if (name.size() > MAX16) throw Failure(FailureKind::ZipError, "ZIP member name too long: " + name.substr(0, 64));
  current_ = Entry{name, name_flags(name), 0, 0, 0, 0};
  member_open_ = true;
  if (stream_) {
    // Here the header can go out at once. On the parallel path earlier pieces may still be
    // unwritten, so the member's offset is not known yet and drain() writes the header.
    put_local_header(current_);
    const int rc = deflateReset(&stream_->z);
    if (rc != Z_OK) throw zlib_failure("reset", rc);
  } else {
    filling_ = std::make_shared<Member>();
    filling_->entry = current_;
    piece_.clear();
    dictionary_.clear();
  }
}

void Writer::deflate_serial(const std::uint8_t* data, std::size_t size, bool finish) {
  z_stream& z = stream_->z;
  // zlib's field is not const by default, but deflate does not change its input.
  z.next_in = const_cast<std::uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  for (;;) {
    z.next_out = out_.data();
    z.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw zlib_failure("compression", rc);
    const std::size_t produced = out_.size() - z.avail_out;
    if (produced > 0) {
      put(out_.data(), produced);
      current_.compressed += produced;
    }
    // Without `finish`, zlib may keep data back for a later call; taking all the input with output
    // room to spare is enough. With it, the loop runs until the stream's end is out.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
  }
}

void Writer::write(const void* data, std::size_t size) {
  if (!member_open_) throw Failure(FailureKind::ZipError, "No ZIP member is open");
  const auto* p = static_cast<const std::uint8_t*>(data);
  current_.uncompressed += size;
  if (stream_) {
    while (size > 0) {
      // zlib counts in 32 bits, so large buffers go in slices of 1 GiB: 5 GiB takes five turns.
      const std::size_t n = std::min<std::size_t>(size, 1u << 30);
      current_.crc = static_cast<std::uint32_t>(crc32(current_.crc, p, static_cast<uInt>(n)));
      deflate_serial(p, n, false);
      p += n;
      size -= n;
    }
    return;
  }
  while (size > 0) {
    // A full piece goes to the workers only once more data follows, so that
    // the member's last piece is always known to be the last.
    if (piece_.size() == PIECE_SIZE) submit_piece(false);
    // For a member of exactly two pieces, the first is submitted when the second's data arrives,
    // and the second stays here until close_member() submits it as the last.
    const std::size_t n = std::min(size, PIECE_SIZE - piece_.size());
    piece_.insert(piece_.end(), p, p + n);
    p += n;
    size -= n;
  }
}

void Writer::submit_piece(bool last) {
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> guard(pool_->lock);
    // A finished job is reused for the memory its buffers hold; its old contents are replaced
    // below or by the worker.
    if (!pool_->spare.empty()) {
      job = pool_->spare.back();
      pool_->spare.pop_back();
    }
  }
  if (!job) job = std::make_shared<Job>();
  job->member = filling_;
  // Hands the data over without copying it. `piece_` gets the reused job's old input in exchange,
  // which is why it is cleared further down.
  job->input.swap(piece_);
  // Copied before `dictionary_` is updated: this job needs the bytes before its own input, the
  // next one those up to its end.
  job->dictionary.assign(dictionary_.begin(), dictionary_.end());
  job->last = last;
  job->done = false;
  job->error.clear();
  // The next piece's dictionary: the last 32 KiB of the member so far.
  if (job->input.size() >= WINDOW) {
    dictionary_.assign(job->input.end() - WINDOW, job->input.end());
  } else {
    // A short piece does not fill the window by itself: after 32 KiB of dictionary and 10 KiB of
    // input, the oldest 10 KiB are dropped.
    dictionary_.insert(dictionary_.end(), job->input.begin(), job->input.end());
    if (dictionary_.size() > WINDOW) dictionary_.erase(dictionary_.begin(), dictionary_.end() - WINDOW);
  }
  piece_.clear();
  piece_.reserve(PIECE_SIZE);
  {
    std::lock_guard<std::mutex> guard(pool_->lock);
    // Both queues get the job under one lock, before a worker can take it.
    pool_->queue.push_back(job);
    pool_->pending.push_back(job);
  }
  pool_->work_ready.notify_one();
  // Each submission also writes what is ready, and waits if the limit is reached; this keeps
  // memory bounded when reading is faster than compressing.
  drain(false);
}

void Writer::drain(bool all) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> guard(pool_->lock);
      if (pool_->pending.empty()) return;
      // Wait for the oldest piece while too many are in flight (or until all
      // are written); otherwise write only what is ready.
      if (all || pool_->pending.size() >= pool_->limit) {
        // The wait releases the lock so that workers can report. Only the calling thread changes
        // `pending`, so its front stays the same job meanwhile.
        pool_->job_done.wait(guard, [this] { return pool_->pending.front()->done; });
      } else if (!pool_->pending.front()->done) {
        return;
      }
      job = pool_->pending.front();
      pool_->pending.pop_front();
    }
    // The failure can surface while a later member is being written, or in close(), since pieces
    // are collected after their own member has moved on.
    if (!job->error.empty()) throw Failure(FailureKind::ZipError, job->error);
    Member& member = *job->member;
    if (!member.header_written) {
      // Everything before this member has now been written, so `position_` is its true offset.
      put_local_header(member.entry);
      member.header_written = true;
    }
    put(job->output.data(), job->output.size());
    member.entry.compressed += job->output.size();
    member.entry.uncompressed += job->input.size();
    // Joining two CRCs needs the length of the second part. The entry starts at 0, the CRC of no
    // data, so the first piece needs no special case.
    member.entry.crc = static_cast<std::uint32_t>(
        crc32_combine(member.entry.crc, job->crc, static_cast<z_off_t>(job->input.size())));
    if (job->last) finish_entry(member.entry);
    // Otherwise a spare job would keep the finished Member alive.
    job->member.reset();
    std::lock_guard<std::mutex> guard(pool_->lock);
    pool_->spare.push_back(job);
  }
}

void Writer::close_member() {
  if (!member_open_) return;
  // Cleared before the work below, so that if it fails, another call or close() does not try to
  // finish the same member again.
  member_open_ = false;
  if (stream_) {
    deflate_serial(nullptr, 0, true);
    finish_entry(current_);
  } else {
    // The member's last piece is queued; it is written, and the member
    // finished, while the next members are read.
    submit_piece(true);
    filling_.reset();
  }
}

void Writer::close() {
  if (closed_) return;
  if (member_open_) close_member();
  // Must come before the directory's start is taken: it still moves `position_` and adds the last
  // entries.
  if (pool_) drain(true);
  closed_ = true;
  const std::uint64_t directory_start = position_;
  std::string block;
  for (const Entry& e : entries_) {
    std::string extra;
    // Only values that do not fit go in, in this fixed order, which directory_of() relies on. A 5
    // GiB member that packs to 1 GiB near the file's start gets 8 bytes here, 12 with id and
    // length.
    if (e.uncompressed >= MAX32) put64(extra, e.uncompressed);
    if (e.compressed >= MAX32) put64(extra, e.compressed);
    if (e.offset >= MAX32) put64(extra, e.offset);
    std::string ext;
    if (!extra.empty()) {
      put16(ext, 0x0001);
      put16(ext, static_cast<std::uint16_t>(extra.size()));
      ext += extra;
    }
    put32(block, CENTRAL_SIGNATURE);
    put16(block, MADE_BY);
    put16(block, VERSION);
    put16(block, e.flags);
    put16(block, 8);
    put16(block, DOS_TIME);
    put16(block, DOS_DATE);
    put32(block, e.crc);
    put32(block, e.compressed >= MAX32 ? MAX32 : static_cast<std::uint32_t>(e.compressed));
    put32(block, e.uncompressed >= MAX32 ? MAX32 : static_cast<std::uint32_t>(e.uncompressed));
    put16(block, static_cast<std::uint16_t>(e.name.size()));
    put16(block, static_cast<std::uint16_t>(ext.size()));
    put16(block, 0);  // comment
    put16(block, 0);  // disk
    put16(block, 0);  // internal attributes
    put32(block, 0);  // external attributes: none of the source's
    put32(block, e.offset >= MAX32 ? MAX32 : static_cast<std::uint32_t>(e.offset));
    block += e.name;
    block += ext;
    // Written out in parts, so a directory of many members is not held in memory whole.
    if (block.size() >= PIECE_SIZE) {
      put(block.data(), block.size());
      block.clear();
    }
  }
  put(block.data(), block.size());
  block.clear();
  const std::uint64_t directory_size = position_ - directory_start;
  const std::uint64_t count = entries_.size();
  // A count of 65,535 needs ZIP64 as well, because that value is the marker in the 16-bit field.
  const bool zip64 = count >= MAX16 || directory_start >= MAX32 || directory_size >= MAX32;
  if (zip64) {
    const std::uint64_t end64_offset = position_;
    put32(block, END64_SIGNATURE);
    // The record's size without its first 12 bytes, the signature and this field: 56 - 12.
    put64(block, 44);
    put16(block, VERSION);
    put16(block, VERSION);
    put32(block, 0);
    put32(block, 0);
    put64(block, count);
    put64(block, count);
    put64(block, directory_size);
    put64(block, directory_start);
    // The locator stands right before the end record, where a reader looks for it, and leads back
    // to the ZIP64 record.
    put32(block, LOCATOR_SIGNATURE);
    put32(block, 0);
    put64(block, end64_offset);
    put32(block, 1);
  }
  put32(block, END_SIGNATURE);
  put16(block, 0);
  put16(block, 0);
  // Once ZIP64 is needed, all these fields carry markers, even those whose value would fit; the
  // real values are in the record above.
  put16(block, zip64 ? MAX16 : static_cast<std::uint16_t>(count));
  put16(block, zip64 ? MAX16 : static_cast<std::uint16_t>(count));
  put32(block, zip64 ? MAX32 : static_cast<std::uint32_t>(directory_size));
  put32(block, zip64 ? MAX32 : static_cast<std::uint32_t>(directory_start));
  put16(block, 0);
  put(block.data(), block.size());
}

namespace {

std::vector<MemberInfo> directory_of(platform::File& file) {
  const std::uint64_t size = platform::file_status(file).size;
  if (size < 22) throw bad_zip("File is not a zip file");
  // The farthest back that is needed: the end record (22), the longest comment (65,535) and the
  // ZIP64 locator (20).
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535 + 20));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_start = size - tail_size;
  if (file.read_at(tail_start, tail.data(), tail_size) != tail_size) throw bad_zip("truncated file");
  std::size_t end = std::string::npos;
  // Searched from the back. The comment length must lead exactly to the file's end, so a chance
  // signature in the data or the comment is normally passed over.
  for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
    if (get32(&tail[i]) == END_SIGNATURE && i + 22 + get16(&tail[i + 20]) == tail_size) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) throw bad_zip("File is not a zip file");
  const std::uint8_t* e = &tail[end];
  std::uint64_t count = get16(e + 10);
  std::uint64_t directory_size = get32(e + 12);
  std::uint64_t directory_start = get32(e + 16);
  std::uint64_t directory_limit = tail_start + end;  // the directory ends before the end records
  if (end >= 20 && get32(&tail[end - 20]) == LOCATOR_SIGNATURE) {
    const std::uint64_t end64 = get64(&tail[end - 20 + 8]);
    std::uint8_t record[56];
    if (end64 + 56 > tail_start + end - 20 || file.read_at(end64, record, 56) != 56 ||
        get32(record) != END64_SIGNATURE)
      throw bad_zip("damaged ZIP64 end record");
    count = get64(record + 32);
    directory_size = get64(record + 40);
    directory_start = get64(record + 48);
    directory_limit = end64;
  } else if (count == MAX16 || directory_size == MAX32 || directory_start == MAX32) {
    throw bad_zip("missing ZIP64 end record");
  }
  // Compared by subtraction, after the order is checked, so that large values cannot wrap round as
  // a sum could. The directory must fill the space up to the end records exactly.
  if (directory_start > directory_limit || directory_size != directory_limit - directory_start)
    throw bad_zip("central directory does not fit the file");
  // Checked before the buffer is allocated, since the size comes from the file.
  if (directory_size > (std::uint64_t(1) << 31)) throw bad_zip("central directory too large");
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(directory_size));
  if (file.read_at(directory_start, dir.data(), dir.size()) != dir.size()) throw bad_zip("truncated directory");

  std::vector<MemberInfo> members;
  std::size_t at = 0;
  while (at < dir.size()) {
    if (dir.size() - at < 46 || get32(&dir[at]) != CENTRAL_SIGNATURE) throw bad_zip("damaged central directory");
    const std::uint8_t* h = &dir[at];
    MemberInfo m;
    m.flags = get16(h + 8);
    m.method = get16(h + 10);
    m.crc = get32(h + 16);
    m.compressed = get32(h + 20);
    m.uncompressed = get32(h + 24);
    const std::size_t name_length = get16(h + 28), extra_length = get16(h + 30), comment_length = get16(h + 32);
    m.offset = get32(h + 42);
    // The three variable lengths are checked together before the name and the extra field are
    // read.
    if (dir.size() - at < 46 + name_length + extra_length + comment_length) throw bad_zip("damaged central directory");
    m.name.assign(reinterpret_cast<const char*>(h + 46), name_length);
    const std::uint8_t* x = h + 46 + name_length;
    const std::uint8_t* x_end = x + extra_length;
    // Walks the extra fields by id and length, stepping over unknown ones; fewer than 4 bytes left
    // over are ignored.
    while (x_end - x >= 4) {
      const std::uint16_t id = get16(x), length = get16(x + 2);
      if (x_end - x - 4 < length) throw bad_zip("damaged extra field of " + m.name);
      if (id == 0x0001) {
        const std::uint8_t* v = x + 4;
        std::size_t left = length;
        // Takes the next 8 bytes. Only a field holding the marker has a value here, so the three
        // tests below must keep the order used in writing.
        auto take = [&](std::uint64_t& field) {
          if (left < 8) throw bad_zip("damaged ZIP64 field of " + m.name);
          field = get64(v);
          v += 8;
          left -= 8;
        };
        if (m.uncompressed == MAX32) take(m.uncompressed);
        if (m.compressed == MAX32) take(m.compressed);
        if (m.offset == MAX32) take(m.offset);
      }
      x += 4 + length;
    }
    members.push_back(std::move(m));
    at += 46 + name_length + extra_length + comment_length;
  }
  if (members.size() != count) throw bad_zip("member count does not match the central directory");
  return members;
}

// True when the member's data inflates to its end with the recorded size and CRC-32.
bool member_passes(platform::File& file, const MemberInfo& m, std::vector<std::uint8_t>& in,
                   std::vector<std::uint8_t>& out) {
  std::uint8_t header[LOCAL_HEADER_SIZE];
  if (file.read_at(m.offset, header, sizeof header) != sizeof header || get32(header) != LOCAL_SIGNATURE) return false;
  if ((m.flags & 1) != 0) return false;  // encrypted
  // The lengths come from the local header, not the directory, because the extra fields differ:
  // the writer's local one has 20 bytes, while the directory's is often empty. With a 5-byte name
  // the data starts 55 bytes after the offset.
  std::uint64_t at = m.offset + LOCAL_HEADER_SIZE + get16(header + 26) + get16(header + 28);
  std::uint64_t left = m.compressed;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  if (m.method == 0) {
    // Stored data is its own output, so equal sizes here and a matching CRC below settle it.
    if (m.compressed != m.uncompressed) return false;
    while (left > 0) {
      const std::size_t n = file.read_at(at, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size())));
      if (n == 0) return false;
      crc = static_cast<std::uint32_t>(crc32(crc, in.data(), static_cast<uInt>(n)));
      at += n;
      left -= n;
    }
    return crc == m.crc;
  }
  if (m.method != 8) return false;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw Failure(FailureKind::ZipError, "Inflate set-up failed");
  bool ended = false;
  bool ok = true;
  while (ok && !ended) {
    // More is read only when zlib has used up its input; after a full output buffer some may be
    // left.
    if (z.avail_in == 0) {
      if (left == 0) {
        ok = false;  // the data stops before the Deflate stream ends
        break;
      }
      const std::size_t n = file.read_at(at, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size())));
      if (n == 0) {
        ok = false;
        break;
      }
      at += n;
      left -= n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = out.size() - z.avail_out;
    crc = static_cast<std::uint32_t>(crc32(crc, out.data(), static_cast<uInt>(n)));
    produced += n;
    // Z_BUF_ERROR just means no progress was possible; the next turn brings more input or finds
    // that there is none.
    if (rc == Z_STREAM_END) ended = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) ok = false;
  }
  // Bytes left after the stream's end fail the member too, even when its CRC matches.
  const bool all_used = z.avail_in == 0 && left == 0;
  inflateEnd(&z);
  return ok && ended && all_used && produced == m.uncompressed && crc == m.crc;
}

}  // namespace

std::vector<MemberInfo> read_directory(const std::filesystem::path& path) {
  platform::File file = platform::open_for_reading(path);
  return directory_of(file);
}

std::optional<std::string> test_archive(const std::filesystem::path& path, unsigned workers) {
  platform::File file = platform::open_for_reading(path);
  const std::vector<MemberInfo> members = directory_of(file);
  if (workers < 1) workers = 1;
  // An archive without members still gets one worker, which finds nothing to do.
  if (workers > members.size()) workers = static_cast<unsigned>(std::max<std::size_t>(1, members.size()));
  // Members are tested in parallel, each by one worker from start to end; the
  // first failing member in directory order is the one reported.
  std::atomic<std::size_t> next{0};
  // The member count stands for "none has failed".
  std::atomic<std::size_t> first_bad{members.size()};
  std::mutex error_lock;
  std::exception_ptr error;
  auto run = [&] {
    std::vector<std::uint8_t> in(256 * 1024), out(PIECE_SIZE);
    try {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        // Indexes are handed out in rising order, so every member before a known failure is
        // already taken and will be tested; those after it can be skipped.
        if (i >= members.size() || i > first_bad.load()) return;
        if (!member_passes(file, members[i], in, out)) {
          std::size_t seen = first_bad.load();
          // Lowers the index and never raises it; a failed exchange reloads `seen`. Failures at 7
          // and 3 end as 3 in either order.
          while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
          }
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(error_lock);
      if (!error) error = std::current_exception();
      // Stops the other workers at their next index.
      next = members.size();
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker itself.
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  // A read or set-up failure goes before any failed member, since some members may then be
  // untested.
  if (error) std::rethrow_exception(error);
  if (first_bad.load() < members.size()) return members[first_bad.load()].name;
  return std::nullopt;
}

}  // namespace kavrel::agent::zip
