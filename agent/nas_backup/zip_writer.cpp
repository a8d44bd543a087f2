#include "agent/nas_backup/zip_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/text.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent::zip {
namespace {

// libdeflate's levels are not zlib's: at level 2 its output is no larger
// than zlib's level 3 on documents, text and program files alike (level 1
// falls behind on program files), in about two thirds of the time for a
// whole member; for the pieces of long members, each compressed on its own
// without the 32 KiB before it, in under half of zlib's time.
constexpr int LEVEL = 2;
constexpr std::size_t WALK_BUFFER = 65536;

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

struct Inflater {
  z_stream z{};
  Inflater() {
    const int rc = inflateInit2(&z, -MAX_WBITS);
    if (rc != Z_OK) throw zlib_failure("set-up", rc);
  }
  ~Inflater() { inflateEnd(&z); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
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

// A member on its way. Its entry is completed by the thread that writes.
struct Writer::Member {
  Entry entry;
};

// One member's data in a job: the whole member, or one piece of it.
struct Writer::Part {
  std::shared_ptr<Member> member;
  std::size_t begin = 0;  // in the job's input
  std::size_t size = 0;
  bool first = false;  // its local header goes before its data
  bool last = false;
  std::uint32_t crc = 0;
  std::size_t header_at = 0;  // in the job's output, for a first part
  std::size_t data_size = 0;  // its Deflate blocks in the output
  std::uint64_t end_bit = 0;  // a part before the member's last: where its last block starts
};

// Members' data to be compressed and written together.
struct Writer::Job {
  std::vector<std::uint8_t> input;
  std::vector<Part> parts;
  std::size_t headers = 0;  // bytes of the local headers that go into the output
  // Local headers and Deflate blocks, in member order: written as they are.
  std::vector<std::uint8_t> output;
  bool done = false;
  std::string error;

  std::size_t weight() const { return input.size() + headers; }
};

namespace {

// A job is handed over once it holds about this much: many small members,
// or one piece.
constexpr std::size_t JOB_SIZE = PIECE_SIZE;
// A small member adds its local header to the output; a job's output stays
// bounded also for members with long names and little data.
constexpr std::size_t MAX_PARTS = 4096;
// A long member starts in the job being filled only where a piece of at
// least this much of it still fits; otherwise in the next job.
constexpr std::size_t MIN_FIRST_PIECE = 65536;

std::size_t local_header_size(const std::string& name) { return LOCAL_HEADER_SIZE + name.size() + 20; }

// A member's local header; CRC-32 and sizes are 0 while not yet known.
std::string local_header(const std::string& name, std::uint16_t flags, std::uint32_t crc, std::uint64_t uncompressed,
                         std::uint64_t compressed) {
  std::string header;
  header.reserve(local_header_size(name));
  put32(header, LOCAL_SIGNATURE);
  put16(header, VERSION);
  put16(header, flags);
  put16(header, DEFLATE);
  put16(header, DOS_TIME);
  put16(header, DOS_DATE);
  put32(header, crc);
  put32(header, MAX32);  // sizes: in the ZIP64 field
  put32(header, MAX32);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 20);
  header += name;
  put16(header, ZIP64_FIELD);
  put16(header, 16);
  put64(header, uncompressed);
  put64(header, compressed);
  return header;
}

}  // namespace

// What one thread needs to turn a job into headers and Deflate blocks.
struct Writer::Compressors {
  LibdeflateCompressor deflater{LEVEL};
  LibdeflateCompressor probe{1};
  Inflater boundaries;
  std::vector<std::uint8_t> scratch;

  void compress(Job& job) {
    job.output.clear();
    for (Part& part : job.parts) {
      const std::uint8_t* data = job.input.data() + part.begin;
      part.crc = crc_of(0, data, part.size);
      if (part.first) {
        // The header of a member that is whole here goes out complete; its
        // sizes are filled in below, once known.
        part.header_at = job.output.size();
        const Entry& named = part.member->entry;
        const std::string header = local_header(named.name, named.flags, part.last ? part.crc : 0, 0, 0);
        job.output.insert(job.output.end(), header.begin(), header.end());
      }
      const std::size_t start = job.output.size();
      if (looks_incompressible(data, part.size))
        part.end_bit = store(job.output, data, part.size, part.last);
      else if (part.last)
        compress_whole(job.output, data, part.size);
      else
        part.end_bit = compress_piece(job.output, data, part.size);
      part.data_size = job.output.size() - start;
      if (part.first && part.last) {
        std::string sizes;
        put64(sizes, part.size);
        put64(sizes, part.data_size);
        std::copy(sizes.begin(), sizes.end(), job.output.begin() + static_cast<std::ptrdiff_t>(start - sizes.size()));
      }
    }
  }

  bool looks_incompressible(const std::uint8_t* data, std::size_t size) {
    if (size < SAMPLE_SIZE * SAMPLES) return false;
    const std::size_t step = (size - SAMPLE_SIZE) / (SAMPLES - 1);
    scratch.resize(libdeflate_deflate_compress_bound(probe.compressor, SAMPLE_SIZE));
    for (std::size_t i = 0; i < SAMPLES; ++i) {
      const std::size_t n =
          libdeflate_deflate_compress(probe.compressor, data + i * step, SAMPLE_SIZE, scratch.data(), scratch.size());
      if (n > 0 && n * 100 < SAMPLE_SIZE * SAMPLE_KEPT_PERCENT) return false;
    }
    return true;
  }

  // Stored blocks: the data as it is, behind a 5-byte header per 65535
  // bytes at most; only the member's last block is marked final. Gives
  // where the last block's header starts, in bits from the first one's.
  static std::uint64_t store(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size, bool last) {
    const std::size_t start = out.size();
    std::size_t last_header = start;
    std::size_t at = 0;
    do {
      last_header = out.size();
      const std::size_t n = std::min<std::size_t>(size - at, MAX16);
      const bool final = last && at + n == size;
      const auto length = static_cast<std::uint16_t>(n);
      const auto inverse = static_cast<std::uint16_t>(~length);
      const std::uint8_t header[5] = {static_cast<std::uint8_t>(final ? 1 : 0),
                                      static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8),
                                      static_cast<std::uint8_t>(inverse & 0xFF),
                                      static_cast<std::uint8_t>(inverse >> 8)};
      out.insert(out.end(), header, header + 5);
      out.insert(out.end(), data + at, data + at + n);
      at += n;
    } while (at < size);
    return std::uint64_t{8} * (last_header - start);
  }

  // A member whole in one job, or the last piece of a longer one: a
  // complete stream from libdeflate.
  void compress_whole(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + libdeflate_deflate_compress_bound(deflater.compressor, size));
    const std::size_t n =
        libdeflate_deflate_compress(deflater.compressor, data, size, out.data() + start, out.size() - start);
    if (n == 0) throw Failure(FailureKind::ZipError, "Deflate compression failed (output does not fit)");
    out.resize(start + n);
  }

  // A piece of a longer member before its last: compressed on its own by
  // libdeflate, whose stream ends with a final block. Here the stream must
  // go on after it instead, from a byte boundary, as zlib's sync flush
  // leaves it: the final mark of the last block is cleared, and right after
  // that block's end code an empty stored block brings the stream to a byte
  // boundary. zlib's inflate, stopping at every block boundary, finds both
  // places to the bit. Gives where the empty block's header starts, in bits
  // from the piece's first byte.
  std::uint64_t compress_piece(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    compress_whole(out, data, size);
    z_stream& z = boundaries.z;
    if (inflateReset(&z) != Z_OK) throw Failure(FailureKind::ZipError, "Deflate compression failed (inflate reset)");
    std::uint8_t* const stream = out.data() + start;
    z.next_in = stream;
    z.avail_in = static_cast<uInt>(out.size() - start);
    // The inflated data itself is not kept: a small buffer takes it in turn.
    scratch.resize(WALK_BUFFER);
    std::size_t last_block = 0;  // in bits from the stream's start
    std::size_t end = 0;
    z.avail_out = 0;
    for (;;) {
      if (z.avail_out == 0) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
      }
      if (inflate(&z, Z_BLOCK) != Z_OK)
        throw Failure(FailureKind::ZipError, "Deflate compression failed (its output does not read back)");
      if ((z.data_type & 128) == 0) continue;  // not at a block boundary
      const std::size_t bit = static_cast<std::size_t>(z.next_in - stream) * 8 - (z.data_type & 7);
      if ((z.data_type & 64) != 0) {
        end = bit;  // the end of the final block
        break;
      }
      last_block = bit;
    }
    stream[last_block / 8] &= static_cast<std::uint8_t>(~(1u << (last_block % 8)));
    // Three zero bits (not final, stored) from the end code on, zeros to the
    // byte boundary, then the stored block's lengths 0 and ~0.
    const std::size_t header_bytes = (end + 3 + 7) / 8;
    if (end % 8 != 0) stream[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
    out.resize(start + (end + 7) / 8);
    out.resize(start + header_bytes, 0);
    const std::uint8_t lengths[4] = {0x00, 0x00, 0xFF, 0xFF};
    out.insert(out.end(), lengths, lengths + 4);
    return end;
  }
};

// Several workers compress jobs as they come; one more thread writes them
// into the file in the order they were handed over. What is handed over and
// not yet written is bounded in bytes and in jobs.
struct Writer::Pool {
  Writer& writer;
  std::mutex lock;
  std::condition_variable work_ready;        // for the workers
  std::condition_variable job_done;          // for the writing thread
  std::condition_variable written;           // for the caller
  std::deque<std::shared_ptr<Job>> queue;    // not yet taken by a worker
  std::deque<std::shared_ptr<Job>> pending;  // every job not yet written, in order
  std::vector<std::shared_ptr<Job>> spare;   // written jobs whose buffers are reused
  std::size_t in_flight = 0;                 // bytes of the pending jobs
  std::size_t byte_limit;
  std::size_t job_limit;
  std::exception_ptr failure;  // the first failure of a job or of a write
  bool stopping = false;       // no more jobs come
  bool dropping = false;       // what is pending is not written
  std::vector<std::thread> threads;

  Pool(Writer& owner, unsigned workers)
      : writer(owner), byte_limit((2 * std::size_t{workers} + 2) * JOB_SIZE), job_limit(2 * std::size_t{workers} + 2) {
    threads.reserve(workers + 1);
    try {
      for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { compress_jobs(); });
      threads.emplace_back([this] { write_jobs(); });
    } catch (...) {
      stop(true);
      throw;
    }
  }
  ~Pool() { stop(true); }

  void stop(bool drop) {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
      dropping = dropping || drop;
    }
    work_ready.notify_all();
    job_done.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  void compress_jobs() {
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
        work_ready.wait(guard, [this] { return (stopping && (dropping || queue.empty())) || !queue.empty(); });
        if (queue.empty() || dropping) return;
        job = queue.front();
        queue.pop_front();
      }
      try {
        if (!compressors) throw Failure(FailureKind::ZipError, setup_error);
        compressors->compress(*job);
      } catch (const std::exception& e) {
        job->error = e.what();
        if (job->error.empty()) job->error = "Deflate compression failed";
      }
      bool front;
      {
        std::lock_guard<std::mutex> guard(lock);
        job->done = true;
        front = pending.front() == job;
      }
      // Only the oldest job lets the writing thread go on.
      if (front) job_done.notify_one();
    }
  }

  void write_jobs() {
    for (;;) {
      std::shared_ptr<Job> job;
      bool write = false;
      {
        std::unique_lock<std::mutex> guard(lock);
        job_done.wait(guard, [this] {
          return dropping || (stopping && pending.empty()) || (!pending.empty() && pending.front()->done);
        });
        if (dropping || pending.empty()) return;
        job = pending.front();
        write = !failure;
      }
      std::exception_ptr failed;
      if (write) {
        try {
          writer.write_job(*job);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      for (Part& part : job->parts) part.member.reset();
      {
        std::lock_guard<std::mutex> guard(lock);
        if (failed && !failure) failure = failed;
        pending.pop_front();
        in_flight -= job->weight();
        spare.push_back(std::move(job));
      }
      written.notify_one();
    }
  }

  // Takes the job and waits while too much is in flight; passes on a
  // failure of an earlier job.
  void hand_over(std::shared_ptr<Job> job) {
    {
      std::unique_lock<std::mutex> guard(lock);
      if (failure) std::rethrow_exception(failure);
      in_flight += job->weight();
      pending.push_back(job);
      queue.push_back(std::move(job));
    }
    work_ready.notify_one();
    std::unique_lock<std::mutex> guard(lock);
    written.wait(guard, [this] { return failure || (in_flight < byte_limit && pending.size() < job_limit); });
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<Job> take_spare() {
    std::lock_guard<std::mutex> guard(lock);
    if (spare.empty()) return nullptr;
    std::shared_ptr<Job> job = std::move(spare.back());
    spare.pop_back();
    return job;
  }

  // Until everything handed over is written.
  void finish() {
    std::unique_lock<std::mutex> guard(lock);
    written.wait(guard, [this] { return failure || pending.empty(); });
    if (failure) std::rethrow_exception(failure);
  }
};

Writer::Writer(platform::File& file, unsigned workers) : file_(file) {
  if (workers > 1)
    pool_ = std::make_unique<Pool>(*this, workers);
  else
    compressors_ = std::make_unique<Compressors>();
  start_job();
}

Writer::~Writer() = default;

void Writer::put(const void* data, std::size_t size) {
  file_.write_at(position_, data, size);
  position_ += size;
}

void Writer::put_local_header(const Entry& entry, std::uint64_t at) {
  const std::string header = local_header(entry.name, entry.flags, entry.crc, entry.uncompressed, entry.compressed);
  file_.write_at(at, header.data(), header.size());
}

std::size_t Writer::fill() const { return filling_->weight(); }

void Writer::start_job() {
  std::shared_ptr<Job> job = pool_ ? pool_->take_spare() : std::move(spare_);
  if (!job) job = std::make_shared<Job>();
  job->input.clear();
  job->input.reserve(PIECE_SIZE);
  job->parts.clear();
  job->headers = 0;
  job->done = false;
  job->error.clear();
  filling_ = std::move(job);
  open_begin_ = 0;
}

void Writer::submit() {
  std::shared_ptr<Job> job = std::move(filling_);
  start_job();
  hand_over(std::move(job));
}

void Writer::hand_over(std::shared_ptr<Job> job) {
  if (pool_) {
    pool_->hand_over(std::move(job));
    return;
  }
  compressors_->compress(*job);
  write_job(*job);
  for (Part& part : job->parts) part.member.reset();
  spare_ = std::move(job);
}

void Writer::open_member(const std::string& name, std::uint64_t expected_size) {
  if (member_open_ || closed_) throw Failure(FailureKind::ZipError, "A ZIP member is open already");
  if (name.size() > MAX16) throw Failure(FailureKind::ZipError, "ZIP member name too long: " + name.substr(0, 64));
  if (!names_.insert(name).second)
    throw Failure(FailureKind::ZipError, "ZIP member name written twice: " + name.substr(0, 200));
  open_ = std::make_shared<Member>();
  open_->entry = Entry{name, name_flags(name), 0, 0, 0, 0, {}};
  open_long_ = expected_size > PIECE_SIZE;
  open_started_ = false;
  // A member that may be whole starts where it fits whole; a long one where
  // a fair first piece of it still fits.
  const std::size_t header = local_header_size(name);
  const std::size_t wanted = open_long_ ? MIN_FIRST_PIECE : static_cast<std::size_t>(expected_size);
  if (!filling_->parts.empty() && fill() + header + wanted > JOB_SIZE) submit();
  open_begin_ = filling_->input.size();
  filling_->headers += header;
  member_open_ = true;
}

void Writer::write(const void* data, std::size_t size) {
  if (!member_open_) throw Failure(FailureKind::ZipError, "No ZIP member is open");
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // Alone in its job, the member fills a whole piece; beside others, what
    // is left of the job. A full job goes on only once more data follows,
    // so that a member's last part is always known to be its last, and a
    // member that fits is known to be whole.
    const bool alone = filling_->parts.empty();
    const std::size_t own = filling_->input.size() - open_begin_;
    const std::size_t room = alone ? PIECE_SIZE - own : (fill() < JOB_SIZE ? JOB_SIZE - fill() : 0);
    if (room == 0) {
      if (alone || open_long_)
        cut_piece();
      else
        move_member_to_new_job();
      continue;
    }
    const std::size_t n = std::min(size, room);
    filling_->input.insert(filling_->input.end(), p, p + n);
    p += n;
    size -= n;
  }
}

void Writer::cut_piece() {
  Job& job = *filling_;
  const std::size_t own = job.input.size() - open_begin_;
  job.parts.push_back(Part{open_, open_begin_, own, !open_started_, false});
  open_started_ = true;
  submit();
}

// The open member turned out longer than expected beside the others in its
// job: its data so far and its header go into a job of its own.
void Writer::move_member_to_new_job() {
  const std::size_t begin = open_begin_;
  std::shared_ptr<Job> old = std::move(filling_);
  start_job();
  const auto from = old->input.begin() + static_cast<std::ptrdiff_t>(begin);
  filling_->input.assign(from, old->input.end());
  old->input.erase(from, old->input.end());
  const std::size_t header = local_header_size(open_->entry.name);
  old->headers -= header;
  filling_->headers += header;
  hand_over(std::move(old));
}

void Writer::close_member() {
  if (!member_open_) return;
  member_open_ = false;
  Job& job = *filling_;
  job.parts.push_back(Part{open_, open_begin_, job.input.size() - open_begin_, !open_started_, true});
  open_.reset();
  open_started_ = false;
  members_ += 1;
  // The last part of a member is written, and the member finished, while
  // the next members are read.
  if (fill() >= JOB_SIZE || job.parts.size() >= MAX_PARTS) submit();
}

void Writer::write_job(Job& job) {
  if (!job.error.empty()) throw Failure(FailureKind::ZipError, job.error);
  const std::uint64_t base = position_;
  if (!job.output.empty()) put(job.output.data(), job.output.size());
  for (Part& part : job.parts) {
    Entry& entry = part.member->entry;
    if (part.first) {
      entry.offset = base + part.header_at;
      entry.crc = part.crc;
    } else {
      entry.crc = static_cast<std::uint32_t>(crc32_combine(entry.crc, part.crc, static_cast<z_off_t>(part.size)));
    }
    entry.compressed += part.data_size;
    entry.uncompressed += part.size;
    if (!(part.first && part.last)) entry.pieces.push_back({part.data_size, part.size, part.crc, part.end_bit});
    if (!part.last) continue;
    if (!part.first) put_local_header(entry, entry.offset);
    entries_.push_back(std::move(entry));
  }
}

void Writer::close() {
  if (closed_) return;
  if (member_open_) close_member();
  closed_ = true;
  if (!filling_->parts.empty()) hand_over(std::move(filling_));
  if (pool_) {
    pool_->finish();
    pool_->stop(false);
  }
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
