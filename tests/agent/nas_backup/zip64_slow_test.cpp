// ZIP64 for real: more members than the classic end record can count, and one
// member larger than 4 GiB. Both read back by the outside readers.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/nas_backup/snapshot.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "support/scratch.hpp"
#include "support/zip_readers.hpp"

namespace ka = kavrel::agent;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;

namespace {
// Reads the last 98 bytes, where a ZIP64 archive without a comment ends in its end record (56
// bytes), the locator (20) and the classic end record (22). The signatures are therefore expected
// at offsets 0, 56 and 76. A file shorter than that fails the seek, the buffer stays zero and the
// answer is false.
bool has_zip64_end_records(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  in.seekg(-(22 + 20 + 56), std::ios::end);
  std::string tail(22 + 20 + 56, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail.compare(0, 4, "PK\x06\x06") == 0 && tail.compare(56, 4, "PK\x06\x07") == 0 &&
         tail.compare(76, 4, "PK\x05\x06") == 0;
}
}  // namespace

TEST(Zip64Slow, MoreThan65535Members) {
  if (kp::is_windows()) GTEST_SKIP() << "run by the Linux build";
  const auto dir = kavrel::test::scratch_dir();
  // 41 folders of 1600 files make 65600, just above the 65535 that the classic record's 16-bit
  // count can hold.
  const int count = 65600;
  for (int folder = 0; folder < 41; ++folder) {
    const fs::path sub = dir / "src" / ("d" + std::to_string(folder));
    fs::create_directories(sub);
    // Numbers run on across folders: the last one, d40, holds 64000 to 65599.
    for (int i = folder * 1600; i < std::min(count, (folder + 1) * 1600); ++i)
      kavrel::test::write_file(sub / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  }
  const auto record = ka::snapshot_directory(dir / "src", dir / "dest");
  EXPECT_EQ(record["files"], count);
  const fs::path archive = kp::to_path(record["archive"].get<std::string>());
  EXPECT_TRUE(has_zip64_end_records(archive));
  kavrel::test::expect_readers_accept(archive);
  std::string listing;
  ASSERT_EQ(
      kavrel::test::run_shell("python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " +
                                  kavrel::test::shell_quote(archive.string()),
                              &listing),
      0)
      << listing;
  // Python's print adds the newline.
  EXPECT_EQ(listing, std::to_string(count) + "\n");
}

TEST(Zip64Slow, MemberLargerThan4GiB) {
  if (kp::is_windows()) GTEST_SKIP() << "run by the Linux build";
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  // Above 4 GiB, so the size does not fit in 32 bits.
  const std::uint64_t size = (std::uint64_t(4) << 30) + 1048576 + 17;
  {
    std::ofstream out(dir / "src" / "huge.bin", std::ios::binary);
    out << "start";
  }
  // Leaves room for the 3 bytes of "end", which bring the file to exactly size. The block above
  // has closed its stream by now, so "start" is already in the file.
  fs::resize_file(dir / "src" / "huge.bin", size - 3);  // sparse: reads as zeros
  std::ofstream(dir / "src" / "huge.bin", std::ios::binary | std::ios::app) << "end";
  kavrel::test::write_file(dir / "src" / "after.txt", "a member behind the big one");
  const auto record = ka::snapshot_directory(dir / "src", dir / "dest");
  EXPECT_EQ(record["files"], 2);
  // after.txt is 27 bytes long.
  EXPECT_EQ(record["bytes"], size + 27);
  const fs::path archive = kp::to_path(record["archive"].get<std::string>());
  kavrel::test::expect_readers_accept(archive);
  std::string info;
  ASSERT_EQ(
      kavrel::test::run_shell(
          "python3 -c 'import sys,zipfile; print(*[i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()])' " +
              kavrel::test::shell_quote(archive.string()),
          &info),
      0)
      << info;
  // Both files lie in one folder, where their order is not fixed, so either is accepted.
  EXPECT_TRUE(info == std::to_string(size) + " 27\n" || info == "27 " + std::to_string(size) + "\n") << info;
}
