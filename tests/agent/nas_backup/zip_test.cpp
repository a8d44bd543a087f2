#include "agent/nas_backup/read_back.hpp"
#include "support/zip_reader.hpp"
#include "agent/nas_backup/zip_writer.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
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

// Bytes that Deflate cannot shrink: a whole piece of them stays larger than
// the piece once compressed.
std::string random_bytes(std::size_t size) {
  std::string out;
  while (out.size() < size) {
    const auto chunk = kp::secure_random_bytes(4096);
    out.append(chunk.begin(), chunk.end());
  }
  out.resize(size);
  return out;
}

// What the writer is told of a member's size before its data: nothing, the
// truth, or a size that turns out wrong either way.
enum class Hint { none, exact, wrong };

fs::path write_archive(const fs::path& path, unsigned workers,
                       const std::vector<std::pair<std::string, std::string>>& members, Hint hint = Hint::none) {
  kp::File file = kp::create_exclusive(path);
  zip::Writer writer(file, workers);
  bool longer = false;
  for (const auto& [name, data] : members) {
    std::uint64_t expected = 0;
    if (hint == Hint::exact) expected = data.size();
    // By turns far longer and far shorter than the data.
    if (hint == Hint::wrong) expected = (longer = !longer) ? 2 * data.size() + 3 * zip::PIECE_SIZE : data.size() / 3;
    writer.open_member(name, expected);
    // Uneven writes, so that pieces fill across calls.
    for (std::size_t at = 0; at < data.size(); at += 300001)
      writer.write(data.data() + at, std::min<std::size_t>(300001, data.size() - at));
    writer.close_member();
  }
  writer.close();
  file.close();
  return path;
}

// An archive as the writer left it: its members as written and its size.
struct Written {
  std::vector<zip::MemberInfo> members;
  std::uint64_t size = 0;
};

Written write_archive_kept(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  kp::File file = kp::create_exclusive(path);
  zip::Writer writer(file, 2);
  for (const auto& [name, data] : members) {
    writer.open_member(name);
    writer.write(data.data(), data.size());
    writer.close_member();
  }
  writer.close();
  file.close();
  Written out;
  for (const auto& e : writer.entries())
    out.members.push_back({e.name, e.flags, zip::DEFLATE, e.crc, e.compressed, e.uncompressed, e.offset, e.pieces});
  out.size = writer.position();
  return out;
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
      {"exact/piece-noise.bin", random_bytes(zip::PIECE_SIZE)},
      {"one/byte-more.bin", pattern(zip::PIECE_SIZE + 1)},
      // Pieces that do not shrink go in stored, between compressed ones or last.
      {"mixed/text-noise-text.bin",
       pattern(zip::PIECE_SIZE) + random_bytes(zip::PIECE_SIZE) + pattern(zip::PIECE_SIZE) + "tail"},
      {"mixed/noise-last.bin", pattern(zip::PIECE_SIZE) + random_bytes(zip::PIECE_SIZE + 40000)},
      {"several/pieces.bin", pattern(3 * zip::PIECE_SIZE + 12345)},
      {"short.bin", pattern(40000)},
      // Small members share jobs; one that comes after them and outgrows
      // the room left goes on in a job of its own or is cut there.
      {"small/1.txt", pattern(300000)},
      {"small/2.txt", pattern(500000)},
      {"small/3.txt", pattern(400000)},
      {"after-small/long.bin", pattern(2 * zip::PIECE_SIZE + 7)},
      {"small/4.txt", pattern(900000)},
      {"after-small/fits.bin", pattern(zip::PIECE_SIZE - 100)}};
  for (const auto& [workers, hint] :
       {std::pair{1u, Hint::none}, std::pair{4u, Hint::none}, std::pair{1u, Hint::exact}, std::pair{4u, Hint::exact},
        std::pair{1u, Hint::wrong}, std::pair{3u, Hint::wrong}}) {
    const std::string tag = std::to_string(workers) + "-" + std::to_string(static_cast<int>(hint));
    SCOPED_TRACE(tag);
    const auto path = write_archive(dir / ("w" + tag + ".zip"), workers, members, hint);
    EXPECT_EQ(zip::test_archive(path), std::nullopt);
    EXPECT_EQ(zip::test_archive(path, 3), std::nullopt);
    const auto listed = zip::read_directory(path);
    ASSERT_EQ(listed.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(listed[i].name, members[i].first);
      EXPECT_EQ(listed[i].uncompressed, members[i].second.size());
      EXPECT_EQ(listed[i].method, 8);
      const std::uint64_t size = members[i].second.size();
      // Stored data costs 5 bytes per 64 KiB block; nothing grows more.
      EXPECT_LE(listed[i].compressed, size + 5 * (size / 65535 + 2) + 64) << members[i].first;
    }
    // Data that shrinks is compressed, also around a piece that is stored.
    const auto compressed_of = [&](const std::string& name) {
      for (const auto& m : listed)
        if (m.name == name) return m.compressed;
      return std::uint64_t{0};
    };
    EXPECT_LT(compressed_of("several/pieces.bin"), 3 * zip::PIECE_SIZE * 3 / 4);
    EXPECT_LT(compressed_of("mixed/text-noise-text.bin"), zip::PIECE_SIZE + 2 * zip::PIECE_SIZE * 3 / 4);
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
  EXPECT_EQ(failure_of([&] { zip::test_archive(dir / "text.zip"); }),
            "BadZipFile: Bad ZIP archive: File is not a zip file");
  const auto moved = write_archive(dir / "moved.zip", 1, members);
  const std::string bytes = kavrel::test::read_file(moved);
  flip_byte(moved, bytes.size() - 6);  // the directory's offset
  EXPECT_EQ(failure_of([&] { zip::test_archive(moved); }).rfind("BadZipFile: Bad ZIP archive", 0), 0u);
}

TEST(Zip, AFailedWriteIsReportedAndNothingWaitsForever) {
  const auto dir = kavrel::test::scratch_dir();
  kavrel::test::write_file(dir / "read-only.zip", "");
  const std::string data = pattern(300000);
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    // A file open only for reading: the first write into it fails, on
    // whichever thread writes.
    kp::File file = kp::open_for_reading(dir / "read-only.zip");
    const std::string failure = failure_of([&] {
      zip::Writer writer(file, workers);
      for (int i = 0; i < 40; ++i) {
        writer.open_member("m" + std::to_string(i), data.size());
        writer.write(data.data(), data.size());
        writer.close_member();
      }
      writer.close();
    });
    EXPECT_EQ(failure.rfind("OSError", 0), 0u) << failure;
  }
}

TEST(Zip, Utf8FlagOnlyForNamesThatAreUtf8) {
  const struct {
    std::string name;
    std::uint16_t flags;
  } cases[] = {
      {"plain.txt", 0},
      {"a\xC3\xB1o \xE2\x82\xAC.txt", zip::UTF8_FLAG},
      {"\xF0\x9F\x93\x81/x", zip::UTF8_FLAG},  // four bytes
      {"caf\xE9.txt", 0},                      // Latin-1
      {"\xC3", 0},                             // cut short
      {"\xC0\xAF", 0},                         // overlong "/"
      {"\xED\xA0\x80", 0},                     // a surrogate
      {"\xF4\x90\x80\x80", 0},                 // past U+10FFFF
      {"\x80", 0},                             // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(zip::name_flags(c.name), c.flags) << c.name;
}

TEST(Zip, TheWriterRefusesANameItHasWritten) {
  const auto dir = kavrel::test::scratch_dir();
  kp::File file = kp::create_exclusive(dir / "dup.zip");
  zip::Writer writer(file, 1);
  writer.open_member("x\xEF\xBF\xBD.txt");
  writer.write("first", 5);
  writer.close_member();
  EXPECT_EQ(failure_of([&] { writer.open_member("x\xEF\xBF\xBD.txt"); }),
            "ZipError: ZIP member name written twice: x\xEF\xBF\xBD.txt");
  writer.open_member("X\xEF\xBF\xBD.txt");  // another name
  writer.close_member();
  writer.close();
  EXPECT_EQ(writer.entries().size(), 2u);
}

// The one read-back: the digest of every byte, every member against its
// CRC-32, and the file held to what the writer wrote, each byte read once.
TEST(Zip, ReadBackHoldsTheFileToWhatWasWritten) {
  const auto dir = kavrel::test::scratch_dir();
  const std::vector<std::pair<std::string, std::string>> members = {
      {"a.txt", "hello"},
      {"empty", ""},
      {"long/text.bin", pattern(3 * zip::PIECE_SIZE + 12345)},
      {"long/noise.bin", random_bytes(zip::PIECE_SIZE + 40000)},
      {"short.bin", pattern(40000)},
      {"piece.bin", pattern(zip::PIECE_SIZE)}};
  const fs::path path = dir / "good.zip";
  const Written written = write_archive_kept(path, members);
  ASSERT_EQ(written.size, fs::file_size(path));
  // The long members' pieces, as the writer cut them: the compressed text
  // in four, the noise stored in two.
  ASSERT_EQ(written.members[2].pieces.size(), 4u);
  ASSERT_EQ(written.members[3].pieces.size(), 2u);
  for (const std::size_t i : {0u, 1u, 4u, 5u}) EXPECT_TRUE(written.members[i].pieces.empty());
  for (unsigned workers : {1u, 3u}) {
    kp::File file = kp::open_for_reading(path);
    int blocks = 0;
    const zip::ReadBack back = zip::read_back(file, written.members, written.size, workers, [&] { ++blocks; });
    EXPECT_EQ(back.failed_member, std::nullopt);
    EXPECT_EQ(back.sha256, kp::sha256_hex(kavrel::test::read_file(path)));
    EXPECT_EQ(back.bytes_read, written.size);
    EXPECT_GE(blocks, static_cast<int>(written.size / zip::PIECE_SIZE));
  }
  // Both ends of the range of members: none, and an empty one.
  for (const auto& few : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"e", ""}}}) {
    const fs::path small = dir / ("few" + std::to_string(few.size()) + ".zip");
    const Written w = write_archive_kept(small, few);
    kp::File file = kp::open_for_reading(small);
    const zip::ReadBack back = zip::read_back(file, w.members, w.size);
    EXPECT_EQ(back.failed_member, std::nullopt);
    EXPECT_EQ(back.bytes_read, fs::file_size(small));
  }

  // What the file holds against what the writer says it wrote.
  const std::string bytes = kavrel::test::read_file(path);
  const std::uint64_t data_of_long = written.members[2].offset + 30 + 13 + 20;
  const std::uint64_t data_of_noise = written.members[3].offset + 30 + 14 + 20;
  // The final mark of a piece's last block, set in the file: the member's
  // stream would end there, though the piece alone inflates as it should.
  const auto end_mark = [](std::string& f, std::uint64_t data, const zip::Piece& piece) {
    f[data + piece.end_bit / 8] = static_cast<char>(f[data + piece.end_bit / 8] ^ (1 << (piece.end_bit % 8)));
  };
  const zip::Piece& text_first = written.members[2].pieces[0];
  const zip::Piece& text_second = written.members[2].pieces[1];
  struct Case {
    std::string label;
    std::function<void(std::string& file, Written& claim)> change;
    std::string expected;  // a failed member's name, or the start of the failure
  } cases[] = {
      {"a byte of a member's data", [&](std::string& f, Written&) { f[data_of_long + 5000] ^= 0x55; }, "long/text.bin"},
      // Small members are tested together: the failing one is still named.
      {"a byte of a small member after another",
       [&](std::string& f, Written& w) { f[w.members[5].offset + 30 + 9 + 20 + 100] ^= 0x55; }, "piece.bin"},
      {"a byte of a later piece",
       [&](std::string& f, Written&) { f[data_of_long + text_first.compressed + text_second.compressed + 99] ^= 1; },
       "long/text.bin"},
      {"a compressed piece's end marked final",
       [&](std::string& f, Written&) { end_mark(f, data_of_long + text_first.compressed, text_second); },
       "long/text.bin"},
      {"a stored piece's end marked final",
       [&](std::string& f, Written& w) { end_mark(f, data_of_noise, w.members[3].pieces[0]); }, "long/noise.bin"},
      {"another place recorded for a piece's end",
       [](std::string&, Written& w) { w.members[2].pieces[1].end_bit -= 8; }, "long/text.bin"},
      // Pieces that do not add up to the member are not taken: the member is
      // inflated as one stream.
      {"pieces that do not add up", [](std::string&, Written& w) { w.members[2].pieces[2].crc ^= 1; }, "no failure"},
      {"no pieces known", [](std::string&, Written& w) { w.members[2].pieces.clear(); }, "no failure"},
      {"one member fewer written", [](std::string&, Written& w) { w.members.pop_back(); },
       "BadZipFile: Bad ZIP archive: the central directory"},
      {"one member more written", [](std::string&, Written& w) { w.members.push_back(w.members.back()); },
       "BadZipFile: Bad ZIP archive: "},
      {"another size written", [](std::string&, Written& w) { w.members[4].uncompressed += 1; },
       "BadZipFile: Bad ZIP archive: the local header of short.bin"},
      {"another CRC in the directory",
       [&](std::string& f, Written&) { f[bytes.rfind(std::string("PK\x01\x02", 4)) + 16] ^= 1; },
       "BadZipFile: Bad ZIP archive: the central directory's record of piece.bin"},
      {"another count in the end record", [&](std::string& f, Written&) { f[f.size() - 12] ^= 1; },
       "BadZipFile: Bad ZIP archive: the end records"},
      {"a byte more at the end", [](std::string& f, Written&) { f += '\0'; },
       "BadZipFile: Bad ZIP archive: the file goes on"},
      {"a byte less", [](std::string& f, Written&) { f.pop_back(); }, "BadZipFile: Bad ZIP archive: the file ends"},
      {"a smaller file written", [](std::string&, Written& w) { w.size -= 1; },
       "BadZipFile: Bad ZIP archive: the end records"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string changed = bytes;
    Written claim = written;
    c.change(changed, claim);
    const fs::path other = dir / ("case" + std::to_string(&c - cases) + ".zip");
    kavrel::test::write_file(other, changed);
    kp::File file = kp::open_for_reading(other);
    std::string outcome;
    try {
      const zip::ReadBack back = zip::read_back(file, claim.members, claim.size, 2);
      outcome = back.failed_member.value_or("no failure");
      EXPECT_EQ(back.bytes_read, changed.size());
    } catch (const kavrel::Failure& f) {
      outcome = f.kind_text() + ": " + f.what();
    }
    EXPECT_EQ(outcome.rfind(c.expected, 0), 0u) << outcome;
  }

  // A time limit that passes stops the read-back with its own failure.
  kp::File file = kp::open_for_reading(path);
  int blocks = 0;
  EXPECT_EQ(failure_of([&] {
              zip::read_back(file, written.members, written.size, 2, [&] {
                if (++blocks == 3) throw kavrel::validation_error("Backup size or time limit exceeded");
              });
            }),
            "ValidationError: Backup size or time limit exceeded");
}

// Members with long names spread their data over many blocks: the read-back
// hands small members over by the span of file they take, headers and all,
// so it never waits for a block that a group it has not handed over holds.
// A wait that still went on is cut short by the time limit, which fails the
// test instead of hanging it.
TEST(Zip, ReadBackOfLongNamesFinishesWithAnyWorkers) {
  const auto dir = kavrel::test::scratch_dir();
  struct Case {
    std::string label;
    std::size_t members;
    std::size_t name_bytes;
    std::size_t data_bytes;
  } cases[] = {
      {"empty members with names near the format's limit", 600, 60000, 0},
      {"CJK names of 29 KB", 600, 29000, 0},
      {"small members, long names", 300, 40000, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, std::string>> members;
    const std::string cjk = "\xE6\x96\x87";  // three bytes of UTF-8
    for (std::size_t i = 0; i < c.members; ++i) {
      std::string name = "dir/";
      while (name.size() + 3 < c.name_bytes) name += &c == cases + 1 ? cjk : "n";
      name += "/" + std::to_string(i);
      members.emplace_back(name, pattern(c.data_bytes));
    }
    const fs::path path = dir / ("long" + std::to_string(&c - cases) + ".zip");
    const Written written = write_archive_kept(path, members);
    for (unsigned workers : {1u, 4u, 8u}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      kp::File file = kp::open_for_reading(path);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const zip::ReadBack back = zip::read_back(file, written.members, written.size, workers, [&] {
        if (std::chrono::steady_clock::now() > until) throw kavrel::validation_error("read-back out of time");
      });
      EXPECT_EQ(back.failed_member, std::nullopt);
      EXPECT_EQ(back.bytes_read, written.size);
    }
  }
}
