#include "agent/nas_backup/read_back.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent::zip {
namespace {

// One read of the file. The blocks in flight at once are few, so memory
// stays bounded whatever the archive's size.
constexpr std::size_t BLOCK_SIZE = PIECE_SIZE;
constexpr std::size_t END_RECORDS_SIZE = END_SIZE;
constexpr std::size_t END_RECORDS_SIZE_64 = END64_SIZE + LOCATOR_SIZE + END_SIZE;

Failure bad_zip(const std::string& why) { return Failure(FailureKind::BadZipFile, "Bad ZIP archive: " + why); }

// A member name for a message, cut to a length a message can carry.
std::string shown(const std::string& name) { return name.size() > 200 ? name.substr(0, 200) + "..." : name; }

struct Block {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(BLOCK_SIZE);
  std::size_t size = 0;
};
using BlockRef = std::shared_ptr<const Block>;

// Part of one block: member data on its way to the worker that tests it.
struct Slice {
  BlockRef block;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One member's test. The reader hands its data over slice by slice as the
// file goes by; a worker takes it as soon as its first slice is there.
struct Job {
  std::size_t index = 0;
  const MemberInfo* member = nullptr;
  std::deque<Slice> slices;
  std::uint64_t not_yet_given = 0;  // compressed bytes the reader still has to hand over
};

struct Shared {
  // Free blocks, under a lock of their own: a block comes back whenever its
  // last slice goes, also while the main lock is held.
  std::mutex pool_lock;
  std::condition_variable block_free;
  std::vector<std::unique_ptr<Block>> free_blocks;
  std::size_t blocks_out = 0;
  std::size_t block_limit = 0;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Job>> jobs;  // members waiting for a worker
  std::deque<BlockRef> to_hash;
  bool reading_done = false;
  bool stopping = false;
  std::exception_ptr error;
  std::atomic<std::size_t> first_failed{SIZE_MAX};

  BlockRef take_block() {
    std::unique_ptr<Block> block;
    {
      std::unique_lock<std::mutex> guard(pool_lock);
      block_free.wait(guard, [this] { return blocks_out < block_limit; });
      ++blocks_out;
      if (!free_blocks.empty()) {
        block = std::move(free_blocks.back());
        free_blocks.pop_back();
      }
    }
    if (!block) block = std::make_unique<Block>();
    return BlockRef(block.release(), [this](const Block* done) {
      {
        std::lock_guard<std::mutex> guard(pool_lock);
        free_blocks.emplace_back(const_cast<Block*>(done));
        --blocks_out;
      }
      block_free.notify_one();
    });
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!error) error = std::move(e);
      stopping = true;
    }
    changed.notify_all();
  }

  void member_failed(std::size_t index) {
    std::size_t seen = first_failed.load();
    while (index < seen && !first_failed.compare_exchange_weak(seen, index)) {
    }
  }
};

// Thrown inside a worker when the read-back stops early; not a failure of its own.
struct Stopped {};

class Worker {
 public:
  explicit Worker(Shared& shared) : shared_(shared) {}

  void run() {
    try {
      for (;;) {
        std::shared_ptr<Job> job;
        {
          std::unique_lock<std::mutex> guard(shared_.lock);
          shared_.changed.wait(guard,
                               [&] { return shared_.stopping || !shared_.jobs.empty() || shared_.reading_done; });
          if (shared_.stopping || shared_.jobs.empty()) return;
          job = std::move(shared_.jobs.front());
          shared_.jobs.pop_front();
        }
        if (!passes(*job)) shared_.member_failed(job->index);
      }
    } catch (const Stopped&) {
    } catch (...) {
      shared_.fail(std::current_exception());
    }
  }

 private:
  // The next slice of the job's data; false once all of it has been taken.
  bool next_slice(Job& job, Slice& slice) {
    Slice old = std::move(slice);  // let go of the previous block outside the lock
    old = Slice{};
    std::unique_lock<std::mutex> guard(shared_.lock);
    shared_.changed.wait(guard, [&] { return shared_.stopping || !job.slices.empty() || job.not_yet_given == 0; });
    if (shared_.stopping) throw Stopped{};
    if (job.slices.empty()) return false;
    slice = std::move(job.slices.front());
    job.slices.pop_front();
    return true;
  }

  bool passes(Job& job) {
    const MemberInfo& m = *job.member;
    if (m.method != DEFLATE) return false;
    if (m.uncompressed <= out_.size() && m.compressed <= in_.size()) return passes_whole(job);
    return passes_streamed(job);
  }

  // A member that fits the buffers: gathered, then inflated at once.
  bool passes_whole(Job& job) {
    const MemberInfo& m = *job.member;
    std::vector<Slice> parts;
    std::size_t size = 0;
    Slice slice;
    while (next_slice(job, slice)) {
      size += slice.end - slice.begin;
      parts.push_back(slice);
    }
    if (size != m.compressed) return false;
    // Data that lies in one block is inflated where it is.
    const std::uint8_t* data = in_.data();
    if (parts.size() == 1) {
      data = parts[0].block->data.data() + parts[0].begin;
    } else {
      std::size_t at = 0;
      for (const Slice& part : parts) {
        std::copy(part.block->data.begin() + static_cast<std::ptrdiff_t>(part.begin),
                  part.block->data.begin() + static_cast<std::ptrdiff_t>(part.end),
                  in_.begin() + static_cast<std::ptrdiff_t>(at));
        at += part.end - part.begin;
      }
    }
    // One decompressor per member: a thread-local one would be destroyed
    // at thread exit after the MinGW runtime has freed the thread's storage.
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) throw Failure(FailureKind::ZipError, "Inflate set-up failed");
    std::size_t used = 0, produced = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(
        inflater.get(), data, size, out_.data(), static_cast<std::size_t>(m.uncompressed), &used, &produced);
    // The stream must end exactly where the member's data ends, with
    // exactly the recorded size.
    return rc == LIBDEFLATE_SUCCESS && used == size && produced == m.uncompressed &&
           libdeflate_crc32(0, out_.data(), produced) == m.crc;
  }

  // A longer member: inflated as its data comes by.
  bool passes_streamed(Job& job) {
    const MemberInfo& m = *job.member;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw Failure(FailureKind::ZipError, "Inflate set-up failed");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end_of_stream(&z, inflateEnd);
    std::uint64_t produced = 0, taken = 0;
    std::uint32_t crc = 0;
    bool ended = false;
    bool ok = true;
    Slice slice;
    while (ok && next_slice(job, slice)) {
      taken += slice.end - slice.begin;
      z.next_in = const_cast<std::uint8_t*>(slice.block->data.data() + slice.begin);
      z.avail_in = static_cast<uInt>(slice.end - slice.begin);
      // On while input is left, and while the output filled up (more may
      // be waiting inside the inflater).
      do {
        if (ended) {
          ok = false;  // data after the end of the Deflate stream
          break;
        }
        z.next_out = out_.data();
        z.avail_out = static_cast<uInt>(out_.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t n = out_.size() - z.avail_out;
        crc = libdeflate_crc32(crc, out_.data(), n);
        produced += n;
        if (rc == Z_STREAM_END)
          ended = true;
        else if (rc == Z_BUF_ERROR && z.avail_in == 0)
          break;  // needs the next slice
        else if (rc != Z_OK)
          ok = false;
      } while (ok && (z.avail_in > 0 || (z.avail_out == 0 && !ended)));
    }
    // Whatever of the job is left is let go with it.
    return ok && ended && z.avail_in == 0 && taken == m.compressed && produced == m.uncompressed && crc == m.crc;
  }

  Shared& shared_;
  // Room for a whole single-piece member, even one that did not shrink.
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(PIECE_SIZE + PIECE_SIZE / 8);
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(PIECE_SIZE);
};

// The parse of the file as it goes by: what is expected next, and the bytes
// of a header or record gathered so far.
class Parser {
 public:
  Parser(Shared& shared, const std::vector<MemberInfo>& written, std::uint64_t size)
      : shared_(shared), written_(written), size_(size) {
    if (written_.empty())
      begin_directory();
    else
      begin_member();
  }

  void feed(const BlockRef& block) {
    std::size_t at = 0;
    while (at < block->size) {
      switch (state_) {
        case State::data:
          at += give_data(block, at);
          break;
        case State::done:
          throw bad_zip("the file goes on after its end records");
        default:
          at += gather(block->data.data() + at, block->size - at);
          break;
      }
    }
  }

  void finish() const {
    if (state_ != State::done) throw bad_zip("the file ends before its end records");
  }

 private:
  enum class State { local_fixed, local_rest, data, central_fixed, central_rest, end_records, done };

  std::size_t gather(const std::uint8_t* data, std::size_t available) {
    const std::size_t n = std::min(available, want_ - pending_.size());
    pending_.insert(pending_.end(), data, data + n);
    position_ += n;
    if (pending_.size() == want_) complete();
    return n;
  }

  void expect(std::size_t bytes, State next) {
    pending_.clear();
    want_ = bytes;
    state_ = next;
  }

  void begin_member() {
    const MemberInfo& m = written_[member_];
    if (position_ != m.offset) throw bad_zip("member " + shown(m.name) + " does not start where it was written");
    expect(LOCAL_HEADER_SIZE, State::local_fixed);
  }

  void begin_directory() {
    directory_start_ = position_;
    record_ = 0;
    if (written_.empty())
      begin_end_records();
    else
      expect(CENTRAL_HEADER_SIZE, State::central_fixed);
  }

  void begin_end_records() {
    directory_size_ = position_ - directory_start_;
    const std::uint64_t left = size_ - position_;
    if (size_ < position_ || (left != END_RECORDS_SIZE && left != END_RECORDS_SIZE_64))
      throw bad_zip("the end records do not close the archive where it was written");
    expect(static_cast<std::size_t>(left), State::end_records);
  }

  void complete() {
    const std::uint8_t* h = pending_.data();
    switch (state_) {
      case State::local_fixed: {
        const MemberInfo& m = written_[member_];
        if (get32(h) != LOCAL_SIGNATURE)
          throw bad_zip("no local header where member " + shown(m.name) + " was written");
        fixed_.assign(pending_.begin(), pending_.end());
        expect(static_cast<std::size_t>(get16(h + 26)) + get16(h + 28), State::local_rest);
        if (want_ == 0) complete();
        break;
      }
      case State::local_rest: {
        const MemberInfo& m = written_[member_];
        const std::uint8_t* f = fixed_.data();
        const std::size_t name_length = get16(f + 26);
        Sizes s{get32(f + 22), get32(f + 18), 0};
        const bool same =
            get16(f + 6) == m.flags && get16(f + 8) == m.method && get32(f + 14) == m.crc &&
            std::string(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(name_length)) == m.name &&
            fill_zip64(h + name_length, pending_.size() - name_length, s, false) == Zip64Fill::filled &&
            s.uncompressed == m.uncompressed && s.compressed == m.compressed;
        if (!same) throw bad_zip("the local header of " + shown(m.name) + " is not the one written");
        auto job = std::make_shared<Job>();
        job->index = member_;
        job->member = &m;
        job->not_yet_given = m.compressed;
        job_ = job;
        {
          std::lock_guard<std::mutex> guard(shared_.lock);
          shared_.jobs.push_back(std::move(job));
        }
        shared_.changed.notify_all();
        state_ = State::data;
        if (m.compressed == 0) end_of_data();
        break;
      }
      case State::central_fixed: {
        if (get32(h) != CENTRAL_SIGNATURE) throw bad_zip("the central directory is not where it was written");
        fixed_.assign(pending_.begin(), pending_.end());
        expect(central_rest_size(h), State::central_rest);
        if (want_ == 0) complete();
        break;
      }
      case State::central_rest: {
        if (record_ >= written_.size()) throw bad_zip("the central directory lists more members than were written");
        const MemberInfo& m = written_[record_];
        const CentralRecord record = central_record(fixed_.data(), h);
        const MemberInfo& r = record.member;
        const bool same = record.sizes == Zip64Fill::filled && record.disk == 0 && r.flags == m.flags &&
                          r.method == m.method && r.crc == m.crc && r.name == m.name &&
                          r.uncompressed == m.uncompressed && r.compressed == m.compressed && r.offset == m.offset;
        if (!same) throw bad_zip("the central directory's record of " + shown(m.name) + " is not the one written");
        if (++record_ == written_.size())
          begin_end_records();
        else
          expect(CENTRAL_HEADER_SIZE, State::central_fixed);
        break;
      }
      case State::end_records: {
        check_end_records();
        state_ = State::done;
        break;
      }
      default:
        break;
    }
  }

  void check_end_records() const {
    const std::uint8_t* r = pending_.data();
    const std::uint64_t count = written_.size();
    const std::uint8_t* e = r + pending_.size() - END_SIZE;
    bool ok = get32(e) == END_SIGNATURE && get16(e + 20) == 0;
    DirectoryPlace place = classic_end_record(e);
    if (pending_.size() == END_RECORDS_SIZE_64) {
      const std::uint8_t* locator = r + END64_SIZE;
      ok = ok && get32(r) == END64_SIGNATURE && get32(locator) == LOCATOR_SIGNATURE &&
           get64(locator + 8) == directory_start_ + directory_size_;
      place = zip64_end_record(r);
    }
    ok = ok && place.count == count && place.on_this_disk == count && place.size == directory_size_ &&
         place.start == directory_start_;
    if (!ok) throw bad_zip("the end records do not list the members written");
  }

  std::size_t give_data(const BlockRef& block, std::size_t at) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block->size - at, job_->not_yet_given));
    {
      std::lock_guard<std::mutex> guard(shared_.lock);
      job_->slices.push_back({block, at, at + n});
      job_->not_yet_given -= n;
    }
    shared_.changed.notify_all();
    position_ += n;
    if (job_->not_yet_given == 0) end_of_data();
    return n;
  }

  void end_of_data() {
    job_.reset();
    if (++member_ < written_.size())
      begin_member();
    else
      begin_directory();
  }

  Shared& shared_;
  const std::vector<MemberInfo>& written_;
  const std::uint64_t size_;
  State state_ = State::local_fixed;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> fixed_;
  std::size_t want_ = LOCAL_HEADER_SIZE;
  std::size_t member_ = 0;
  std::size_t record_ = 0;
  std::shared_ptr<Job> job_;
  std::uint64_t directory_start_ = 0;
  std::uint64_t directory_size_ = 0;
};

}  // namespace

ReadBack read_back(platform::File& file, const std::vector<MemberInfo>& written, std::uint64_t size, unsigned workers,
                   const std::function<void()>& before_block) {
  if (workers < 1) workers = 1;
  Shared shared;
  shared.block_limit = 2 * static_cast<std::size_t>(workers) + 6;
  platform::Sha256 hash;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Worker>> crew;

  // Whatever happens, the threads are stopped and joined before the blocks
  // and the shared state go.
  struct Joiner {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.stopping = true;
      }
      shared.changed.notify_all();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{shared, threads};

  bool hashing_done = false;
  threads.emplace_back([&] {
    try {
      for (;;) {
        BlockRef block;
        {
          std::unique_lock<std::mutex> guard(shared.lock);
          shared.changed.wait(guard, [&] { return shared.stopping || !shared.to_hash.empty() || shared.reading_done; });
          if (shared.stopping) return;
          if (shared.to_hash.empty()) {
            hashing_done = true;
            return;
          }
          block = std::move(shared.to_hash.front());
          shared.to_hash.pop_front();
        }
        hash.update(block->data.data(), block->size);
      }
    } catch (...) {
      shared.fail(std::current_exception());
    }
  });
  for (unsigned i = 0; i < workers; ++i) {
    crew.push_back(std::make_unique<Worker>(shared));
    threads.emplace_back([worker = crew.back().get()] { worker->run(); });
  }

  ReadBack result;
  {
    Parser parser(shared, written, size);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.error) break;
      }
      if (before_block) before_block();
      BlockRef taken = shared.take_block();
      auto* block = const_cast<Block*>(taken.get());
      // Never more than one block past the end that was written.
      block->size = file.read_at(result.bytes_read, block->data.data(), block->data.size());
      result.bytes_read += block->size;
      if (block->size == 0) break;
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.to_hash.push_back(taken);
      }
      shared.changed.notify_all();
      parser.feed(taken);
      if (block->size < block->data.size()) break;  // the end of the file
    }
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      if (shared.error) std::rethrow_exception(shared.error);
    }
    parser.finish();
  }

  {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.reading_done = true;
  }
  shared.changed.notify_all();
  for (auto& t : threads) t.join();
  if (shared.error) std::rethrow_exception(shared.error);
  if (!hashing_done) throw Failure(FailureKind::ZipError, "The archive's digest was not completed");
  const std::size_t failed = shared.first_failed.load();
  if (failed < written.size()) result.failed_member = written[failed].name;
  result.sha256 = platform::to_hex(hash.finish());
  return result;
}

}  // namespace kavrel::agent::zip
