#include "agent/nas_backup/zip.hpp"

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "support/scratch.hpp"
#include "support/zip_readers.hpp"
#include "support/failure_of.hpp"

namespace zip = kavrel::agent::zip;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;

using kavrel::test::failure_of;

namespace {

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // Runs of text with some noise: compresses, but not to nothing.
    out[i] = (i / 700) % 3 == 0 ? static_cast<char>(x >> 24) : "kavrel backup "[i % 14];
  }
  return out;
}

fs::path write_archive(const fs::path& path, unsigned workers, const std::vector<std::pair<std::string, std::string>>& members) {
  kp::File file = kp::create_exclusive(path);
  zip::Writer writer(file, workers);
  for (const auto& [name, data] : members) {
    writer.open_member(name);
    // Uneven writes, so that pieces fill across calls.
    for (std::size_t at = 0; at < data.size(); at += 300001)
      writer.write(data.data() + at, std::min<std::size_t>(300001, data.size() - at));
    writer.close_member();
  }
  writer.close();
  file.close();
  return path;
}

void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::string bytes = kavrel::test::read_file(path);
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x55);
  kavrel::test::write_file(path, bytes);
}

}  // namespace

TEST(Zip, RoundTripSerialAndParallel) {
  const auto dir = kavrel::test::scratch_dir();
  const std::vector<std::pair<std::string, std::string>> members = {
      {"a.txt", "hello"},
      {"empty", ""},
      {"exact/piece.bin", pattern(zip::PIECE_SIZE)},
      {"several/pieces.bin", pattern(3 * zip::PIECE_SIZE + 12345)},
      {"short.bin", pattern(40000)}};
  for (unsigned workers : {1u, 4u}) {
    const auto path = write_archive(dir / ("w" + std::to_string(workers) + ".zip"), workers, members);
    EXPECT_EQ(zip::test_archive(path), std::nullopt);
    EXPECT_EQ(zip::test_archive(path, 3), std::nullopt);
    const auto listed = zip::read_directory(path);
    ASSERT_EQ(listed.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(listed[i].name, members[i].first);
      EXPECT_EQ(listed[i].uncompressed, members[i].second.size());
      EXPECT_EQ(listed[i].method, 8);
    }
    if (kp::is_windows()) continue;
    kavrel::test::expect_readers_accept(path);
    const auto view = kavrel::test::python_view(path);
    for (std::size_t i = 0; i < members.size(); ++i)
      EXPECT_EQ(view["members"][i]["sha256"], kp::sha256_hex(members[i].second)) << members[i].first;
  }
}

TEST(Zip, DamageIsFound) {
  const auto dir = kavrel::test::scratch_dir();
  const std::vector<std::pair<std::string, std::string>> members = {
      {"first.bin", pattern(200000)}, {"second.bin", pattern(2 * zip::PIECE_SIZE)}, {"third.txt", "x"}};
  for (unsigned workers : {1u, 2u}) {
    const std::string tag = std::to_string(workers);
    // A flipped byte inside the second member's data.
    const auto data = write_archive(dir / ("data" + tag + ".zip"), workers, members);
    const auto listed = zip::read_directory(data);
    flip_byte(data, listed[1].offset + 30 + 10 + 20 + listed[1].compressed / 2);
    EXPECT_EQ(zip::test_archive(data, workers), std::optional<std::string>("second.bin"));
    // A wrong CRC-32 recorded in the central directory.
    const auto crc = write_archive(dir / ("crc" + tag + ".zip"), workers, members);
    const std::string bytes = kavrel::test::read_file(crc);
    flip_byte(crc, bytes.rfind(std::string("PK\x01\x02", 4)) + 16);
    EXPECT_EQ(zip::test_archive(crc, workers), std::optional<std::string>("third.txt"));
    // A local header that is not where the directory says.
    const auto local = write_archive(dir / ("local" + tag + ".zip"), workers, members);
    flip_byte(local, 0);
    EXPECT_EQ(zip::test_archive(local, workers), std::optional<std::string>("first.bin"));
  }
  const auto truncated = write_archive(dir / "truncated.zip", 1, members);
  fs::resize_file(truncated, fs::file_size(truncated) - 10);
  EXPECT_EQ(failure_of([&] { zip::test_archive(truncated); }).rfind("BadZipFile: Bad ZIP archive", 0), 0u);
  kavrel::test::write_file(dir / "text.zip", "not an archive at all, but long enough to be looked at");
  EXPECT_EQ(failure_of([&] { zip::test_archive(dir / "text.zip"); }), "BadZipFile: Bad ZIP archive: File is not a zip file");
  const auto moved = write_archive(dir / "moved.zip", 1, members);
  const std::string bytes = kavrel::test::read_file(moved);
  flip_byte(moved, bytes.size() - 6);  // the directory's offset
  EXPECT_EQ(failure_of([&] { zip::test_archive(moved); }).rfind("BadZipFile: Bad ZIP archive", 0), 0u);
}
