#include "agent/nas_backup/zip_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "platform/text.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent::zip {
namespace {

constexpr std::size_t WINDOW = 32768;
// libdeflate's levels are not zlib's: at level 2 its output is no larger
// than zlib's level 3 on documents, text and program files alike (level 1
// falls behind on program files), in about two thirds of the time.
constexpr int WHOLE_LEVEL = 2;

Failure zlib_failure(const char* what, int code) {
  return Failure(FailureKind::ZipError,
                 std::string("Deflate ") + what + " failed (zlib error " + std::to_string(code) + ")");
}

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

struct Deflater {
  z_stream z{};
  Deflater() {
    const int rc = deflateInit2(&z, COMPRESSION_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw zlib_failure("set-up", rc);
  }
  ~Deflater() { deflateEnd(&z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

struct LibdeflateCompressor {
  libdeflate_compressor* compressor;
  explicit LibdeflateCompressor(int level) : compressor(libdeflate_alloc_compressor(level)) {
    if (compressor == nullptr) throw Failure(FailureKind::ZipError, "Deflate set-up failed (out of memory)");
  }
  ~LibdeflateCompressor() { libdeflate_free_compressor(compressor); }
  LibdeflateCompressor(const LibdeflateCompressor&) = delete;
  LibdeflateCompressor& operator=(const LibdeflateCompressor&) = delete;
};

// Pieces of data that do not shrink (photos, media, archives, encrypted
// files) are not worth the search for matches: the searching compressor
// gives back about their own size anyway. A few small samples spread over
// the piece decide; one sample that shrinks is enough to compress the piece.
constexpr std::size_t SAMPLE_SIZE = 2048;
constexpr std::size_t SAMPLES = 16;
constexpr std::size_t SAMPLE_KEPT_PERCENT = 97;  // at least this much of a sample stays

}  // namespace

std::uint16_t name_flags(const std::string& name) {
  return !is_ascii(name) && text::is_valid_utf8(name) ? UTF8_FLAG : 0;
}

// A member whose pieces are on their way. Its pieces may still be
// compressing while the next members are read: its header goes out with its
// first piece, and its CRC and sizes when its last piece has been written.
struct Writer::Member {
  Entry entry;
  bool header_written = false;
};

// One piece of a member.
struct Writer::Job {
  std::shared_ptr<Member> member;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> dictionary;  // the member's 32 KiB before the piece; empty for its first
  std::vector<std::uint8_t> output;      // Deflate blocks, ending on a byte boundary
  bool first = false;
  bool last = false;
  std::uint32_t crc = 0;
  bool done = false;
  std::string error;
};

// What one thread needs to turn a piece into Deflate blocks.
struct Writer::Compressors {
  Deflater zlib;
  LibdeflateCompressor whole{WHOLE_LEVEL};
  LibdeflateCompressor probe{1};
  std::vector<std::uint8_t> scratch;

  void compress(Job& job) {
    job.crc = crc_of(0, job.input.data(), job.input.size());
    if (looks_incompressible(job.input))
      store(job);
    else if (job.first && job.last)
      compress_whole(job);
    else
      compress_piece(job);
  }

  bool looks_incompressible(const std::vector<std::uint8_t>& input) {
    if (input.size() < SAMPLE_SIZE * SAMPLES) return false;
    const std::size_t step = (input.size() - SAMPLE_SIZE) / (SAMPLES - 1);
    scratch.resize(libdeflate_deflate_compress_bound(probe.compressor, SAMPLE_SIZE));
    for (std::size_t i = 0; i < SAMPLES; ++i) {
      const std::size_t n = libdeflate_deflate_compress(probe.compressor, input.data() + i * step, SAMPLE_SIZE,
                                                        scratch.data(), scratch.size());
      if (n > 0 && n * 100 < SAMPLE_SIZE * SAMPLE_KEPT_PERCENT) return false;
    }
    return true;
  }

  // Stored blocks: the piece as it is, behind a 5-byte header per 65535
  // bytes at most; only the member's last block is marked final.
  static void store(Job& job) {
    const std::vector<std::uint8_t>& in = job.input;
    job.output.clear();
    std::size_t at = 0;
    do {
      const std::size_t n = std::min<std::size_t>(in.size() - at, MAX16);
      const bool final = job.last && at + n == in.size();
      const auto length = static_cast<std::uint16_t>(n);
      const auto inverse = static_cast<std::uint16_t>(~length);
      const std::uint8_t header[5] = {static_cast<std::uint8_t>(final ? 1 : 0),
                                      static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8),
                                      static_cast<std::uint8_t>(inverse & 0xFF),
                                      static_cast<std::uint8_t>(inverse >> 8)};
      job.output.insert(job.output.end(), header, header + 5);
      job.output.insert(job.output.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                        in.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    } while (at < in.size());
  }

  // A member that fits in one piece: one complete stream from libdeflate.
  void compress_whole(Job& job) {
    job.output.resize(libdeflate_deflate_compress_bound(whole.compressor, job.input.size()));
    const std::size_t n = libdeflate_deflate_compress(whole.compressor, job.input.data(), job.input.size(),
                                                      job.output.data(), job.output.size());
    if (n == 0) throw Failure(FailureKind::ZipError, "Deflate compression failed (output does not fit)");
    job.output.resize(n);
  }

  // A piece of a longer member: zlib, primed with the 32 KiB before it and
  // flushed to a byte boundary unless it is the last.
  void compress_piece(Job& job) {
    z_stream& z = zlib.z;
    int rc = deflateReset(&z);
    if (rc != Z_OK) throw zlib_failure("reset", rc);
    if (!job.dictionary.empty()) {
      rc = deflateSetDictionary(&z, job.dictionary.data(), static_cast<uInt>(job.dictionary.size()));
      if (rc != Z_OK) throw zlib_failure("dictionary", rc);
    }
    job.output.resize(deflateBound(&z, static_cast<uLong>(job.input.size())) + 64);
    z.next_in = job.input.data();
    z.avail_in = static_cast<uInt>(job.input.size());
    std::size_t produced = 0;
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z.next_out = job.output.data() + produced;
      z.avail_out = static_cast<uInt>(job.output.size() - produced);
      rc = deflate(&z, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw zlib_failure("compression", rc);
      produced = job.output.size() - z.avail_out;
      const bool complete = job.last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0);
      if (complete) break;
      job.output.resize(job.output.size() * 2);
    }
    job.output.resize(produced);
  }
};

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

  explicit Pool(unsigned workers) : limit(workers + 2) {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    work_ready.notify_all();
    for (auto& t : threads) t.join();
  }

  void run() {
    std::unique_ptr<Compressors> compressors;
    std::string setup_error;
    try {
      compressors = std::make_unique<Compressors>();
    } catch (const std::exception& e) {
      setup_error = e.what();
    }
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> guard(lock);
        work_ready.wait(guard, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      try {
        if (!compressors) throw Failure(FailureKind::ZipError, setup_error);
        compressors->compress(*job);
      } catch (const std::exception& e) {
        job->error = e.what();
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        job->done = true;
      }
      job_done.notify_all();
    }
  }
};

Writer::Writer(platform::File& file, unsigned workers) : file_(file) {
  if (workers > 1) {
    pool_ = std::make_unique<Pool>(workers);
  } else {
    compressors_ = std::make_unique<Compressors>();
    job_ = std::make_shared<Job>();
  }
  piece_.reserve(PIECE_SIZE);
}

Writer::~Writer() = default;

void Writer::put(const void* data, std::size_t size) {
  file_.write_at(position_, data, size);
  position_ += size;
}

void Writer::put_local_header(Entry& entry) {
  entry.offset = position_;
  std::string header;
  put32(header, LOCAL_SIGNATURE);
  put16(header, VERSION);
  put16(header, entry.flags);
  put16(header, DEFLATE);
  put16(header, DOS_TIME);
  put16(header, DOS_DATE);
  put32(header, 0);      // CRC-32, written when the member closes
  put32(header, MAX32);  // sizes: in the ZIP64 field
  put32(header, MAX32);
  put16(header, static_cast<std::uint16_t>(entry.name.size()));
  put16(header, 20);
  header += entry.name;
  put16(header, ZIP64_FIELD);
  put16(header, 16);
  put64(header, 0);  // uncompressed size
  put64(header, 0);  // compressed size
  put(header.data(), header.size());
}

void Writer::finish_entry(const Entry& entry) {
  std::string crc;
  put32(crc, entry.crc);
  file_.write_at(entry.offset + 14, crc.data(), crc.size());
  std::string sizes;
  put64(sizes, entry.uncompressed);
  put64(sizes, entry.compressed);
  file_.write_at(entry.offset + LOCAL_HEADER_SIZE + entry.name.size() + 4, sizes.data(), sizes.size());
  entries_.push_back(entry);
}

void Writer::open_member(const std::string& name) {
  if (member_open_ || closed_) throw Failure(FailureKind::ZipError, "A ZIP member is open already");
  if (name.size() > MAX16) throw Failure(FailureKind::ZipError, "ZIP member name too long: " + name.substr(0, 64));
  if (!names_.insert(name).second)
    throw Failure(FailureKind::ZipError, "ZIP member name written twice: " + name.substr(0, 200));
  member_open_ = true;
  filling_ = std::make_shared<Member>();
  filling_->entry = Entry{name, name_flags(name), 0, 0, 0, 0};
  piece_.clear();
  dictionary_.clear();
}

void Writer::write(const void* data, std::size_t size) {
  if (!member_open_) throw Failure(FailureKind::ZipError, "No ZIP member is open");
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // A full piece goes on only once more data follows, so that the
    // member's last piece is always known to be the last, and a member that
    // fits in one piece is known to be whole.
    if (piece_.size() == PIECE_SIZE) submit_piece(false);
    const std::size_t n = std::min(size, PIECE_SIZE - piece_.size());
    piece_.insert(piece_.end(), p, p + n);
    p += n;
    size -= n;
  }
}

void Writer::submit_piece(bool last) {
  std::shared_ptr<Job> job = job_;
  if (pool_) {
    std::unique_lock<std::mutex> guard(pool_->lock);
    if (!pool_->spare.empty()) {
      job = pool_->spare.back();
      pool_->spare.pop_back();
    }
  }
  if (!job) job = std::make_shared<Job>();
  job->member = filling_;
  job->input.swap(piece_);
  job->dictionary.assign(dictionary_.begin(), dictionary_.end());
  // Pieces before the last are full, so only the first has no dictionary.
  job->first = dictionary_.empty();
  job->last = last;
  job->done = false;
  job->error.clear();
  // The next piece's dictionary: the last 32 KiB of the member so far.
  if (job->input.size() >= WINDOW) {
    dictionary_.assign(job->input.end() - WINDOW, job->input.end());
  } else {
    dictionary_.insert(dictionary_.end(), job->input.begin(), job->input.end());
    if (dictionary_.size() > WINDOW) dictionary_.erase(dictionary_.begin(), dictionary_.end() - WINDOW);
  }
  piece_.clear();
  piece_.reserve(PIECE_SIZE);
  if (!pool_) {
    compressors_->compress(*job);
    write_job(*job);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(pool_->lock);
    pool_->queue.push_back(job);
    pool_->pending.push_back(job);
  }
  pool_->work_ready.notify_one();
  drain(false);
}

void Writer::write_job(Job& job) {
  if (!job.error.empty()) throw Failure(FailureKind::ZipError, job.error);
  Member& member = *job.member;
  if (!member.header_written) {
    put_local_header(member.entry);
    member.header_written = true;
  }
  put(job.output.data(), job.output.size());
  member.entry.compressed += job.output.size();
  member.entry.uncompressed += job.input.size();
  member.entry.crc =
      static_cast<std::uint32_t>(crc32_combine(member.entry.crc, job.crc, static_cast<z_off_t>(job.input.size())));
  if (job.last) finish_entry(member.entry);
  job.member.reset();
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
        pool_->job_done.wait(guard, [this] { return pool_->pending.front()->done; });
      } else if (!pool_->pending.front()->done) {
        return;
      }
      job = pool_->pending.front();
      pool_->pending.pop_front();
    }
    write_job(*job);
    std::lock_guard<std::mutex> guard(pool_->lock);
    pool_->spare.push_back(job);
  }
}

void Writer::close_member() {
  if (!member_open_) return;
  member_open_ = false;
  // The member's last piece; with workers it is written, and the member
  // finished, while the next members are read.
  submit_piece(true);
  filling_.reset();
}

void Writer::close() {
  if (closed_) return;
  if (member_open_) close_member();
  if (pool_) drain(true);
  closed_ = true;
  write_central_directory(entries_, position_, [this](const std::string& block) { put(block.data(), block.size()); });
}

void write_central_directory(const std::vector<Writer::Entry>& entries, std::uint64_t directory_start,
                             const std::function<void(const std::string& block)>& put) {
  std::uint64_t directory_size = 0;
  std::string block;
  const auto flush = [&] {
    directory_size += block.size();
    put(block);
    block.clear();
  };
  for (const Writer::Entry& e : entries) {
    // Only the values that do not fit their classic field go into the
    // ZIP64 field, in the order the format gives.
    std::string extra;
    if (e.uncompressed >= MAX32) put64(extra, e.uncompressed);
    if (e.compressed >= MAX32) put64(extra, e.compressed);
    if (e.offset >= MAX32) put64(extra, e.offset);
    std::string ext;
    if (!extra.empty()) {
      put16(ext, ZIP64_FIELD);
      put16(ext, static_cast<std::uint16_t>(extra.size()));
      ext += extra;
    }
    put32(block, CENTRAL_SIGNATURE);
    put16(block, MADE_BY);
    put16(block, VERSION);
    put16(block, e.flags);
    put16(block, DEFLATE);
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
    if (block.size() >= PIECE_SIZE) flush();
  }
  flush();
  const std::uint64_t count = entries.size();
  const bool zip64 = count >= MAX16 || directory_start >= MAX32 || directory_size >= MAX32;
  if (zip64) {
    const std::uint64_t end64_offset = directory_start + directory_size;
    put32(block, END64_SIGNATURE);
    put64(block, END64_SIZE - 12);
    put16(block, VERSION);
    put16(block, VERSION);
    put32(block, 0);
    put32(block, 0);
    put64(block, count);
    put64(block, count);
    put64(block, directory_size);
    put64(block, directory_start);
    put32(block, LOCATOR_SIGNATURE);
    put32(block, 0);
    put64(block, end64_offset);
    put32(block, 1);
  }
  put32(block, END_SIGNATURE);
  put16(block, 0);
  put16(block, 0);
  put16(block, zip64 ? MAX16 : static_cast<std::uint16_t>(count));
  put16(block, zip64 ? MAX16 : static_cast<std::uint16_t>(count));
  put32(block, zip64 ? MAX32 : static_cast<std::uint32_t>(directory_size));
  put32(block, zip64 ? MAX32 : static_cast<std::uint32_t>(directory_start));
  put16(block, 0);
  put(block);
}

}  // namespace kavrel::agent::zip
