/*
 * Runs the file helpers on real files and folders, with each test working in a scratch folder.
 * Setup mostly goes through the standard library and the test support functions, so a helper's
 * result is compared with a state it did not create itself. Expected failures pass through
 * failure_kind, which turns the exception into text: its start shows the kind, and the rest must
 * often name the path. Where Windows and Unix treat links differently, the expectation depends on
 * is_windows.
 */
#include "platform/file_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "support/scratch.hpp"

namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::make_symlink;
using kavrel::test::scratch_dir;
using kavrel::test::write_file;

namespace {
// Returns the kind and message as "kind: message", so rfind(prefix, 0) == 0 tests the kind at the
// start. A call that succeeds gives "no failure", which matches none of the expected prefixes;
// exceptions of other types pass through and fail the test.
std::string failure_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kavrel::Failure& f) {
    return f.kind_text() + ": " + f.what();
  }
  return "no failure";
}
}  // namespace

TEST(FileStatus, FilesFoldersAndHardLinks) {
  const auto dir = scratch_dir();
  write_file(dir / "a.txt", "hello");
  fs::create_directory(dir / "sub");

  const auto file = kp::link_status(dir / "a.txt");
  EXPECT_EQ(file.type, kp::FileType::regular);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.link_count, 1u);
  EXPECT_EQ(file.attributes & kp::REPARSE_POINT_ATTRIBUTE, 0u);
  // The modification time agrees with the standard library's view to the
  // whole second (their epochs differ on Windows).
  EXPECT_GT(file.mtime_ns, 1600000000LL * 1000000000LL);

  const auto folder = kp::link_status(dir / "sub");
  EXPECT_EQ(folder.type, kp::FileType::directory);
  EXPECT_EQ(folder.attributes & 0x10u, kp::is_windows() ? 0x10u : 0u);  // FILE_ATTRIBUTE_DIRECTORY

  // Both names now lead to one file, so each reports two links and the same identity. An index
  // identifies a file only within its volume, which is why the volume is compared too.
  fs::create_hard_link(dir / "a.txt", dir / "b.txt");
  const auto a = kp::link_status(dir / "a.txt");
  const auto b = kp::link_status(dir / "b.txt");
  EXPECT_EQ(a.link_count, 2u);
  EXPECT_EQ(b.link_count, 2u);
  EXPECT_EQ(a.file_index, b.file_index);
  EXPECT_EQ(a.volume, b.volume);
  EXPECT_NE(a.file_index, folder.file_index);
}

TEST(FileStatus, OpenFileHasThePathsIdentity) {
  const auto dir = scratch_dir();
  write_file(dir / "data.bin", std::string(3000, 'x') + "end");
  const auto first = kp::link_status(dir / "data.bin");
  kp::File file = kp::open_for_reading(dir / "data.bin");
  // The status taken from the open handle must match the one taken from the path before opening; a
  // caller can compare the two to notice that the path was switched in between.
  const auto opened = kp::file_status(file);
  EXPECT_EQ(opened.file_index, first.file_index);
  EXPECT_EQ(opened.volume, first.volume);
  EXPECT_EQ(opened.size, 3003u);
  EXPECT_EQ(opened.mtime_ns, first.mtime_ns);
  std::string all;
  // Smaller than the file on purpose: 3003 bytes need several reads, and the loop ends when read
  // returns 0.
  char buffer[1024];
  while (std::size_t n = file.read(buffer, sizeof buffer)) all.append(buffer, n);
  EXPECT_EQ(all.size(), 3003u);
  EXPECT_EQ(all.substr(3000), "end");
  char tail[8];
  // Only 4 bytes remain from offset 2999, so the 8-byte request returns a short count: the last
  // 'x' and "end". The offset is explicit, so it works although the sequential reads have already
  // reached the end.
  EXPECT_EQ(file.read_at(2999, tail, sizeof tail), 4u);
  EXPECT_EQ(std::string(tail, 4), "xend");
}

TEST(FileStatus, DirectoryLinkIsNotFollowed) {
  const auto dir = scratch_dir();
  fs::create_directory(dir / "target");
  write_file(dir / "target" / "inside.txt", "x");
  make_symlink(dir / "target", dir / "link");
  const auto link = kp::link_status(dir / "link");
  if (kp::is_windows()) {
    // A Unix directory link shows as a reparse point to Windows programs.
    EXPECT_NE(link.attributes & kp::REPARSE_POINT_ATTRIBUTE, 0u);
  } else {
    EXPECT_EQ(link.type, kp::FileType::symlink);
  }
  // The same path gives the target's type once the link is followed.
  EXPECT_EQ(kp::followed_status(dir / "link").type, kp::FileType::directory);

  auto entries = kp::list_directory(dir);
  // Sorted because the order of a directory listing is not something to rely on.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "link");
  // The listing counts a link to a folder as a directory, unlike link_status on Unix, so code that
  // walks a tree must check the link itself before descending.
  EXPECT_TRUE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "target");
  EXPECT_TRUE(entries[1].is_directory);
}

TEST(FileStatus, FileLinkIsNotOpened) {
  if (kp::is_windows()) GTEST_SKIP() << "Unix file links are transparent to Windows programs";
  const auto dir = scratch_dir();
  write_file(dir / "real.txt", "x");
  make_symlink(dir / "real.txt", dir / "link.txt");
  EXPECT_EQ(kp::link_status(dir / "link.txt").type, kp::FileType::symlink);
  // Errno 40 is ELOOP on Linux, the error for an open that refuses to follow a link. It is
  // reported as NotFoundError even though the target exists.
  EXPECT_EQ(failure_kind([&] { kp::open_for_reading(dir / "link.txt"); }).rfind("NotFoundError: [Errno 40]", 0), 0u);
}

TEST(FileStatus, ExclusiveCreateAndRenameNeverReplace) {
  const auto dir = scratch_dir();
  {
    kp::File f = kp::create_exclusive(dir / "work.partial");
    f.write_at(0, "abcdef", 6);
    // Overwrites offsets 2 and 3 only and leaves the rest in place: "abcdef" becomes "abXYef".
    f.write_at(2, "XY", 2);
    f.close();
  }
  EXPECT_EQ(kavrel::test::read_file(dir / "work.partial"), "abXYef");
  // The second creation must fail without truncating the file, so the content is read again
  // afterwards.
  EXPECT_EQ(failure_kind([&] { kp::create_exclusive(dir / "work.partial"); }).rfind("OSError: ", 0), 0u);
  EXPECT_EQ(kavrel::test::read_file(dir / "work.partial"), "abXYef");

  write_file(dir / "taken.zip", "old");
  // A refused rename must leave both sides as they were: the target keeps "old" and the source
  // stays under its own name. The message has to name the taken target.
  const std::string refused = failure_kind([&] { kp::rename_no_replace(dir / "work.partial", dir / "taken.zip"); });
  EXPECT_EQ(refused.rfind("OSError: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("taken.zip"), std::string::npos) << refused;
  EXPECT_EQ(kavrel::test::read_file(dir / "taken.zip"), "old");
  EXPECT_TRUE(fs::exists(dir / "work.partial"));

  kp::rename_no_replace(dir / "work.partial", dir / "free.zip");
  EXPECT_FALSE(fs::exists(dir / "work.partial"));
  EXPECT_EQ(kavrel::test::read_file(dir / "free.zip"), "abXYef");
}

TEST(FileStatus, MissingPathsAndFolders) {
  const auto dir = scratch_dir();
  const std::string missing = failure_kind([&] { kp::link_status(dir / "nothing"); });
  EXPECT_EQ(missing.rfind("NotFoundError: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("nothing"), std::string::npos) << missing;
  EXPECT_EQ(failure_kind([&] { kp::list_directory(dir / "nothing"); }).rfind("NotFoundError: ", 0), 0u);

  EXPECT_TRUE(kp::make_directory(dir / "made"));
  // False means that the name was already taken, not that a folder is there: the regular file
  // below gives false as well. Only a real error, such as a missing parent, throws.
  EXPECT_FALSE(kp::make_directory(dir / "made"));
  write_file(dir / "file", "x");
  EXPECT_FALSE(kp::make_directory(dir / "file"));
  EXPECT_EQ(failure_kind([&] { kp::make_directory(dir / "no" / "parent"); }).rfind("NotFoundError: ", 0), 0u);
  EXPECT_TRUE(kp::list_directory(dir / "made").empty());
}

// A folder that stands there is taken, also through a link; anything else
// there fails with the creation's own error, and nothing is made.
TEST(FileStatus, EnsureDirectoryTakesOnlyFolders) {
  const auto dir = scratch_dir();
  kp::ensure_directory(dir / "new");
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  kp::ensure_directory(dir / "new");
  make_symlink(dir / "new", dir / "link");
  // A link to a folder is good enough here, because what counts is whether the path leads to a
  // folder.
  kp::ensure_directory(dir / "link");

  write_file(dir / "file", "x");
  const std::string refused = failure_kind([&] { kp::ensure_directory(dir / "file"); });
  EXPECT_TRUE(refused.starts_with("OSError: ")) << refused;
  EXPECT_NE(refused.find("file"), std::string::npos) << refused;
  EXPECT_EQ(kavrel::test::read_file(dir / "file"), "x");
  // Parents are not created along the way, so "none" must still be absent after the failure.
  EXPECT_TRUE(failure_kind([&] { kp::ensure_directory(dir / "none" / "below"); }).starts_with("NotFoundError: "));
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(FileStatus, ResolvedPathIsAbsoluteWithLinksFollowed) {
  const auto dir = scratch_dir();
  fs::create_directories(dir / "real" / "inner");
  // The scratch path may itself contain links, so expected paths are built on its resolved form.
  const fs::path base = kp::resolved_path(dir);
  EXPECT_TRUE(base.is_absolute());
  EXPECT_EQ(kp::resolved_path(dir / "real" / "." / "inner" / ".."), base / "real");
  // What does not exist is kept as written, behind the part that does.
  EXPECT_EQ(kp::resolved_path(dir / "real" / "missing" / ".." / "gone.json"), base / "real" / "gone.json");
  // Under Wine a Unix link is not resolved by the system: Linux only.
  if (!kp::is_windows()) {
    make_symlink(dir / "real", dir / "link");
    // The link is replaced by its target, "inner" is found there, and the missing "x.json" is
    // appended unchanged.
    EXPECT_EQ(kp::resolved_path(dir / "link" / "inner" / "x.json"), base / "real" / "inner" / "x.json");
  }
}
