#include "agent/nas_backup/read_back.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/nas_backup/inflate_check.hpp"
#include "platform/crypto.hpp"
#include "platform/failure.hpp"

namespace kavrel::agent::zip {
namespace {

// One read of the file. The blocks in flight at once are few, so memory
// stays bounded whatever the archive's size.
constexpr std::size_t BLOCK_SIZE = PIECE_SIZE;
constexpr std::size_t END_RECORDS_SIZE = END_SIZE;
constexpr std::size_t END_RECORDS_SIZE_64 = END64_SIZE + LOCATOR_SIZE + END_SIZE;
// Room for a whole single-piece member or one piece, even one that did not
// shrink.
constexpr std::size_t IN_SIZE = PIECE_SIZE + PIECE_SIZE / 8;
constexpr std::size_t OUT_SIZE = PIECE_SIZE;

Failure bad_zip(const std::string& why) { return Failure(FailureKind::BadZipFile, "Bad ZIP archive: " + why); }

// A member name for a message, cut to a length a message can carry.
std::string shown(const std::string& name) { return name.size() > 200 ? name.substr(0, 200) + "..." : name; }

// Filled by the reader before other threads can see it, then read-only until it returns to the
// pool. size can be below the buffer's length at the end of the file.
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

// One test for a worker: small members in a row, one piece of a long
// member, or a long member without known pieces, inflated as its data goes
// by. Small members and pieces are handed over once all of their data has
// been read; a streamed member as soon as its header has been, and its
// worker waits for each slice in turn.
struct Task {
  enum class Kind { whole, piece, streamed };
  struct Member {
    std::size_t index = 0;  // in archive order
    const MemberInfo* info = nullptr;
    std::size_t slices = 0;  // its data: the next slices of the task
  };
  Kind kind = Kind::whole;
  std::vector<Member> members;   // one, but for small members
  const Piece* piece = nullptr;  // for a piece
  bool last_piece = false;
  std::deque<Slice> slices;
  std::uint64_t not_yet_given = 0;  // a streamed member's bytes the reader still has to hand over
  std::condition_variable more;     // a streamed member's worker waits on it, under the shared lock
};

// Small members go to a worker together, some hundred KiB of their data at a
// time: one hand-over and one wake-up per member would cost more than many
// of them take to inflate. A group also goes once the file it spans, headers
// and all, reaches a block: every block a member's data lies in stays taken
// until the group is tested, and long names would otherwise spread a few
// members over more blocks than the reader may hold.
constexpr std::size_t GROUP_BYTES = 262144;
constexpr std::size_t GROUP_MEMBERS = 512;
constexpr std::uint64_t GROUP_SPAN = BLOCK_SIZE;

// How long the reader waits for a free block before it looks at the time
// limit and at the workers' failures again.
constexpr std::chrono::milliseconds BLOCK_WAIT{50};

// The pieces the writer recorded, when they add up to the member and each
// fits the buffers: otherwise the member is inflated as one stream.
bool pieces_usable(const MemberInfo& m) {
  if (m.pieces.size() < 2) return false;
  std::uint64_t compressed = 0, uncompressed = 0;
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < m.pieces.size(); ++i) {
    const Piece& p = m.pieces[i];
    if (p.compressed == 0 || p.compressed > IN_SIZE || p.uncompressed > OUT_SIZE) return false;
    if (i + 1 < m.pieces.size() && p.end_bit + 3 > 8 * p.compressed) return false;
    compressed += p.compressed;
    uncompressed += p.uncompressed;
    crc = i == 0 ? p.crc : static_cast<std::uint32_t>(crc32_combine(crc, p.crc, static_cast<z_off_t>(p.uncompressed)));
  }
  return compressed == m.compressed && uncompressed == m.uncompressed && crc == m.crc;
}

struct Shared {
  // Free blocks, under a lock of their own: a block comes back whenever its
  // last slice goes, also while the main lock is held.
  std::mutex pool_lock;
  std::condition_variable block_free;
  std::vector<std::unique_ptr<Block>> free_blocks;
  std::size_t blocks_out = 0;
  std::size_t block_limit = 0;

  // Each waiter has its own reason to wake, and each hand-over wakes one
  // thread only: the workers for a task, the hashing thread for a block, a
  // streamed member's worker for its next slice.
  std::mutex lock;
  std::condition_variable task_ready;
  std::condition_variable block_ready;
  std::deque<std::shared_ptr<Task>> tasks;  // waiting for a worker
  std::deque<BlockRef> to_hash;
  std::shared_ptr<Task> streaming;  // the streamed member being read, if any
  bool reading_done = false;
  bool stopping = false;
  std::exception_ptr error;
  std::atomic<std::size_t> first_failed{SIZE_MAX};

  // A free block; nothing once the read-back stops. The wait is cut into
  // short ones, and between them `check` (the time limit) may throw.
  BlockRef take_block(const std::function<void()>& check) {
    std::unique_ptr<Block> block;
    {
      std::unique_lock<std::mutex> guard(pool_lock);
      while (!block_free.wait_for(guard, BLOCK_WAIT, [this] { return blocks_out < block_limit; })) {
        guard.unlock();
        if (check) check();
        {
          std::lock_guard<std::mutex> main(lock);
          if (stopping || error) return nullptr;
        }
        guard.lock();
      }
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

  void queue_task(std::shared_ptr<Task> task) {
    {
      std::lock_guard<std::mutex> guard(lock);
      tasks.push_back(std::move(task));
    }
    task_ready.notify_one();
  }

  // Wakes every thread: the read-back stops, or (`stop` false) the reading
  // is over and the threads finish what is queued.
  void wake_all(bool stop, std::exception_ptr e = nullptr) {
    std::shared_ptr<Task> streamed;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (e && !error) error = std::move(e);
      if (stop)
        stopping = true;
      else
        reading_done = true;
      streamed = streaming;
    }
    task_ready.notify_all();
    block_ready.notify_all();
    if (streamed) streamed->more.notify_all();
  }

  void fail(std::exception_ptr e) { wake_all(true, std::move(e)); }

  // Keeps the lowest failing index without a lock: a failed exchange reloads seen, and the loop
  // ends once seen is not above index. Failures of 7, 3 and 5, in any order, leave 3.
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
  // The decompressor belongs to the worker, not to its thread: storage of
  // the thread itself would be freed at thread exit after the MinGW runtime
  // has already let go of it.
  explicit Worker(Shared& shared) : shared_(shared), inflater_(make_decompressor()) {}

  void run() {
    try {
      for (;;) {
        std::shared_ptr<Task> task;
        {
          std::unique_lock<std::mutex> guard(shared_.lock);
          shared_.task_ready.wait(guard,
                                  [&] { return shared_.stopping || !shared_.tasks.empty() || shared_.reading_done; });
          if (shared_.stopping || shared_.tasks.empty()) return;
          task = std::move(shared_.tasks.front());
          shared_.tasks.pop_front();
        }
        test(*task);
      }
    } catch (const Stopped&) {
    } catch (...) {
      shared_.fail(std::current_exception());
    }
  }

 private:
  // A streamed member's next slice; false once all of its data has been taken.
  bool next_slice(Task& task, Slice& slice) {
    Slice old = std::move(slice);  // let go of the previous block outside the lock
    old = Slice{};
    std::unique_lock<std::mutex> guard(shared_.lock);
    task.more.wait(guard, [&] { return shared_.stopping || !task.slices.empty() || task.not_yet_given == 0; });
    if (shared_.stopping) throw Stopped{};
    if (task.slices.empty()) return false;
    slice = std::move(task.slices.front());
    task.slices.pop_front();
    return true;
  }

  void test(Task& task) {
    if (task.kind == Task::Kind::streamed) {
      const Task::Member& m = task.members.front();
      if (m.info->method != DEFLATE || !passes_streamed(task)) shared_.member_failed(m.index);
      return;
    }
    for (const Task::Member& m : task.members) {
      const MemberInfo& info = *m.info;
      const bool passed = info.method == DEFLATE &&
                          (task.kind == Task::Kind::whole
                               ? inflates(task, m.slices, info.compressed, info.uncompressed, info.crc, nullptr)
                               : inflates(task, m.slices, task.piece->compressed, task.piece->uncompressed,
                                          task.piece->crc, task.last_piece ? nullptr : task.piece));
      // Its blocks go back as soon as it is done.
      task.slices.erase(task.slices.begin(), task.slices.begin() + static_cast<std::ptrdiff_t>(m.slices));
      if (!passed) shared_.member_failed(m.index);
    }
  }

  // Data that fits the buffers, all of it at hand in the task's next
  // `count` slices: inflated at once. A piece before a member's last (`cut`)
  // is made a stream of its own by the final mark on its last block, which
  // must not be set in the file: there the member's stream goes on after it.
  bool inflates(const Task& task, std::size_t count, std::uint64_t compressed, std::uint64_t uncompressed,
                std::uint32_t crc, const Piece* cut) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) size += task.slices[i].end - task.slices[i].begin;
    if (size != compressed || size > in_.size() || uncompressed > out_.size()) return false;
    const std::uint8_t* data = in_.data();
    if (count == 1 && cut == nullptr) {
      // Data that lies in one block is inflated where it is.
      data = task.slices[0].block->data.data() + task.slices[0].begin;
    } else {
      std::size_t at = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const Slice& slice = task.slices[i];
        std::copy(slice.block->data.begin() + static_cast<std::ptrdiff_t>(slice.begin),
                  slice.block->data.begin() + static_cast<std::ptrdiff_t>(slice.end),
                  in_.begin() + static_cast<std::ptrdiff_t>(at));
        at += slice.end - slice.begin;
      }
    }
    if (cut != nullptr) {
      const std::uint64_t bit = cut->end_bit;
      if (bit + 3 > 8 * std::uint64_t{size}) return false;
      std::uint8_t& byte = in_[static_cast<std::size_t>(bit / 8)];
      const auto mark = static_cast<std::uint8_t>(1u << (bit % 8));
      if ((byte & mark) != 0) return false;  // the member's stream would end here
      byte = static_cast<std::uint8_t>(byte | mark);
    }
    return inflates_whole(inflater_.get(), data, size, out_.data(), uncompressed, crc);
  }

  // A longer member without known pieces: inflated as its data comes by.
  bool passes_streamed(Task& task) {
    const MemberInfo& m = *task.members.front().info;
    StreamCheck stream(out_.data(), out_.size());
    bool ok = true;
    Slice slice;
    while (ok && next_slice(task, slice))
      ok = stream.feed(slice.block->data.data() + slice.begin, slice.end - slice.begin);
    // Whatever of the task is left is let go with it.
    return stream.passes(m.compressed, m.uncompressed, m.crc);
  }

  Shared& shared_;
  Decompressor inflater_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(IN_SIZE);
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(OUT_SIZE);
};

// The parse of the file as it goes by: what is expected next, and the bytes
// of a header or record gathered so far.
class Parser {
 public:
  // written must list the members in file order without gaps, because position_ is compared with
  // the recorded offsets and the data is cut by the recorded sizes. An empty list leads straight
  // to the end records.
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

  // Collects bytes until want_ is reached, across blocks if need be. A 30-byte header with 10
  // bytes left in this block takes 10 now and 20 from the next.
  std::size_t gather(const std::uint8_t* data, std::size_t available) {
    const std::size_t n = std::min(available, want_ - pending_.size());
    pending_.insert(pending_.end(), data, data + n);
    position_ += n;
    if (pending_.size() == want_) complete();
    return n;
  }

  // Empties pending_, so complete must copy what it still needs before calling this.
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
    hand_over_group();
    directory_start_ = position_;
    record_ = 0;
    if (written_.empty())
      begin_end_records();
    else
      expect(CENTRAL_HEADER_SIZE, State::central_fixed);
  }

  void begin_end_records() {
    directory_size_ = position_ - directory_start_;
    // left wraps around if position_ is past size_, so the condition below tests that case before
    // it looks at left.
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
        state_ = State::data;
        start_data(m);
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

  // A member's data: its known pieces each a task of its own; a small
  // member joins the group being gathered; else the member is streamed.
  void start_data(const MemberInfo& m) {
    piece_ = 0;
    if (pieces_usable(m))
      kind_ = Task::Kind::piece;
    else if (m.uncompressed <= OUT_SIZE && m.compressed <= IN_SIZE)
      kind_ = Task::Kind::whole;
    else
      kind_ = Task::Kind::streamed;
    if (kind_ != Task::Kind::whole) hand_over_group();
    next_task(m);
  }

  void next_task(const MemberInfo& m) {
    if (kind_ == Task::Kind::whole) {
      if (!group_) group_ = std::make_shared<Task>();
      task_ = group_;
      left_ = m.compressed;
    } else {
      task_ = std::make_shared<Task>();
      task_->kind = kind_;
      left_ = m.compressed;
      if (kind_ == Task::Kind::piece) {
        task_->piece = &m.pieces[piece_];
        task_->last_piece = piece_ + 1 == m.pieces.size();
        left_ = task_->piece->compressed;
      }
    }
    task_->members.push_back({member_, &m, 0});
    if (kind_ == Task::Kind::streamed) {
      task_->not_yet_given = left_;
      {
        std::lock_guard<std::mutex> guard(shared_.lock);
        shared_.streaming = task_;
      }
      shared_.queue_task(task_);
    }
    if (left_ == 0) end_of_task();
  }

  std::size_t give_data(const BlockRef& block, std::size_t at) {
    Task& task = *task_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block->size - at, left_));
    if (task.kind == Task::Kind::streamed) {
      {
        std::lock_guard<std::mutex> guard(shared_.lock);
        task.slices.push_back({block, at, at + n});
        task.not_yet_given -= n;
      }
      task.more.notify_one();
    } else {
      // Nobody else sees the task before it is handed over.
      if (task.slices.empty()) group_start_ = position_;
      task.slices.push_back({block, at, at + n});
      task.members.back().slices += 1;
    }
    left_ -= n;
    position_ += n;
    if (left_ == 0) end_of_task();
    return n;
  }

  void end_of_task() {
    const MemberInfo& m = written_[member_];
    switch (kind_) {
      case Task::Kind::streamed: {
        std::lock_guard<std::mutex> guard(shared_.lock);
        shared_.streaming.reset();
        break;
      }
      case Task::Kind::piece:
        shared_.queue_task(task_);
        break;
      case Task::Kind::whole:
        group_bytes_ += m.compressed;
        if (group_bytes_ >= GROUP_BYTES || group_->members.size() >= GROUP_MEMBERS ||
            (!group_->slices.empty() && position_ - group_start_ >= GROUP_SPAN))
          hand_over_group();
        break;
    }
    task_.reset();
    if (kind_ == Task::Kind::piece && ++piece_ < m.pieces.size())
      next_task(m);
    else
      end_of_data();
  }

  void hand_over_group() {
    if (group_) shared_.queue_task(std::move(group_));
    group_.reset();
    group_bytes_ = 0;
  }

  void end_of_data() {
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
  std::shared_ptr<Task> task_;   // the one whose data is being read
  std::shared_ptr<Task> group_;  // small members gathered, not yet handed over
  std::uint64_t group_bytes_ = 0;
  std::uint64_t group_start_ = 0;  // where the group's first data lies in the file
  std::uint64_t left_ = 0;         // of the member's or the piece's data, still to come
  Task::Kind kind_ = Task::Kind::whole;
  std::size_t piece_ = 0;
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
      shared.wake_all(true);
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
          shared.block_ready.wait(guard,
                                  [&] { return shared.stopping || !shared.to_hash.empty() || shared.reading_done; });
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
      BlockRef taken = shared.take_block(before_block);
      if (!taken) break;
      auto* block = const_cast<Block*>(taken.get());
      // Never more than one block past the end that was written.
      block->size = file.read_at(result.bytes_read, block->data.data(), block->data.size());
      result.bytes_read += block->size;
      if (block->size == 0) break;
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.to_hash.push_back(taken);
      }
      shared.block_ready.notify_one();
      parser.feed(taken);
      if (block->size < block->data.size()) break;  // the end of the file
    }
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      if (shared.error) std::rethrow_exception(shared.error);
    }
    parser.finish();
  }

  shared.wake_all(false);
  for (auto& t : threads) t.join();
  if (shared.error) std::rethrow_exception(shared.error);
  if (!hashing_done) throw Failure(FailureKind::ZipError, "The archive's digest was not completed");
  const std::size_t failed = shared.first_failed.load();
  if (failed < written.size()) result.failed_member = written[failed].name;
  result.sha256 = platform::to_hex(hash.finish());
  return result;
}

}  // namespace kavrel::agent::zip
