#include "platform/file_status.hpp"
#include "platform/protected_folder_detail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "support/scratch.hpp"
#include "support/failure_of.hpp"

namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::make_symlink;
using kavrel::test::scratch_dir;
using kavrel::test::write_file;

using kavrel::test::failure_of;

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
  EXPECT_EQ(failure_of([&] { kp::open_for_reading(dir / "link.txt"); }).rfind("NotFoundError: [Errno 40]", 0), 0u);
}

TEST(FileStatus, ExclusiveCreateAndRenameNeverReplace) {
  const auto dir = scratch_dir();
  {
    kp::File f = kp::create_exclusive(dir / "work.partial");
    f.write_at(0, "abcdef", 6);
    f.write_at(2, "XY", 2);
    f.close();
  }
  EXPECT_EQ(kavrel::test::read_file(dir / "work.partial"), "abXYef");
  EXPECT_EQ(failure_of([&] { kp::create_exclusive(dir / "work.partial"); }).rfind("OSError: ", 0), 0u);
  EXPECT_EQ(kavrel::test::read_file(dir / "work.partial"), "abXYef");

  write_file(dir / "taken.zip", "old");
  const std::string refused = failure_of([&] { kp::rename_no_replace(dir / "work.partial", dir / "taken.zip"); });
  EXPECT_EQ(refused.rfind("OSError: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("taken.zip"), std::string::npos) << refused;
  EXPECT_EQ(kavrel::test::read_file(dir / "taken.zip"), "old");
  EXPECT_TRUE(fs::exists(dir / "work.partial"));

  kp::rename_no_replace(dir / "work.partial", dir / "free.zip");
  EXPECT_FALSE(fs::exists(dir / "work.partial"));
  EXPECT_EQ(kavrel::test::read_file(dir / "free.zip"), "abXYef");
}

// The replacing rename puts the new file in place of the old one, also in a
// folder whose path is longer than the classic limit of 260 characters.
TEST(FileStatus, ReplacingRename) {
  const auto dir = scratch_dir() / std::string(120, 'd') / std::string(120, 'e');
  fs::create_directories(dir);
  write_file(dir / "download.partial", "new");
  write_file(dir / "KavrelInstaller-1.exe", "old");
  kp::rename_replacing(dir / "download.partial", dir / "KavrelInstaller-1.exe");
  EXPECT_FALSE(fs::exists(dir / "download.partial"));
  EXPECT_EQ(kavrel::test::read_file(dir / "KavrelInstaller-1.exe"), "new");
  kp::rename_replacing(dir / "KavrelInstaller-1.exe", dir / "free.exe");
  EXPECT_EQ(kavrel::test::read_file(dir / "free.exe"), "new");
  const std::string missing = failure_of([&] { kp::rename_replacing(dir / "gone", dir / "free.exe"); });
  EXPECT_NE(missing.find("Error: "), std::string::npos) << missing;
  EXPECT_EQ(kavrel::test::read_file(dir / "free.exe"), "new");
}

TEST(FileStatus, MissingPathsAndFolders) {
  const auto dir = scratch_dir();
  const std::string missing = failure_of([&] { kp::link_status(dir / "nothing"); });
  EXPECT_EQ(missing.rfind("NotFoundError: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("nothing"), std::string::npos) << missing;
  EXPECT_EQ(failure_of([&] { kp::list_directory(dir / "nothing"); }).rfind("NotFoundError: ", 0), 0u);

  EXPECT_TRUE(kp::make_directory(dir / "made"));
  EXPECT_FALSE(kp::make_directory(dir / "made"));
  write_file(dir / "file", "x");
  EXPECT_FALSE(kp::make_directory(dir / "file"));
  EXPECT_EQ(failure_of([&] { kp::make_directory(dir / "no" / "parent"); }).rfind("NotFoundError: ", 0), 0u);
  EXPECT_TRUE(kp::list_directory(dir / "made").empty());
}

// Entries named relative to an open folder stay with that folder when its
// path is taken over by another folder, and a link at a name is never
// followed into.
TEST(FileStatus, OpenFolderKeepsItsEntriesWhenItsPathMoves) {
  const auto dir = scratch_dir();
  fs::create_directories(dir / "walked" / "inner");
  write_file(dir / "walked" / "doc.txt", "walked");
  fs::create_directories(dir / "other" / "inner");
  write_file(dir / "other" / "doc.txt", "other, longer");

  const kp::Directory walked = kp::open_directory(dir / "walked");
  EXPECT_EQ(kp::file_status(walked.handle()).file_index, kp::link_status(dir / "walked").file_index);
  fs::rename(dir / "walked", dir / "moved");
  make_symlink(dir / "other", dir / "walked");

  auto entries = kp::list_directory(walked);
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "doc.txt");
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "inner");
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_EQ(kp::link_status_at(walked, "doc.txt").size, 6u);
  kp::File doc = kp::open_for_reading_at(walked, "doc.txt");
  char text[32] = {};
  EXPECT_EQ(doc.read(text, sizeof text), 6u);
  EXPECT_EQ(std::string(text), "walked");
  const kp::Directory inner = kp::open_directory_at(walked, "inner");
  EXPECT_EQ(kp::file_status(inner.handle()).file_index, kp::link_status(dir / "moved" / "inner").file_index);

  // The link now at the old path is not followed (under Wine a Unix link
  // opens its target: the walk's identity test refuses it there).
  const kp::Directory parent = kp::open_directory(dir);
  if (!kp::is_windows()) {
    EXPECT_EQ(kp::link_status_at(parent, "walked").type, kp::FileType::symlink);
    EXPECT_NE(failure_of([&] { kp::open_directory_at(parent, "walked"); }), "no failure");
    EXPECT_NE(failure_of([&] { kp::open_for_reading_at(parent, "walked"); }), "no failure");
  }
  for (const std::string bad : {"", ".", "..", "a/b"})
    EXPECT_NE(failure_of([&] { kp::link_status_at(parent, bad); }), "no failure") << bad;
}

// A folder that stands there is taken, also through a link; anything else
// there fails with the creation's own error, and nothing is made.
TEST(FileStatus, EnsureDirectoryTakesOnlyFolders) {
  const auto dir = scratch_dir();
  kp::ensure_directory(dir / "new");
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  kp::ensure_directory(dir / "new");
  make_symlink(dir / "new", dir / "link");
  kp::ensure_directory(dir / "link");

  write_file(dir / "file", "x");
  const std::string refused = failure_of([&] { kp::ensure_directory(dir / "file"); });
  EXPECT_TRUE(refused.starts_with("OSError: ")) << refused;
  EXPECT_NE(refused.find("file"), std::string::npos) << refused;
  EXPECT_EQ(kavrel::test::read_file(dir / "file"), "x");
  EXPECT_TRUE(failure_of([&] { kp::ensure_directory(dir / "none" / "below"); }).starts_with("NotFoundError: "));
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

// The working file's life: made in an open folder, held by one handle that
// others may not write through or rename, renamed by that handle without
// replacing anything.
TEST(FileStatus, CreatedInAFolderAndRenamedByItsHandle) {
  const auto dir = scratch_dir();
  fs::create_directories(dir / "dest");
  write_file(dir / "dest" / "taken.zip", "someone else's");
  const kp::Directory folder = kp::open_directory(dir / "dest");
  kp::File file = kp::create_exclusive_at(folder, "work.partial");
  file.write_at(0, "ours", 4);
  EXPECT_NE(failure_of([&] { kp::create_exclusive_at(folder, "work.partial"); }), "no failure");
  // Elsewhere nobody but the owner may open it, whatever the file mode mask.
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  if (!kp::is_windows()) {
    EXPECT_EQ(fs::status(dir / "dest" / "work.partial").permissions(), owner_only);
  }
  if (kp::is_windows()) {
    // Read sharing only: no writer, no rename or delete from outside.
    std::ofstream writer(dir / "dest" / "work.partial", std::ios::binary | std::ios::app);
    EXPECT_FALSE(writer.is_open());
    std::error_code ec;
    fs::rename(dir / "dest" / "work.partial", dir / "dest" / "moved", ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_NE(failure_of([&] { kp::rename_no_replace_at(file, folder, "work.partial", "taken.zip"); }), "no failure");
  EXPECT_EQ(kavrel::test::read_file(dir / "dest" / "taken.zip"), "someone else's");
  kp::rename_no_replace_at(file, folder, "work.partial", "done.zip");
  const kp::LinkStatus held = kp::file_status(file);
  const kp::LinkStatus named = kp::link_status_at(folder, "done.zip");
  EXPECT_EQ(named.file_index, held.file_index);
  EXPECT_EQ(named.volume, held.volume);
  EXPECT_FALSE(fs::exists(dir / "dest" / "work.partial"));
  file.close();
  EXPECT_EQ(kavrel::test::read_file(dir / "dest" / "done.zip"), "ours");
  if (!kp::is_windows()) {
    EXPECT_EQ(fs::status(dir / "dest" / "done.zip").permissions(), owner_only);
  }
}

// The replacing form takes the place of whatever file has the name, a link
// included (replaced itself: its target stays as it was), and never of a
// folder.
TEST(FileStatus, ReplacingRenameAtReplacesTheNameNeverItsTarget) {
  const auto dir = scratch_dir();
  fs::create_directories(dir / "dest" / "a-folder");
  write_file(dir / "dest" / "old.json", "old");
  write_file(dir / "target", "target");
  const bool links = !kp::is_windows();  // Wine cannot make a Windows link
  if (links) kavrel::test::make_symlink(dir / "target", dir / "dest" / "link.json");
  const kp::Directory folder = kp::open_directory(dir / "dest");
  const auto written = [&](const std::string& to) {
    kp::File file = kp::create_exclusive_at(folder, "work.partial");
    file.write_at(0, "new", 3);
    kp::rename_replacing_at(file, folder, "work.partial", to);
    EXPECT_EQ(kp::link_status_at(folder, to).file_index, kp::file_status(file).file_index) << to;
  };
  for (const std::string to : {"fresh.json", "old.json", "link.json"}) {
    if (to == "link.json" && !links) continue;
    written(to);
    EXPECT_EQ(kp::link_status(dir / "dest" / to).type, kp::FileType::regular) << to;
    EXPECT_EQ(kavrel::test::read_file(dir / "dest" / to), "new") << to;
    EXPECT_FALSE(fs::exists(dir / "dest" / "work.partial")) << to;
  }
  EXPECT_EQ(kavrel::test::read_file(dir / "target"), "target");
  kp::File file = kp::create_exclusive_at(folder, "work.partial");
  EXPECT_NE(failure_of([&] { kp::rename_replacing_at(file, folder, "work.partial", "a-folder"); }), "no failure");
  EXPECT_TRUE(fs::is_directory(dir / "dest" / "a-folder"));
}

// A whole file under its name, written under a working name of its own:
// what had the name (a link included) is replaced, a folder never, and no
// working name is left either way.
TEST(FileStatus, WriteFileReplacingAtLeavesOnlyTheWholeFile) {
  const auto dir = scratch_dir();
  fs::create_directories(dir / "dest" / "a-folder");
  write_file(dir / "dest" / "old.json", "old");
  write_file(dir / "target", "target");
  const bool links = !kp::is_windows();
  if (links) kavrel::test::make_symlink(dir / "target", dir / "dest" / "link.json");
  const kp::Directory folder = kp::open_directory(dir / "dest");
  for (const std::string name : {"fresh.json", "old.json", "link.json"}) {
    if (name == "link.json" && !links) continue;
    kp::write_file_replacing_at(folder, name, "new " + name);
    EXPECT_EQ(kp::link_status(dir / "dest" / name).type, kp::FileType::regular) << name;
    EXPECT_EQ(kavrel::test::read_file(dir / "dest" / name), "new " + name);
  }
  EXPECT_EQ(kavrel::test::read_file(dir / "target"), "target");
  EXPECT_NE(failure_of([&] { kp::write_file_replacing_at(folder, "a-folder", "x"); }), "no failure");
  EXPECT_TRUE(fs::is_directory(dir / "dest" / "a-folder"));
  for (const auto& entry : fs::directory_iterator(dir / "dest"))
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

TEST(FileStatus, EnsureDirectoryAtTakesOnlyFolders) {
  const auto dir = scratch_dir();
  const kp::Directory root = kp::open_directory(dir);
  kp::ensure_directory_at(root, "made");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  kp::ensure_directory_at(root, "made");  // there already
  write_file(dir / "file", "x");
  EXPECT_NE(failure_of([&] { kp::ensure_directory_at(root, "file"); }), "no failure");
  EXPECT_NE(failure_of([&] { kp::ensure_directory_at(root, "missing/below"); }), "no failure");
}

// A listing's name is taken exactly or not at all: an unpaired surrogate,
// legal in an NTFS name, has no UTF-8 form, and U+FFFD in its place would
// name another file.
TEST(FileStatus, ExactNamesOfListings) {
  if (!kp::is_windows()) {
    // Names are bytes there, given back as they are.
    fs::path::string_type latin1;
    for (unsigned char c : std::string("caf\xE9")) latin1.push_back(static_cast<fs::path::value_type>(c));
    EXPECT_EQ(kp::exact_name(latin1), std::optional<std::string>("caf\xE9"));
    return;
  }
  const struct {
    std::u16string units;
    std::optional<std::string> exact;
  } cases[] = {
      {u"plain.txt", "plain.txt"},
      {u"x\uFFFD.txt", "x\xEF\xBF\xBD.txt"},
      {u"x\U0001F600", "x\xF0\x9F\x98\x80"},                                       // a pair
      {std::u16string(u"x") + char16_t(0xD800) + u".txt", std::nullopt},           // lone high
      {std::u16string(u"x") + char16_t(0xDC00) + u".txt", std::nullopt},           // lone low
      {std::u16string(u"x") + char16_t(0xDC00) + char16_t(0xD800), std::nullopt},  // a pair reversed
      {std::u16string(1, char16_t(0xD800)), std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path::string_type native;
    for (char16_t unit : c.units) native.push_back(static_cast<fs::path::value_type>(unit));
    EXPECT_EQ(kp::exact_name(native), c.exact);
  }
}

// A file or folder made on a share for the agent's own use gets protected
// rules of its own (nothing from the folder it is made in); a folder that
// stands there already keeps its own, so that levels the share's
// administrators made keep working. The rules are checked as the system
// reads them back from the descriptor that is built, and where the system
// keeps them, on the entries themselves.
TEST(FileStatus, NewEntriesWithTheirOwnProtectedRules) {
  const auto dir = scratch_dir();
  fs::create_directories(dir / "share" / "existing");
  fs::permissions(dir / "share" / "existing", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string existing_before = kp::folder_access_rules(dir / "share" / "existing");
  const kp::Directory share = kp::open_directory(dir / "share");
  kp::ensure_directory_at(share, "made", kp::NewEntryAccess::own_protected);
  kp::ensure_directory_at(share, "existing", kp::NewEntryAccess::own_protected);
  kp::File working = kp::create_exclusive_at(share, "working.partial", kp::NewEntryAccess::own_protected);
  working.write_at(0, "x", 1);
  EXPECT_EQ(kp::folder_access_rules(dir / "share" / "existing"), existing_before);
  if (!kp::is_windows()) {
    EXPECT_EQ(fs::status(dir / "share" / "made").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "share" / "working.partial").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(kp::built_share_entry_rules(true), "0700");
    return;
  }
  // SYSTEM, the Administrators and the owner (on a share the computer's own
  // account that made the entry); protected, so nothing is inherited.
  EXPECT_EQ(kp::built_share_entry_rules(true), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;OW)");
  EXPECT_EQ(kp::built_share_entry_rules(false), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)");
  // Wine gives every file rules of its own making, whatever was asked.
}

// A bounded whole-file read: regular files alone, up to the limit, with the
// reason of each refusal for the caller to word; a link at the end is read
// through only when the caller says so.
TEST(FileStatus, BoundedReadTakesRegularFilesUpToTheLimit) {
  const fs::path dir = scratch_dir();
  write_file(dir / "small", "abcd");
  write_file(dir / "large", "abcde");
  fs::create_directories(dir / "folder");
  make_symlink(dir / "small", dir / "link");
  using R = kp::ReadRefusal;
  const struct {
    std::string name;
    kp::FinalLink link;
    std::optional<R> refusal;  // nothing: the text is read
  } cases[] = {
      {"small", kp::FinalLink::refused, std::nullopt},
      {"large", kp::FinalLink::refused, R::too_large},
      {"large", kp::FinalLink::followed, R::too_large},
      // Windows opens no folder as a file at all.
      {"folder", kp::FinalLink::refused, kp::is_windows() ? R::cannot_read : R::not_regular},
      {"missing", kp::FinalLink::followed, R::cannot_read},
      // The open itself refuses the link (Unix file links are transparent
      // to Windows programs under Wine: there it is left out).
      {"link", kp::FinalLink::refused, R::cannot_read},
      {"link", kp::FinalLink::followed, std::nullopt},
  };
  const kp::Directory folder = kp::open_directory(dir);
  for (const auto& c : cases) {
    if (c.name == "link" && c.link == kp::FinalLink::refused && kp::is_windows()) continue;
    const auto outcome = [&](const std::function<std::string()>& read) -> std::string {
      try {
        return "read " + read();
      } catch (const kp::ReadRefused& refused) {
        return "refused " + std::to_string(static_cast<int>(refused.reason));
      }
    };
    const std::string expected = c.refusal ? "refused " + std::to_string(static_cast<int>(*c.refusal)) : "read abcd";
    EXPECT_EQ(outcome([&] { return kp::read_file_bounded(dir / c.name, 4, c.link); }), expected) << c.name;
    // In an open folder nothing at the end is followed.
    if (c.link == kp::FinalLink::refused && c.name != "folder") {
      EXPECT_EQ(outcome([&] { return kp::read_file_bounded(folder, c.name, 4); }), expected) << c.name;
    }
  }
  try {
    kp::read_file_bounded(dir / "missing", 4, kp::FinalLink::refused);
    ADD_FAILURE() << "a missing file was read";
  } catch (const kp::ReadRefused& refused) {
    EXPECT_EQ(refused.kind, kavrel::FailureKind::NotFoundError) << "the system's failure is kept";
  }
}

// A tree is removed through the handles of its own folders: every link in
// it (at its top, deep inside, to a folder or to a file, leading nowhere)
// goes itself, and what it leads to stays whole.
TEST(FileStatus, RemoveTreeAtNeverFollowsALink) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& tree, const fs::path& outside)> make;
    // Under Wine a Unix folder link is marked in its folder's listing but
    // opens the folder it leads to: it may stay there. A Unix file link is
    // not marked at all (a file to Windows programs, whose deletion goes
    // to its target): that case is for the Linux build only.
    bool windows_removes;
    bool windows_too = true;
  };
  const std::vector<Case> cases = {
      {"plain folders and files",
       [](const fs::path& tree, const fs::path&) {
         fs::create_directories(tree / "a" / "b" / "c");
         write_file(tree / "a" / "b" / "c" / "deep.txt", "x");
         write_file(tree / "top.txt", "y");
         fs::create_directories(tree / "empty");
       },
       true},
      {"the tree itself is a link to a folder",
       [](const fs::path& tree, const fs::path& outside) { make_symlink(outside, tree); }, false},
      {"a link to a folder deep inside",
       [](const fs::path& tree, const fs::path& outside) {
         fs::create_directories(tree / "jobs" / "one");
         write_file(tree / "jobs" / "one" / "state.json", "{}");
         make_symlink(outside, tree / "jobs" / "one" / "elsewhere");
       },
       false},
      {"a link to a file",
       [](const fs::path& tree, const fs::path& outside) {
         fs::create_directories(tree);
         make_symlink(outside / "kept.txt", tree / "kept-link.txt");
       },
       true, false},
      {"a link that leads nowhere",
       [](const fs::path& tree, const fs::path& outside) {
         fs::create_directories(tree);
         make_symlink(outside / "missing", tree / "dangling");
       },
       !kp::is_windows()},
  };
  for (const auto& c : cases) {
    if (kp::is_windows() && !c.windows_too) continue;
    SCOPED_TRACE(c.name);
    const auto dir = scratch_dir();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "sub");
    write_file(outside / "kept.txt", "kept");
    write_file(outside / "sub" / "inner.txt", "inner");
    c.make(dir / "tree", outside);
    const kp::Directory parent = kp::open_directory(dir);
    const std::string failure = failure_of([&] { EXPECT_TRUE(kp::remove_tree_at(parent, "tree")); });
    EXPECT_EQ(kavrel::test::read_file(outside / "kept.txt"), "kept");
    EXPECT_EQ(kavrel::test::read_file(outside / "sub" / "inner.txt"), "inner");
    if (!kp::is_windows() || c.windows_removes) {
      EXPECT_EQ(failure, "no failure");
      std::error_code ec;
      EXPECT_EQ(fs::symlink_status(dir / "tree", ec).type(), fs::file_type::not_found);
    }
  }
  const auto dir = scratch_dir("-missing");
  EXPECT_FALSE(kp::remove_tree_at(kp::open_directory(dir), "none"));
}

// A tree deeper than the walk goes is refused where it goes deeper.
TEST(FileStatus, RemoveTreeAtRefusesATreeTooDeep) {
  const auto dir = scratch_dir();
  fs::path deep = dir / "tree";
  for (int i = 0; i <= kp::MAX_REMOVED_DEPTH; ++i) deep /= "d";
  fs::create_directories(deep);
  // What stands beside the branch that is too deep goes all the same.
  fs::create_directories(dir / "tree" / "job" / "part");
  write_file(dir / "tree" / "job" / "part" / "file", "x");
  write_file(dir / "tree" / "z-last", "x");
  const std::string failure = failure_of([&] { kp::remove_tree_at(kp::open_directory(dir), "tree"); });
  EXPECT_NE(failure.find("Too many folders below one another"), std::string::npos) << failure;
  EXPECT_FALSE(fs::exists(dir / "tree" / "job"));
  EXPECT_FALSE(fs::exists(dir / "tree" / "z-last"));
  EXPECT_TRUE(fs::exists(dir / "tree" / "d"));
  fs::path shallow = dir / "shallow";
  for (int i = 0; i < kp::MAX_REMOVED_DEPTH; ++i) shallow /= "d";
  fs::create_directories(shallow);
  EXPECT_TRUE(kp::remove_tree_at(kp::open_directory(dir), "shallow"));
  EXPECT_FALSE(fs::exists(dir / "shallow"));
}
