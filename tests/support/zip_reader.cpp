#include "support/zip_reader.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/nas_backup/inflate_check.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"

namespace kavrel::agent::zip {
namespace {

Failure bad_zip(const std::string& why) { return Failure(FailureKind::BadZipFile, "Bad ZIP archive: " + why); }

std::vector<MemberInfo> directory_of(platform::File& file) {
  const std::uint64_t size = platform::file_status(file).size;
  if (size < 22) throw bad_zip("File is not a zip file");
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535 + 20));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_start = size - tail_size;
  if (file.read_at(tail_start, tail.data(), tail_size) != tail_size) throw bad_zip("truncated file");
  std::size_t end = std::string::npos;
  for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
    if (get32(&tail[i]) == END_SIGNATURE && i + 22 + get16(&tail[i + 20]) == tail_size) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) throw bad_zip("File is not a zip file");
  DirectoryPlace place = classic_end_record(&tail[end]);
  std::uint64_t directory_limit = tail_start + end;  // the directory ends before the end records
  if (end >= 20 && get32(&tail[end - 20]) == LOCATOR_SIGNATURE) {
    const std::uint64_t end64 = get64(&tail[end - 20 + 8]);
    std::uint8_t record[56];
    if (end64 + 56 > tail_start + end - 20 || file.read_at(end64, record, 56) != 56 || get32(record) != END64_SIGNATURE)
      throw bad_zip("damaged ZIP64 end record");
    place = zip64_end_record(record);
    directory_limit = end64;
  } else if (place.count == MAX16 || place.size == MAX32 || place.start == MAX32) {
    throw bad_zip("missing ZIP64 end record");
  }
  const std::uint64_t count = place.count, directory_size = place.size, directory_start = place.start;
  if (directory_start > directory_limit || directory_size != directory_limit - directory_start)
    throw bad_zip("central directory does not fit the file");
  if (directory_size > (std::uint64_t(1) << 31)) throw bad_zip("central directory too large");
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(directory_size));
  if (file.read_at(directory_start, dir.data(), dir.size()) != dir.size()) throw bad_zip("truncated directory");

  std::vector<MemberInfo> members;
  std::size_t at = 0;
  while (at < dir.size()) {
    if (dir.size() - at < CENTRAL_HEADER_SIZE || get32(&dir[at]) != CENTRAL_SIGNATURE)
      throw bad_zip("damaged central directory");
    const std::uint8_t* h = &dir[at];
    const std::size_t rest = central_rest_size(h);
    if (dir.size() - at - CENTRAL_HEADER_SIZE < rest) throw bad_zip("damaged central directory");
    CentralRecord record = central_record(h, h + CENTRAL_HEADER_SIZE);
    // A record without the ZIP64 field that it needs keeps its full fields.
    if (record.sizes == Zip64Fill::damaged_extra) throw bad_zip("damaged extra field of " + record.member.name);
    if (record.sizes == Zip64Fill::short_field) throw bad_zip("damaged ZIP64 field of " + record.member.name);
    members.push_back(std::move(record.member));
    at += CENTRAL_HEADER_SIZE + rest;
  }
  if (members.size() != count) throw bad_zip("member count does not match the central directory");
  return members;
}

// A member whose data and output both fit the buffers: read at once and
// inflated whole.
bool whole_member_passes(platform::File& file, const MemberInfo& m, std::uint64_t at, std::vector<std::uint8_t>& in,
                         std::vector<std::uint8_t>& out) {
  const auto compressed = static_cast<std::size_t>(m.compressed);
  if (file.read_at(at, in.data(), compressed) != compressed) return false;
  // One decompressor per member: it is small, and a thread-local one would
  // be destroyed at thread exit after the MinGW runtime has already freed
  // the thread's storage.
  const Decompressor inflater = make_decompressor();
  return inflates_whole(inflater.get(), in.data(), compressed, out.data(), m.uncompressed, m.crc);
}

// True when the member's data inflates to its end with the recorded size and CRC-32.
bool member_passes(platform::File& file, const MemberInfo& m, std::vector<std::uint8_t>& in,
                   std::vector<std::uint8_t>& out) {
  std::uint8_t header[LOCAL_HEADER_SIZE];
  if (file.read_at(m.offset, header, sizeof header) != sizeof header || get32(header) != LOCAL_SIGNATURE) return false;
  if ((m.flags & 1) != 0) return false;  // encrypted
  std::uint64_t at = m.offset + LOCAL_HEADER_SIZE + get16(header + 26) + get16(header + 28);
  std::uint64_t left = m.compressed;
  std::uint32_t crc = 0;
  if (m.method == 0) {
    if (m.compressed != m.uncompressed) return false;
    while (left > 0) {
      const std::size_t n =
          file.read_at(at, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size())));
      if (n == 0) return false;
      crc = crc32_of(crc, in.data(), n);
      at += n;
      left -= n;
    }
    return crc == m.crc;
  }
  if (m.method != DEFLATE) return false;
  if (m.uncompressed <= out.size() && m.compressed <= in.size()) return whole_member_passes(file, m, at, in, out);
  StreamCheck stream(out.data(), out.size());
  while (left > 0) {
    const std::size_t n =
        file.read_at(at, in.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size())));
    if (n == 0 || !stream.feed(in.data(), n)) return false;
    at += n;
    left -= n;
  }
  return stream.passes(m.compressed, m.uncompressed, m.crc);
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
  if (workers > members.size()) workers = static_cast<unsigned>(std::max<std::size_t>(1, members.size()));
  // Members are tested in parallel, each by one worker from start to end; the
  // first failing member in directory order is the one reported.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_bad{members.size()};
  std::mutex error_lock;
  std::exception_ptr error;
  auto run = [&] {
    // Room for a whole single-piece member, even one that did not shrink.
    std::vector<std::uint8_t> in(PIECE_SIZE + PIECE_SIZE / 8), out(PIECE_SIZE);
    try {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= members.size() || i > first_bad.load()) return;
        if (!member_passes(file, members[i], in, out)) {
          std::size_t seen = first_bad.load();
          while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
          }
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(error_lock);
      if (!error) error = std::current_exception();
      next = members.size();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  if (first_bad.load() < members.size()) return members[first_bad.load()].name;
  return std::nullopt;
}

}  // namespace kavrel::agent::zip
