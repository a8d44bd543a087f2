#include "agent/nas_backup/snapshot.hpp"

#include "support/zip_reader.hpp"
#include "agent/nas_backup/zip_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <zlib.h>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "support/failure_of.hpp"
#include "support/scratch.hpp"
#include "support/windows_build.hpp"
#include "support/zip_readers.hpp"

namespace ka = kavrel::agent;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::failure_of;
using kavrel::test::read_file;
using kavrel::test::write_file;

namespace {

// Deterministic bytes that Deflate cannot shrink much, so that files span
// several pieces in the archive as well.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every platform.
    seed = seed * 1103515245u + 12345u;
    // The cast keeps bits 23 to 30 of the seed. The low bits of such a generator repeat after
    // short periods and would let Deflate shrink the data.
    out[i] = static_cast<char>(seed >> 23);
  }
  return out;
}

// Sorted, because directory_iterator promises no order. It throws when dir does not exist, so
// listing a destination also shows that the snapshot created it.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(kp::from_path(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

const std::regex ARCHIVE_NAME("kavrel-\\d{8}T\\d{6}Z-[0-9a-f]{16}\\.zip");
// Differs from the archive pattern in the ending alone, which is how the tests tell an unfinished
// run from a finished one. regex_match demands that the whole name fits.
const std::regex PARTIAL_NAME("kavrel-\\d{8}T\\d{6}Z-[0-9a-f]{16}\\.partial");

// A failed run's working file: no reader takes it for an archive. The Unix
// readers run where there are any; our own reader everywhere.
void expect_no_reader_accepts(const fs::path& file) {
  const std::string ours = failure_of([&] { ka::zip::test_archive(file); });
  EXPECT_TRUE(ours.starts_with("BadZipFile: ")) << ours;
  if (kp::is_windows()) return;
  const std::string quoted = kavrel::test::shell_quote(file.string());
  for (const std::string& command :
       {"unzip -tq " + quoted, "7z t -bso0 -bsp0 " + quoted,
        "python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " + quoted}) {
    std::string output;
    EXPECT_NE(kavrel::test::run_shell(command, &output), 0) << command << "\n" << output;
  }
}

// The members a failed run's working file holds, read from their local
// headers (the file has no directory): name and CRC-32 of each whole one.
std::vector<std::pair<std::string, std::uint32_t>> local_members(const std::string& bytes) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                  << 8);
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::pair<std::string, std::uint32_t>> members;
  for (std::size_t at = 0; at + 30 <= bytes.size();) {
    if (at > 0 && u32(at) != 0x04034b50u) break;
    const std::size_t name = u16(at + 26), extra = u16(at + 28);
    if (at + 30 + name + extra > bytes.size() || extra < 20) break;
    // The ZIP64 field carries the sizes: uncompressed, then compressed.
    const std::uint64_t compressed = u32(at + 30 + name + 12) | std::uint64_t{u32(at + 30 + name + 16)} << 32;
    members.emplace_back(bytes.substr(at + 30, name), u32(at + 14));
    at += 30 + name + extra + static_cast<std::size_t>(compressed);
  }
  return members;
}

}  // namespace

// Folders add no members of their own: a source with a/b and c in it must give the same zero
// counts as a bare one.
TEST(Snapshot, EmptyTreesGiveValidEmptyArchives) {
  for (bool with_folders : {false, true}) {
    const auto dir = kavrel::test::scratch_dir(with_folders ? "-folders" : "-empty");
    fs::create_directories(dir / "src");
    if (with_folders) fs::create_directories(dir / "src" / "a" / "b"), fs::create_directories(dir / "src" / "c");
    // Neither share, deep nor dest exists yet, so the snapshot has to create the whole chain.
    const auto record = ka::snapshot_directory(dir / "src", dir / "share" / "deep" / "dest");
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // Compares order as well as content. The expected keys are not alphabetical, so the record has
    // to keep the order in which they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"archive", "files", "bytes", "sha256", "integrity", "retention"}));
    EXPECT_EQ(record["files"], 0);
    EXPECT_EQ(record["bytes"], 0);
    EXPECT_EQ(record["integrity"], "zip_crc_verified");
    EXPECT_EQ(record["retention"], "Managed on NAS; no automatic deletion by Kavrel");
    const auto names = names_in(dir / "share" / "deep" / "dest");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], ARCHIVE_NAME)) << names[0];
    const fs::path archive = kp::to_path(record["archive"].get<std::string>());
    // The record names the archive by its absolute path, not by the path the caller passed.
    EXPECT_EQ(archive, fs::absolute(dir / "share" / "deep" / "dest" / names[0]));
    // The digest covers the finished archive file, not the source data, so it can be checked
    // against the file on the share.
    EXPECT_EQ(record["sha256"], kp::sha256_hex(read_file(archive)));
    if (kp::is_windows()) continue;
    kavrel::test::expect_readers_accept(archive);
    EXPECT_TRUE(kavrel::test::python_view(archive)["members"].empty());
  }
}

TEST(Snapshot, MembersAsTheOutsideReadersSeeThem) {
  if (kp::is_windows()) GTEST_SKIP() << "the outside readers are Unix programs";
  const auto dir = kavrel::test::scratch_dir();
  const auto src = dir / "src";
  fs::create_directories(src / "Reports" / "2024");
  fs::create_directories(src / "Fotos");
  // big.bin has 3 * 1048576 + 777 = 3146505 bytes, not a whole number of MiB, so its last piece is
  // a short one. The other contents cover an empty file, highly repetitive data and a name outside
  // ASCII.
  const std::map<std::string, std::string> files = {{"top.txt", std::string(5000, 'a') + "top"},
                                                    {"empty.txt", ""},
                                                    {"Reports/q1.xlsx", "quarter one"},
                                                    {"Reports/2024/big.bin", noise(3 * 1048576 + 777, 7)},
                                                    {"Reports/2024/text.log", std::string(2500000, 'x')},
                                                    {"Fotos/a\xC3\xB1o \xE2\x82\xAC.txt", "non-ASCII name"}};
  std::uint64_t total = 0;
  for (const auto& [name, data] : files) {
    write_file(src / kp::to_path(name), data);
    total += data.size();
  }
  // The number of workers must not show in the result: one worker and three have to pass the same
  // checks on members, sizes and order.
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    ka::SnapshotSeams seams;
    seams.workers = workers;
    const auto record = ka::snapshot_directory(src, dir / ("dest" + std::to_string(workers)), {}, seams);
    EXPECT_EQ(record["files"], files.size());
    EXPECT_EQ(record["bytes"], total);
    const fs::path archive = kp::to_path(record["archive"].get<std::string>());
    kavrel::test::expect_readers_accept(archive);
    const auto view = kavrel::test::python_view(archive);
    // Python's testzip returns None when it finds no bad member, which arrives here as a JSON
    // null.
    EXPECT_TRUE(view["testzip"].is_null());
    EXPECT_EQ(record["sha256"], view["file_sha256"]);
    std::vector<std::string> order;
    for (const auto& m : view["members"]) {
      const std::string name = m["name"];
      order.push_back(name);
      ASSERT_TRUE(files.count(name)) << name;
      const std::string& data = files.at(name);
      EXPECT_EQ(m["size"], data.size()) << name;
      EXPECT_EQ(m["sha256"], kp::sha256_hex(data)) << name;
      // Method 8 is Deflate, expected even for empty.txt, which has nothing to compress.
      EXPECT_EQ(m["method"], 8) << name;
      // The earliest date the ZIP format can hold. Members carry this fixed value instead of the
      // source file's time.
      EXPECT_EQ(m["date_time"], nlohmann::json::parse("[1980,1,1,0,0,0]")) << name;
      EXPECT_EQ(m["external_attr"], 0) << name;
      // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x80
      // without the cast.
      const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x80; });
      // Bit 11, 0x800, declares the name to be UTF-8. Plain ASCII names go without it.
      EXPECT_EQ(m["flags"].get<int>(), ascii ? 0 : 0x800) << name;
      // The local header: ZIP64 sizes in the extended-information field.
      EXPECT_EQ(m["local_version"], 45) << name;
      // 4294967295 is 0xFFFFFFFF, the mark in a 32-bit size field that sends a reader to the extra
      // field for the real size. It is expected for small members too.
      EXPECT_EQ(m["local_sizes"], nlohmann::json::parse("[4294967295,4294967295]")) << name;
      const std::string extra = m["local_extra"];
      // 40 hex digits are 20 bytes: 2 for the field's id, 2 for its length and 8 for each of the
      // two sizes.
      ASSERT_EQ(extra.size(), 40u) << name;
      // Id 0x0001 and length 0x0010, which is 16, both with the low byte first.
      EXPECT_EQ(extra.substr(0, 8), "01001000") << name;
      std::string size_le;
      // Writes the size with its lowest byte first, as the header holds it. For big.bin, 3146505
      // is 0x300309 and becomes "0903300000000000".
      for (int i = 0; i < 8; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>((data.size() >> (8 * i)) & 0xFF));
        size_le += hex;
      }
      // The uncompressed size comes first in the field. The compressed size behind it is left
      // unchecked, as it depends on the compressor.
      EXPECT_EQ(extra.substr(8, 16), size_le) << name;
    }
    ASSERT_EQ(order.size(), files.size());
    // Top-down: the source's own files first, a folder's files before its subfolders'.
    const auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    // The two top-level files must take positions 0 and 1, in either order. A name that is missing
    // would get position 6, the end of the list, and fail.
    EXPECT_LT(std::max(pos("top.txt"), pos("empty.txt")), 2);
    EXPECT_LT(pos("Reports/q1.xlsx"), pos("Reports/2024/big.bin"));
    // Neighbours in either order: no other member may come between files of one folder, while
    // their own order is left open.
    EXPECT_EQ(std::abs(pos("Reports/2024/big.bin") - pos("Reports/2024/text.log")), 1);
  }
}

TEST(Snapshot, Limits) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  struct Case {
    std::string label;
    std::vector<std::size_t> sizes;
    std::uint64_t max_bytes, max_files;
    double deadline;
    std::string expected;
    int opened;  // files that reached the opening
  } cases[] = {
      {"files at the limit", {1, 2, 3}, 10737418240ULL, 3, 900, "", 3},
      // Counted as the listing is read: no file is opened.
      {"one file over", {1, 2, 3, 4}, 10737418240ULL, 3, 900, "ValidationError: Backup file limit exceeded", 0},
      // The names "f0", "f1" and "f2" count beside the data.
      {"data and names at the limit", {4096, 2000, 2090}, 8192, 100000, 900, "", 3},
      {"one byte over",
       {4096, 2000, 2091},
       8192,
       100000,
       900,
       "ValidationError: Backup size or time limit exceeded",
       3},
      {"deadline passed", {10}, 10737418240ULL, 100000, 0, "ValidationError: Backup size or time limit exceeded", 0},
      {"deadline passed, empty files",
       {0, 0},
       10737418240ULL,
       100000,
       0,
       "ValidationError: Backup size or time limit exceeded",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    fs::create_directories(dir / "src");
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      write_file(dir / "src" / ("f" + std::to_string(i)), std::string(c.sizes[i], 'z'));
    int opened = 0;
    int clock_reads = 0;
    ka::SnapshotSeams seams;
    // Time stands still at t0 for the deadline's start, then moves on.
    seams.now = [&] { return t0 + std::chrono::nanoseconds(clock_reads++ ? 1 : 0); };
    seams.before_open = [&](const fs::path&) { ++opened; };
    const std::string outcome = failure_of([&] {
      ka::snapshot_directory(dir / "src", dir / "dest", {c.max_bytes, c.max_files, c.deadline}, seams);
    });
    EXPECT_EQ(outcome, c.expected.empty() ? "no failure" : c.expected);
    EXPECT_EQ(opened, c.opened);
    const auto names = names_in(dir / "dest");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], c.expected.empty() ? ARCHIVE_NAME : PARTIAL_NAME)) << names[0];
  }
}

TEST(Snapshot, LinksAndOddEntriesAnywhereFail) {
  const std::string link_message = "ValidationError: Reparse points and symbolic links are not allowed";
  struct Case {
    std::string label;
    std::function<void(const fs::path& src)> make;
    std::string expected;
    bool unix_only;
  } cases[] = {
      {"folder link below a subfolder",
       [](const fs::path& src) {
         fs::create_directories(src / "a" / "real");
         kavrel::test::make_symlink(src / "a" / "real", src / "a" / "link");
       },
       link_message, false},
      {"hard-linked file",
       [](const fs::path& src) {
         fs::create_directories(src / "b");
         write_file(src / "b" / "one.txt", "1");
         fs::create_hard_link(src / "b" / "one.txt", src / "b" / "two.txt");
       },
       "ValidationError: Hard-linked files are not allowed in this backup", false},
      {"file link",
       [](const fs::path& src) {
         write_file(src / "target.txt", "t");
         kavrel::test::make_symlink(src / "target.txt", src / "link.txt");
       },
       link_message, true},
      {"fifo",
       [](const fs::path& src) {
         ASSERT_EQ(kavrel::test::run_shell("mkfifo " + kavrel::test::shell_quote((src / "pipe").string())), 0);
       },
       "ValidationError: Only regular files are supported", true},
      {"source itself a link",
       [](const fs::path& src) {
         fs::rename(src, src.parent_path() / "elsewhere");
         fs::create_directories(src.parent_path() / "elsewhere" / "x");
         kavrel::test::make_symlink(src.parent_path() / "elsewhere", src);
       },
       link_message, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.unix_only && kp::is_windows()) continue;
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    fs::create_directories(dir / "src");
    write_file(dir / "src" / "plain.txt", "plain");
    c.make(dir / "src");
    EXPECT_EQ(failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest"); }), c.expected);
  }
}

TEST(Snapshot, FileReplacedBeforeOpeningOrChangedWhileCopied) {
  {
    const auto dir = kavrel::test::scratch_dir("-replaced");
    fs::create_directories(dir / "src");
    write_file(dir / "src" / "doc.txt", "original");
    write_file(dir / "other.txt", "replacement");
    ka::SnapshotSeams seams;
    seams.before_open = [&](const fs::path& p) { fs::rename(dir / "other.txt", p); };
    EXPECT_EQ(failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); }),
              "ValidationError: File changed while opening backup");
  }
  {
    // A link put in the file's place: the no-follow open's own refusal
    // ("Too many levels of symbolic links") is reported as the link.
    const auto dir = kavrel::test::scratch_dir("-link");
    fs::create_directories(dir / "src");
    write_file(dir / "src" / "doc.txt", "original");
    write_file(dir / "target.txt", "elsewhere");
    ka::SnapshotSeams seams;
    seams.before_open = [&](const fs::path& p) {
      fs::remove(p);
      kavrel::test::make_symlink(dir / "target.txt", p);
    };
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); });
    EXPECT_TRUE(outcome == "ValidationError: Reparse points and symbolic links are not allowed" ||
                (kp::is_windows() && outcome == "ValidationError: File changed while opening backup"))
        << outcome;
  }
  // Changes made after the first piece: one that moves the size, and a
  // rewrite in place of bytes already copied, same size, with the
  // modification time set back as some programs do (only the change time
  // tells).
  struct Case {
    std::string label;
    std::function<void(const fs::path& file)> change;
  } cases[] = {
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
      {"rewritten in place with its time set back",
       [](const fs::path& p) {
         const auto time = fs::last_write_time(p);
         // Past the file system's coarse clock tick since the file was made.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         {
           std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
           f.seekp(100);
           f << "torn";
         }
         fs::last_write_time(p, time);
         ASSERT_EQ(fs::last_write_time(p), time);
       }},
  };
  for (const auto& c : cases)
    for (unsigned workers : {1u, 2u}) {
      SCOPED_TRACE(c.label + ", workers " + std::to_string(workers));
      const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases) + "-" + std::to_string(workers));
      fs::create_directories(dir / "src");
      write_file(dir / "src" / "grows.bin", noise(2 * 1048576 + 5, 3));
      ka::SnapshotSeams seams;
      seams.workers = workers;
      seams.after_piece = [&](const fs::path& p, std::uint64_t copied) {
        if (copied == 1048576) c.change(p);
      };
      EXPECT_EQ(failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); }),
                "ValidationError: Source changed during backup; retry when files are idle");
      const auto names = names_in(dir / "dest");
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(std::regex_match(names[0], PARTIAL_NAME)) << names[0];
      // What was written reads as no archive at all.
      expect_no_reader_accepts(dir / "dest" / names[0]);
    }
}

TEST(Snapshot, FailureLeavesItsWorkingFileAndTakenNamesStay) {
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src" / "sub");
  write_file(dir / "src" / "a.txt", "aaa");
  write_file(dir / "src" / "sub" / "b.txt", "bbb");
  EXPECT_EQ(failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {.max_files = 1}); }),
            "ValidationError: Backup file limit exceeded");
  const auto after_failure = names_in(dir / "dest");
  ASSERT_EQ(after_failure.size(), 1u);
  const std::string partial_bytes = read_file(dir / "dest" / after_failure[0]);

  const auto record = ka::snapshot_directory(dir / "src", dir / "dest");
  EXPECT_EQ(record["files"], 2);
  const auto names = names_in(dir / "dest");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_file(dir / "dest" / after_failure[0]), partial_bytes);

  // An archive name taken while the snapshot runs: the rename refuses and
  // the file of that name keeps its bytes.
  ka::SnapshotSeams seams;
  fs::path squatter;
  seams.before_open = [&](const fs::path&) {
    if (!squatter.empty()) return;
    for (const auto& name : names_in(dir / "dest")) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      squatter = dir / "dest" / kp::to_path(name.substr(0, name.size() - 8) + ".zip");
      write_file(squatter, "someone else's");
    }
  };
  const std::string refused = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); });
  ASSERT_FALSE(squatter.empty());
  EXPECT_NE(refused.find(kp::from_path(squatter.filename())), std::string::npos) << refused;
  EXPECT_EQ(read_file(squatter), "someone else's");
  EXPECT_EQ(names_in(dir / "dest").size(), 4u);  // the .partial of that run stays beside it

  const std::string missing = failure_of([&] { ka::snapshot_directory(dir / "nothing", dir / "dest2"); });
  EXPECT_NE(missing.find("nothing"), std::string::npos) << missing;
  EXPECT_FALSE(fs::exists(dir / "dest2"));
}

TEST(Snapshot, OntoAnSmbShareUnderWine) {
  if (!kp::is_windows()) GTEST_SKIP() << "UNC paths are a Windows matter";
  const auto prefix = kp::get_env("WINEPREFIX");
  if (!prefix) GTEST_SKIP() << "not running under Wine";
  // \\kavrelnas\backups is a folder of this test, mapped by the prefix.
  const auto dir = kavrel::test::scratch_dir();
  kavrel::test::keep_scratch();  // the Linux tree reads the archive back
  const fs::path unc_host = kp::to_path(*prefix) / "dosdevices" / "unc" / "kavrelnas";
  fs::create_directories(unc_host);
  kavrel::test::remove_tree(unc_host / "backups");
  fs::create_directories(dir / "share");
  kavrel::test::make_symlink(dir / "share", unc_host / "backups");

  fs::create_directories(dir / "src" / "Reports");
  write_file(dir / "src" / "Reports" / "q1.xlsx", std::string(70000, 'q'));
  write_file(dir / "src" / kp::to_path("notes \xC3\xB1.txt"), "notas");
  const fs::path destination = kp::to_path("\\\\kavrelnas\\backups\\KavrelManaged\\ACME\\PC-0042\\user01\\Documents");
  const auto record = ka::snapshot_directory(dir / "src", destination);
  EXPECT_EQ(record["files"], 2);
  EXPECT_EQ(record["bytes"], 70005);
  const std::string archive = record["archive"];
  EXPECT_EQ(archive.rfind("\\\\kavrelnas\\backups\\KavrelManaged\\ACME\\PC-0042\\user01\\Documents\\kavrel-", 0), 0u)
      << archive;
  const fs::path unix_view = dir / "share" / "KavrelManaged" / "ACME" / "PC-0042" / "user01" / "Documents" /
                             kp::to_path(archive.substr(archive.rfind('\\') + 1));
  EXPECT_EQ(record["sha256"], kp::sha256_hex(read_file(unix_view)));
  EXPECT_EQ(ka::zip::test_archive(kp::to_path(archive)), std::nullopt);
  // The Linux build's ReadersAcceptTheWineShareArchive looks at it with the
  // outside readers.
}

TEST(Snapshot, ReadersAcceptTheWineShareArchive) {
  if (kp::is_windows()) GTEST_SKIP() << "the Linux build reads the Windows build's archive";
  KAVREL_SKIP_WITHOUT_WINDOWS_BUILD();
  // The folder is named after the test that fills it. Renaming that test without changing this
  // path makes this one skip instead of fail.
  const fs::path share = kp::to_path(KAVREL_WINDOWS_BUILD_DIR) / "test-tmp" / "Snapshot.OntoAnSmbShareUnderWine" /
                         "share" / "KavrelManaged" / "ACME" / "PC-0042" / "user01" / "Documents";
  if (!fs::exists(share)) GTEST_SKIP() << "the Windows build's share test has not run yet";
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(share)) {
    ++archives;
    kavrel::test::expect_readers_accept(entry.path());
    const auto view = kavrel::test::python_view(entry.path());
    ASSERT_EQ(view["members"].size(), 2u);
    std::set<std::string> names;
    for (const auto& m : view["members"]) names.insert(m["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"Reports/q1.xlsx", "notes \xC3\xB1.txt"}));
  }
  // Also catches an empty folder, for which the loop above would check nothing.
  EXPECT_EQ(archives, 1);
}

namespace {

// Differs from the texts in A/C, so a member's CRC tells whose bytes were archived.
constexpr const char* SECRET = "another user's secret";

// Folder A/C with one file, to be swapped for a link to `outside` (which
// holds secret.txt) at one point of the walk.
void make_swap_tree(const fs::path& dir) {
  fs::create_directories(dir / "src" / "A" / "C");
  write_file(dir / "src" / "A" / "C" / "secret.txt", "mine");
  write_file(dir / "src" / "A" / "C" / "other.txt", "mine too");
  fs::create_directories(dir / "outside");
  // The same file names as in A/C: a walk that went through the link would find what it had listed
  // and archive the wrong bytes, instead of stopping at a missing file.
  write_file(dir / "outside" / "secret.txt", SECRET);
  write_file(dir / "outside" / "other.txt", SECRET);
}

// The folder has to move first, because the link takes over its name. It stays in A as C-moved
// with its files unchanged.
void swap_for_link(const fs::path& folder, const fs::path& target) {
  fs::rename(folder, folder.parent_path() / "C-moved");
  kavrel::test::make_symlink(target, folder);
}

// Starting zlib's crc32 from 0 gives the CRC-32 that ZIP stores for a member. The length is cast
// to zlib's 32-bit uInt, which is ample for these short texts.
std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

// A folder replaced by a link after its test, or after its listing, is never
// followed: the run fails and nothing of the link's target is archived.
TEST(Snapshot, FolderSwappedForALinkDuringTheWalkIsNeverFollowed) {
  const std::string link_message = "ValidationError: Reparse points and symbolic links are not allowed";
  const std::string changed_message = "ValidationError: Source changed during backup; retry when files are idle";
  struct Case {
    std::string label;
    bool at_listing;  // else between the listing and a file's opening
  } cases[] = {{"between its test and its listing", true}, {"between its listing and a file's opening", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    make_swap_tree(dir);
    const fs::path folder = dir / "src" / "A" / "C";
    bool swapped = false;
    ka::SnapshotSeams seams;
    auto swap = [&](const fs::path& p, const fs::path& expected) {
      if (swapped || p != expected) return;
      swapped = true;
      swap_for_link(folder, dir / "outside");
    };
    if (c.at_listing)
      seams.before_listing = [&](const fs::path& p) { swap(p, folder); };
    else
      seams.before_open = [&](const fs::path& p) { swap(p, folder / "secret.txt"); };
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); });
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(outcome == link_message || (!c.at_listing && outcome == changed_message)) << outcome;
    const auto names = names_in(dir / "dest");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_TRUE(std::regex_match(names[0], PARTIAL_NAME)) << names[0];
    const fs::path partial = dir / "dest" / names[0];
    for (const auto& [name, crc] : local_members(read_file(partial))) {
      EXPECT_NE(crc, crc_of(SECRET)) << name;
      if (name == "A/C/secret.txt") {
        EXPECT_EQ(crc, crc_of("mine"));
      }
    }
    expect_no_reader_accepts(partial);
  }
}

// Names that the classic Windows path rules would rewrite ("dup." read as
// "dup", "sp " as "sp", "nul" and "con" as devices) are archived with their
// own bytes.
const std::map<std::string, std::string>& awkward_names() {
  // Names that could be taken for one another have contents of different lengths, so a mix-up
  // shows in the size as well as in the CRC. Being static, the map outlives the call and the
  // returned reference stays valid.
  static const std::map<std::string, std::string> files = {{"dup", "the plain dup"},
                                                           {"dup.", "the dotted dup, longer"},
                                                           {"sp", "plain sp"},
                                                           {"sp ", "spaced sp, longer one"},
                                                           {"nul", "not a device: nul"},
                                                           {"con", "not a device either: con"},
                                                           {"sub./x.txt", "in a dotted folder"}};
  return files;
}

TEST(Snapshot, NamesThePathRulesWouldRewriteKeepTheirOwnBytes) {
  const auto dir = kavrel::test::scratch_dir();
  kavrel::test::keep_scratch();  // the Linux tree reads the archive back
  // The extended-length form, so that the test makes exactly these names.
  const std::string base = kp::is_windows() ? "\\\\?\\" + kp::from_path(fs::absolute(dir)) : kp::from_path(dir);
  const std::string sep = kp::is_windows() ? "\\" : "/";
  fs::create_directories(kp::to_path(base + sep + "src" + sep + "sub."));
  for (const auto& [name, data] : awkward_names()) {
    std::string native = name;
    if (kp::is_windows()) std::replace(native.begin(), native.end(), '/', '\\');
    write_file(kp::to_path(base + sep + "src" + sep + native), data);
  }
  const auto record = ka::snapshot_directory(dir / "src", dir / "dest");
  EXPECT_EQ(record["files"], awkward_names().size());
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> seen;
  for (const auto& m : ka::zip::read_directory(kp::to_path(record["archive"].get<std::string>())))
    seen[m.name] = {m.uncompressed, m.crc};
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> expected;
  for (const auto& [name, data] : awkward_names()) expected[name] = {data.size(), crc_of(data)};
  EXPECT_EQ(seen, expected);
  // The Linux build's ReadersAcceptTheWineNamesArchive reads the Windows
  // build's archive with the outside readers.
}

TEST(Snapshot, ReadersAcceptTheWineNamesArchive) {
  if (kp::is_windows()) GTEST_SKIP() << "the Linux build reads the Windows build's archive";
  KAVREL_SKIP_WITHOUT_WINDOWS_BUILD();
  // Must match the name of the test above and its "dest" folder; if either changes, this test
  // skips.
  const fs::path dest = kp::to_path(KAVREL_WINDOWS_BUILD_DIR) / "test-tmp" /
                        "Snapshot.NamesThePathRulesWouldRewriteKeepTheirOwnBytes" / "dest";
  if (!fs::exists(dest)) GTEST_SKIP() << "the Windows build's names test has not run yet";
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(dest)) {
    ++archives;
    kavrel::test::expect_readers_accept(entry.path());
    std::map<std::string, std::string> seen;
    const auto view = kavrel::test::python_view(entry.path());
    for (const auto& m : view["members"]) seen[m["name"].get<std::string>()] = m["sha256"].get<std::string>();
    std::map<std::string, std::string> expected;
    for (const auto& [name, data] : awkward_names()) expected[name] = kp::sha256_hex(data);
    EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(archives, 1);
}

// A Unix name that is not UTF-8 is stored as its bytes without the UTF-8
// flag, so that every reader opens the archive.
TEST(Snapshot, NamesThatAreNotUtf8CarryNoUtf8Flag) {
  if (kp::is_windows()) GTEST_SKIP() << "Windows names are always Unicode";
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  // The byte 0xE9 is an accented e in Latin-1, but followed by a dot it is not valid UTF-8. The
  // next file spells the same letter as UTF-8, in two bytes.
  write_file(dir / "src" / "caf\xE9.txt", "latin-1 name");
  write_file(dir / "src" / "caf\xC3\xA9.txt", "utf-8 name");
  const auto record = ka::snapshot_directory(dir / "src", dir / "dest");
  const fs::path archive = kp::to_path(record["archive"].get<std::string>());
  std::map<std::string, std::uint16_t> flags;
  for (const auto& m : ka::zip::read_directory(archive)) flags[m.name] = m.flags;
  EXPECT_EQ(flags, (std::map<std::string, std::uint16_t>{{"caf\xE9.txt", 0}, {"caf\xC3\xA9.txt", 0x800}}));
  kavrel::test::expect_readers_accept(archive);
}

namespace {

// A path as Unix programs see it: Wine's drive Z: is the Unix root.
std::string unix_form(const fs::path& p) {
  std::string text = p.generic_string();
  if (kp::is_windows() && (text.rfind("Z:", 0) == 0 || text.rfind("z:", 0) == 0)) text = text.substr(2);
  return text;
}

// Runs a Unix program on the file from outside the snapshot's process, the
// way a program on the file server would (under Wine, Unix programs bypass
// Windows' share modes), and waits until its change is seen.
void touch_from_outside(const std::string& program, const std::vector<std::string>& args, const fs::path& file) {
  // The file's time to the nanosecond (the library's own may hold only seconds).
  const auto time_of = [&] { return kp::link_status(file).mtime_ns; };
  const auto before = time_of();
  std::string command = kp::is_windows() ? "start /wait /unix " + program : program;
  // Wine's start hands quotes on as they are: the arguments go bare.
  for (const auto& arg : args) {
    EXPECT_EQ(arg.find_first_of(" \"'"), std::string::npos) << arg;
    command += " " + arg;
  }
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Wine's start may return before the Unix program has ended.
  for (int i = 0; i < 100 && time_of() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(time_of(), before) << command;
}

// Moves a file as another program on the machine would: on Linux directly,
// under Wine by a Unix program, which no Windows sharing rule stops.
void move_from_outside(const fs::path& from, const fs::path& to) {
  if (!kp::is_windows()) {
    fs::rename(from, to);
    return;
  }
  const std::string command = "start /wait /unix /bin/mv -f \"" + unix_form(from) + "\" \"" + unix_form(to) + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Wine's start may return before the Unix program has ended.
  for (int i = 0; i < 100 && fs::exists(from); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(fs::exists(from));
}

}  // namespace

// The archive that is proven is the archive that was written: a one-member
// ZIP put in the working file's place between the end of writing and the
// read-back never comes back as a success record.
TEST(Snapshot, AWorkingFileSwappedAfterWritingIsNeverProved) {
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "big.bin", noise(300000, 11));
  write_file(dir / "src" / "small.txt", "fifteen bytes!!");
  {
    kp::File crafted = kp::create_exclusive(dir / "crafted.zip");
    ka::zip::Writer writer(crafted, 1);
    writer.open_member("attacker.txt");
    writer.write("not yours", 9);
    writer.close();
    crafted.close();
  }
  // Untouched, the one read-back reads the archive's bytes exactly once.
  std::uint64_t read_back = 0;
  ka::SnapshotSeams plain;
  plain.read_back = [&](std::uint64_t bytes) { read_back = bytes; };
  const auto record = ka::snapshot_directory(dir / "src", dir / "dest-plain", {}, plain);
  const fs::path archive = kp::to_path(record["archive"].get<std::string>());
  EXPECT_EQ(read_back, fs::file_size(archive));
  // Elsewhere nobody but the owner could ever write to it.
  if (!kp::is_windows()) {
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  ka::SnapshotSeams seams;
  bool swapped = false;
  seams.after_writing = [&](const fs::path& working) {
    move_from_outside(dir / "crafted.zip", working);
    swapped = true;
  };
  const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); });
  EXPECT_TRUE(swapped);
  EXPECT_EQ(outcome, "ValidationError: Backup archive on the share is not the file that was written");
  // Found before the rename: the file put there never gets the archive's name.
  for (const auto& name : names_in(dir / "dest")) EXPECT_FALSE(std::regex_match(name, ARCHIVE_NAME)) << name;
}

// A program on the file server is not held off by share modes: a write to
// the archive after the read-back has passed those bytes fails the backup;
// times that moved with the bytes unchanged (a server setting them late)
// cost one more read and pass.
TEST(Snapshot, AnArchiveChangedAfterItsReadBackIsNeverProved) {
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "big.bin", noise(300000, 11));
  struct Case {
    std::string label;
    bool write_a_byte;  // else only the modification time moves
    std::string expected;
  } cases[] = {
      {"a byte written over", true, "ValidationError: Backup archive on the share was changed after it was written"},
      {"only the times moved", false, "no failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = dir / ("dest-" + std::to_string(&c - cases));
    fs::path working;
    std::uint64_t reads = 0;
    ka::SnapshotSeams seams;
    seams.after_writing = [&](const fs::path& p) { working = p; };
    seams.read_back = [&](std::uint64_t) {
      ++reads;
      // File times move by the system's clock tick.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const std::string path = unix_form(working);
      if (c.write_a_byte)
        touch_from_outside("/bin/dd", {"if=/dev/zero", "of=" + path, "bs=1", "count=1", "conv=notrunc", "status=none"},
                           working);
      else
        touch_from_outside("/usr/bin/touch", {"-m", "-d", "@981173106", path}, working);
    };
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dest, {}, seams); });
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(reads, 1u);
    const auto names = names_in(dest);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], c.write_a_byte ? PARTIAL_NAME : ARCHIVE_NAME)) << names[0];
  }
}

// The record names the archive where it lies: a destination folder moved
// aside after the read-back (with another folder put in its place, or none)
// fails the snapshot rather than naming a path that holds no archive. What
// was written stays whole, as the working file, in the folder that moved.
TEST(Snapshot, ADestinationMovedDuringTheRunIsNeverNamed) {
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "a.txt", "hello");
  for (const bool replaced : {false, true}) {
    const fs::path dest = dir / (replaced ? "dest-replaced" : "dest-moved");
    const fs::path aside = dir / (replaced ? "aside-replaced" : "aside-moved");
    ka::SnapshotSeams seams;
    seams.read_back = [&](std::uint64_t) {
      move_from_outside(dest, aside);
      if (replaced) fs::create_directories(dest);
    };
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dest, {}, seams); });
    EXPECT_EQ(
        outcome.rfind(
            "ValidationError: Backup destination folder was moved or replaced during backup; the archive is not at '",
            0),
        0u)
        << outcome;
    // It names where the record would have named the archive.
    const std::string named = kp::from_path(dest.filename()) + (kp::is_windows() ? "\\" : "/") + "kavrel-";
    EXPECT_NE(outcome.find(named), std::string::npos) << outcome;
    const auto names = names_in(aside);
    ASSERT_EQ(names.size(), 1u) << replaced;
    EXPECT_TRUE(std::regex_match(names[0], PARTIAL_NAME)) << names[0];
    EXPECT_EQ(local_members(read_file(aside / names[0])).size(), 1u);
    expect_no_reader_accepts(aside / names[0]);
    if (replaced) {
      EXPECT_TRUE(names_in(dest).empty());
    }
  }
}

// A subfolder swapped for another real folder between its test and its
// opening is a change of the source, not a link.
TEST(Snapshot, FolderSwappedForAnotherRealFolderIsAChange) {
  const auto dir = kavrel::test::scratch_dir();
  make_swap_tree(dir);
  const fs::path folder = dir / "src" / "A" / "C";
  bool swapped = false;
  ka::SnapshotSeams seams;
  seams.before_listing = [&](const fs::path& p) {
    if (swapped || p != folder) return;
    swapped = true;
    fs::rename(folder, folder.parent_path() / "C-moved");
    fs::rename(dir / "outside", folder);
  };
  EXPECT_EQ(failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); }),
            "ValidationError: Source changed during backup; retry when files are idle");
  EXPECT_TRUE(swapped);
  const auto names = names_in(dir / "dest");
  ASSERT_EQ(names.size(), 1u);
  for (const auto& [name, crc] : local_members(read_file(dir / "dest" / names[0])))
    EXPECT_NE(crc, crc_of(SECRET)) << name;
}

// The snapshot's own times: copying ends by its deadline and the read-back
// and rename by the finish, both counted from the start it is given; either
// way the working file stays behind closed and nothing gets the final name.
TEST(Snapshot, CopyingAndFinishingHaveTheirOwnTimes) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(3));
  struct Case {
    std::string label;
    std::chrono::seconds started_ago;  // the child's start before the snapshot's
    std::chrono::seconds jump_after_writing;
    std::string expected;
  } cases[] = {
      {"all in time", 0s, 0s, ""},
      {"the child's copying time used up before the snapshot began", 601s, 0s,
       "ValidationError: Backup size or time limit exceeded"},
      {"copying ends in time, the read-back is late", 0s, 841s, "ValidationError: Backup size or time limit exceeded"},
      {"copying late in the child's time, finishing in time", 599s, 200s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    fs::create_directories(dir / "src");
    write_file(dir / "src" / "big.bin", noise(3 * 1048576, 5));
    write_file(dir / "src" / "small.txt", "small");
    auto now = t0;
    ka::SnapshotSeams seams;
    seams.now = [&] { return now; };
    seams.after_writing = [&](const fs::path&) { now += c.jump_after_writing; };
    ka::SnapshotLimits limits;
    limits.deadline_seconds = 600;
    limits.finish_seconds = 240;
    limits.started = t0 - c.started_ago;
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", limits, seams); });
    EXPECT_EQ(outcome, c.expected.empty() ? "no failure" : c.expected);
    const auto names = names_in(dir / "dest");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], c.expected.empty() ? ARCHIVE_NAME : PARTIAL_NAME)) << names[0];
    // Written in full and proved, or read as no archive at all.
    if (c.expected.empty())
      EXPECT_EQ(ka::zip::test_archive(dir / "dest" / names[0]), std::nullopt);
    else
      expect_no_reader_accepts(dir / "dest" / names[0]);
  }
}

namespace {

// Files with these Unix names, made by a Unix program (under Wine the names
// must reach the disk as bytes that no Windows name has).
void make_unix_files(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  if (!kp::is_windows()) {
    for (const auto& [name, data] : files) write_file(folder / name, data);
    return;
  }
  std::string script = "import os, sys\n";
  for (const auto& [name, data] : files) {
    std::string bytes;
    for (unsigned char c : name)
      bytes += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    script += "open(os.path.join(sys.argv[1].encode(), b'" + bytes + "'), 'wb').write(b'" + data + "')\n";
  }
  script += "open(os.path.join(sys.argv[1], 'made'), 'w').close()\n";
  write_file(folder.parent_path() / "make.py", script);
  // Unquoted: Wine hands quotes on to the Unix program (the paths of the
  // test folders hold no blanks).
  const std::string command =
      "start /wait /unix /usr/bin/python3 " + unix_form(folder.parent_path() / "make.py") + " " + unix_form(folder);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (int i = 0; i < 200 && !fs::exists(folder / "made"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(folder / "made"));
  fs::remove(folder / "made");
}

// The working file left behind, with each member name once.
void expect_no_stand_ins(const fs::path& dest) {
  const auto names = names_in(dest);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], PARTIAL_NAME)) << names[0];
  std::set<std::string> members;
  for (const auto& [name, crc] : local_members(read_file(dest / names[0]))) {
    EXPECT_TRUE(members.insert(name).second) << name;
  }
}

}  // namespace

// A name that does not convert exactly fails the snapshot, naming the folder,
// and no file is archived in another's place. Names are opened by the
// listing's own wide form.
TEST(Snapshot, NamesThatDoNotConvertFailNamingTheFolder) {
  const std::string fffd = "x\xEF\xBF\xBD.txt";
  const auto units = [](std::u16string u) {
    fs::path::string_type native;
    for (char16_t unit : u) native.push_back(static_cast<fs::path::value_type>(unit));
    return native;
  };
  struct Case {
    std::string label;
    fs::path::string_type native;  // a listing entry put beside the U+FFFD file
    bool duplicate;                // the U+FFFD file's own entry listed twice instead
  } cases[] = {
      {"lone high surrogate", units(std::u16string(u"x") + char16_t(0xD800) + u".txt"), false},
      {"lone low surrogate", units(std::u16string(u"x") + char16_t(0xDC00) + u".txt"), false},
      {"a name the listing shows twice", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    fs::create_directories(dir / "src" / "sub");
    write_file(dir / "src" / "first.txt", "first");
    write_file(dir / "src" / "sub" / kp::to_path(fffd), "the U+FFFD file");
    ka::SnapshotSeams seams;
    seams.after_listing = [&](const fs::path& folder, std::vector<kp::DirectoryEntry>& entries) {
      if (folder.filename() != "sub") return;
      kp::DirectoryEntry extra = entries.at(0);
      if (!c.duplicate) {
        // What a Windows listing gives for such a name (stood in for here,
        // as neither this file system nor Wine can hold one).
        extra.native = c.native;
        extra.converts = kp::is_windows() && kp::exact_name(c.native).has_value();
        extra.name = fffd;
      }
      entries.push_back(extra);
    };
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); });
    EXPECT_TRUE(outcome.starts_with("ValidationError: Folder holds names that are not valid UTF-16")) << outcome;
    EXPECT_NE(outcome.find(kp::from_path(dir / "src" / "sub")), std::string::npos) << outcome;
    expect_no_stand_ins(dir / "dest");
  }
}

// Under Wine: Unix names that Windows programs are shown as one name (a real
// U+FFFD and bytes that are not UTF-8 both come out as U+FFFD). The snapshot
// fails instead of archiving the first file three times.
TEST(Snapshot, UnixNamesThatWineShowsAsOneFail) {
  if (!kp::is_windows()) GTEST_SKIP() << "Linux names are archived as their bytes";
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  make_unix_files(dir / "src", {{"x\xEF\xBF\xBD.txt", "a"}, {"x\xFF.txt", "bb"}, {"x\xFE.txt", "ccc"}});
  const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest"); });
  EXPECT_TRUE(outcome.starts_with("ValidationError: Folder holds names that are not valid UTF-16")) << outcome;
  expect_no_stand_ins(dir / "dest");
}

namespace {

// `levels` folders, each named `level` inside the one before, below `root`,
// made through open handles (the whole path may be longer than a path the
// system takes); gives the deepest one open.
kp::Directory make_chain(const fs::path& root, std::size_t levels, const std::string& level) {
  kp::Directory at = kp::open_directory(root);
  for (std::size_t i = 0; i < levels; ++i) {
    kp::ensure_directory_at(at, level);
    at = kp::open_directory_at(at, level);
  }
  return at;
}

// Names of the stem and five digits.
void make_empty_files(const kp::Directory& folder, std::size_t count, const std::string& stem) {
  for (std::size_t i = 0; i < count; ++i) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%05zu", i);
    kp::create_exclusive_at(folder, stem + digits).close();
  }
}

void make_folders(const fs::path& folder, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) fs::create_directory(folder / ("d" + std::to_string(i)));
}

// A name of `size` bytes that ends in `tail`.
std::string sized_name(std::size_t size, const std::string& tail = "") {
  return std::string(size - tail.size(), 'n') + tail;
}

}  // namespace

// What costs time or memory without any data: folders, empty files, long
// listings and long names. The deadline is looked at for every folder, every
// entry listed and every file; files, folders and name bytes count against
// the limits while the listing is read, so that the listing that passes a
// limit stops there (its folder's listing never completes).
TEST(Snapshot, FoldersEmptyFilesListingsAndNamesMeetTheLimits) {
  using namespace std::chrono_literals;
  const std::string time_limit = "ValidationError: Backup size or time limit exceeded";
  const std::string file_limit = "ValidationError: Backup file limit exceeded";
  struct Case {
    std::string label;
    std::function<void(const fs::path& src)> make;
    ka::SnapshotLimits limits;
    std::chrono::milliseconds per_clock_look, per_listing, per_opening;
    std::string expected;
    int at_most_listed, at_most_opened;  // folders listed in full, files opened
  } cases[] = {
      {"empty folders, a second each",
       [](const fs::path& src) { make_folders(src, 300); },
       {.deadline_seconds = 100},
       0ms,
       1000ms,
       0ms,
       time_limit,
       101,
       0},
      {"empty files, a second each",
       [](const fs::path& src) { make_empty_files(kp::open_directory(src), 300, "e"); },
       {.deadline_seconds = 100},
       0ms,
       0ms,
       1000ms,
       time_limit,
       1,
       101},
      {"one long listing, a millisecond per look at the clock",
       [](const fs::path& src) { make_empty_files(kp::open_directory(src), 3000, "e"); },
       {.deadline_seconds = 1},
       1ms,
       0ms,
       0ms,
       time_limit,
       0,
       0},
      {"files over the limit in one listing",
       [](const fs::path& src) { make_empty_files(kp::open_directory(src), 3000, "e"); },
       {.max_files = 100},
       0ms,
       0ms,
       0ms,
       file_limit,
       0,
       0},
      {"folders over their limit in one listing",
       [](const fs::path& src) { make_folders(src, 3000); },
       {.max_folders = 100},
       0ms,
       0ms,
       0ms,
       file_limit,
       0,
       0},
      {"folders at their limit",
       [](const fs::path& src) { make_folders(src, 100); },
       {.max_folders = 100},
       0ms,
       0ms,
       0ms,
       "",
       101,
       0},
      {"name bytes of empty files over the byte limit",
       [](const fs::path& src) { make_empty_files(kp::open_directory(src), 100, sized_name(200, "-")); },
       {.max_bytes = 5000},
       0ms,
       0ms,
       0ms,
       time_limit,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    fs::create_directories(dir / "src");
    c.make(dir / "src");
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    int listed = 0, opened = 0;
    ka::SnapshotSeams seams;
    seams.now = [&] { return now += c.per_clock_look; };
    seams.before_listing = [&](const fs::path&) { now += c.per_listing; };
    seams.after_listing = [&](const fs::path&, std::vector<kp::DirectoryEntry>&) { ++listed; };
    seams.before_open = [&](const fs::path&) { ++opened, now += c.per_opening; };
    const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", c.limits, seams); });
    EXPECT_EQ(outcome, c.expected.empty() ? "no failure" : c.expected);
    EXPECT_LE(listed, c.at_most_listed);
    EXPECT_LE(opened, c.at_most_opened);
    if (c.expected.empty()) {
      EXPECT_EQ(listed, c.at_most_listed);
    }
  }
}

// Member names up to what the common readers restore (Info-ZIP: 4095
// bytes) are archived, with
// any number of workers, however many members share a block; one byte more
// is refused, naming the folder, while that folder is listed. The chains
// are deeper than a path this system takes whole (made through handles);
// under Wine a Unix path that long cannot be made.
TEST(Snapshot, LongMemberNamesUpToWhatReadersRestore) {
  if (kp::is_windows()) GTEST_SKIP() << "Wine makes no Unix path past about 4 KB";
  const std::string level(250, 'L');  // 16 levels and their separators: 4016 bytes
  struct Case {
    std::string label;
    std::size_t levels, files, file_name;
    bool refused;
  } cases[] = {
      {"600 empty files at 4095 bytes", 16, 600, 79, false},
      {"one file at 4096 bytes", 16, 1, 80, true},
      {"a chain of folders deeper than 4095 bytes", 40, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases));
    fs::create_directories(dir / "src");
    const kp::Directory deepest = make_chain(dir / "src", c.levels, level);
    if (c.files > 0) make_empty_files(deepest, c.files, sized_name(c.file_name - 5, "-"));
    for (unsigned workers : {1u, 4u, 8u}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      ka::SnapshotSeams seams;
      seams.workers = workers;
      const fs::path dest = dir / ("dest" + std::to_string(workers));
      std::string outcome;
      try {
        const auto record = ka::snapshot_directory(dir / "src", dest, {}, seams);
        outcome = "archived " + record["files"].dump();
        kavrel::test::expect_readers_accept(kp::to_path(record["archive"].get<std::string>()));
      } catch (const kavrel::Failure& f) {
        outcome = f.kind_text() + ": " + f.what();
      }
      if (!c.refused) {
        EXPECT_EQ(outcome, "archived " + std::to_string(c.files));
        continue;
      }
      // The folder named is the one whose listing holds the name too long.
      std::string folder = kp::from_path(dir / "src");
      for (std::size_t i = 0; i < std::min<std::size_t>(c.levels, 16); ++i) folder += "/" + level;
      EXPECT_TRUE(outcome.starts_with("ValidationError: Folder holds names too long for ZIP readers")) << outcome;
      EXPECT_TRUE(outcome.ends_with("'" + folder + "'")) << outcome.substr(0, 300);
    }
  }
}

namespace {

std::uint64_t status_field(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

}  // namespace

// A folder of many entries with long names: the listing stops at the file
// limit, so what it takes stays far below what the whole listing would.
TEST(Snapshot, AHugeListingStopsAtTheLimitWithinBoundedMemory) {
  if (kp::is_windows()) GTEST_SKIP() << "peak memory is read from /proc";
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directories(dir / "src");
  make_empty_files(kp::open_directory(dir / "src"), 40000, sized_name(240, "-"));
  const std::uint64_t before = status_field("VmRSS");
  ASSERT_GT(before, 0u);
  ka::SnapshotSeams seams;
  seams.workers = 1;
  EXPECT_EQ(failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {.max_files = 500}, seams); }),
            "ValidationError: Backup file limit exceeded");
  // The whole listing would hold some 20 MB of names.
  const std::uint64_t peak = status_field("VmHWM");
  EXPECT_LT(peak, before + 8 * 1048576) << "before " << before << ", peak " << peak;
}

// A failed run leaves no file that reads as an archive: not one of what was
// written before a read failed or a file was found in use, nor one that was
// written in full and failed later. A run that filled the share removes its
// own working file. The system's failures are stood in for at the
// platform's own reads, writes and opens.
TEST(Snapshot, FailedRunsLeaveNothingThatReadsAsAnArchive) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t MIB = 1048576;
  struct Case {
    std::string label;
    kp::FileOperation operation;
    std::string file;     // whose operation fails: a source file, or "" for the working file
    std::uint64_t after;  // bytes of it that pass first
    kp::FileFault fault;
    std::string expected;  // the start of the failure; "<file>" stands for the file's path
    bool working_file_stays;
  } cases[] = {
      {"a read error at 2 MiB of a 5 MB file", kp::FileOperation::read, "big.bin", 2 * MIB, kp::FileFault::io_error,
       "OSError: ", true},
      {"a file in use by another program", kp::FileOperation::open_for_reading, "mail.pst", 0, kp::FileFault::in_use,
       "OSError: '<file>' is in use by another program", true},
      {"the share full at 2 MiB", kp::FileOperation::write, "", 2 * MIB, kp::FileFault::no_space, "OSError: ", false},
      {"the read-back out of time after the archive was closed", kp::FileOperation::read, "", 0, kp::FileFault::none,
       "ValidationError: Backup size or time limit exceeded", true},
  };
  for (const auto& c : cases) {
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(c.label + ", workers " + std::to_string(workers));
      const auto dir = kavrel::test::scratch_dir("-" + std::to_string(&c - cases) + "-" + std::to_string(workers));
      fs::create_directories(dir / "src" / "sub");
      write_file(dir / "src" / "a.txt", "first, whole");
      write_file(dir / "src" / "sub" / "big.bin", noise(5000000, 9));
      write_file(dir / "src" / "sub" / "mail.pst", "held by the mail program");
      const fs::path failing = c.file.empty() ? fs::path() : dir / "src" / "sub" / c.file;
      std::atomic<std::uint64_t> passed{0};
      std::atomic<int> faults{0};
      kp::set_file_faults([&](kp::FileOperation operation, const fs::path& path, std::uint64_t offset) {
        if (c.fault == kp::FileFault::none || operation != c.operation) return kp::FileFault::none;
        const bool ours = c.file.empty() ? path.extension() == ".partial" : path == failing;
        if (!ours) return kp::FileFault::none;
        // Reads of a source go on from where they are; writes name their offset.
        const std::uint64_t at = offset != UINT64_MAX ? offset : passed.fetch_add(MIB);
        if (at < c.after) return kp::FileFault::none;
        ++faults;
        return c.fault;
      });
      auto now = std::chrono::steady_clock::time_point(std::chrono::hours(7));
      ka::SnapshotSeams seams;
      seams.workers = workers;
      seams.now = [&] { return now; };
      if (c.fault == kp::FileFault::none) seams.after_writing = [&](const fs::path&) { now += 10000s; };
      const std::string outcome = failure_of([&] { ka::snapshot_directory(dir / "src", dir / "dest", {}, seams); });
      kp::set_file_faults({});
      std::string expected = c.expected;
      if (const auto at = expected.find("<file>"); at != std::string::npos)
        expected.replace(at, 6, kp::from_path(failing));
      EXPECT_TRUE(outcome.starts_with(expected)) << outcome;
      if (!c.file.empty() && c.operation == kp::FileOperation::read) {
        EXPECT_NE(outcome.find(kp::from_path(failing)), std::string::npos) << outcome;
      }
      EXPECT_EQ(faults.load() > 0, c.fault != kp::FileFault::none);
      const auto names = names_in(dir / "dest");
      if (!c.working_file_stays) {
        EXPECT_TRUE(names.empty()) << names.size();
        continue;
      }
      ASSERT_EQ(names.size(), 1u);
      ASSERT_TRUE(std::regex_match(names[0], PARTIAL_NAME)) << names[0];
      expect_no_reader_accepts(dir / "dest" / names[0]);
      // A file that could not be opened has no member at all.
      if (c.operation == kp::FileOperation::open_for_reading) {
        for (const auto& [name, crc] : local_members(read_file(dir / "dest" / names[0])))
          EXPECT_NE(name, "sub/" + c.file);
      }
    }
  }
}
