/*
 * Pins what the backup guards accept, rewrite and refuse, down to the exact message of each
 * refusal. The two string checks run through outcome, which turns a returned value or a thrown
 * Failure into one string, so a single table can hold both kinds of case. The link rule is tested
 * first on hand-made LinkStatus values, which need no file system, and then through reject_links
 * on real files and links in a scratch folder.
 */
#include "agent/nas_backup/guards.hpp"

#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "support/failure_of.hpp"
#include "support/scratch.hpp"

namespace ka = kavrel::agent;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;

namespace {
// "ok:<value>" or the failure's message.
template <typename Fn>
std::string outcome(Fn fn, const std::string& value) {
  // Only kavrel::Failure becomes text; another exception type leaves this function and fails the
  // test. The "ok:" prefix keeps an accepted value from being mistaken for a message.
  try {
    return "ok:" + fn(value);
  } catch (const kavrel::Failure& f) {
    // EXPECT rather than ASSERT, because a fatal assertion returns void and would not compile in a
    // function that returns a string.
    EXPECT_EQ(f.kind_text(), "ValidationError") << value;
    return f.what();
  }
}
// Compared as whole strings below, so a changed wording in the guards must be changed here too.
const std::string INVALID = "Invalid path component";
const std::string RESERVED = "Reserved Windows name";
const std::string NO_SHARE = "An authorized SMB share is required";
const std::string BAD_SHARE = "Invalid SMB share path";
const std::string LINK = "Reparse points and symbolic links are not allowed";
const std::string HARD_LINK = "Hard-linked files are not allowed in this backup";
}  // namespace

TEST(Guards, CheckedComponent) {
  // The longest name accepted: 64 characters pass and the same string with one more "a" is
  // refused.
  const std::string sixty_four(64, 'a');
  // Trailing blanks and dots are refused, while leading ones are kept unchanged. Device names
  // match in either case and up to the first dot, so "prn.a.b" is reserved but "COM10" and "COM0"
  // are not. "NUL " expects INVALID, which fixes which message wins when both could apply.
  const struct {
    std::string value, expected;
  } cases[] = {{"ACME", "ok:ACME"},
               {"PC-0042", "ok:PC-0042"},
               {"user01 ", INVALID},
               {"user01.", INVALID},
               {" user01", "ok: user01"},
               {".hidden", "ok:.hidden"},
               {"a..b", "ok:a..b"},
               {sixty_four, "ok:" + sixty_four},
               {sixty_four + "a", INVALID},
               {"caf\xC3\xA9", INVALID},
               {"", INVALID},
               {".", INVALID},
               {"..", INVALID},
               {"a/b", INVALID},
               {"a\\b", INVALID},
               {"c:", INVALID},
               {"x\ny", INVALID},
               {"a*", INVALID},
               {"nul", RESERVED},
               {"NUL.txt", RESERVED},
               {"Com1", RESERVED},
               {"prn.a.b", RESERVED},
               {"con", RESERVED},
               {"lpt9.log.zip", RESERVED},
               {"AUX", RESERVED},
               {"COM10", "ok:COM10"},
               {"LPT0", "ok:LPT0"},
               {"COM0", "ok:COM0"},
               {"CONIN", "ok:CONIN"},
               {"CONSOLE", "ok:CONSOLE"},
               {"XCON", "ok:XCON"},
               {"AUX_1", "ok:AUX_1"},
               {"NUL ", INVALID},
               {" NUL", "ok: NUL"},
               {"user_01 x", "ok:user_01 x"}};
  for (const auto& c : cases) EXPECT_EQ(outcome(ka::checked_component, c.value), c.expected) << "'" << c.value << "'";
}

TEST(Guards, CheckedUnc) {
  // Outer whitespace and trailing backslashes are dropped before the result is returned. NO_SHARE
  // covers text that does not start as a host and a share, BAD_SHARE a bad part after a good host:
  // "\\nas01\" has no share at all, while "\\nas01\\backups" has an empty one.
  const struct {
    std::string value, expected;
  } cases[] = {{"  \\\\nas01\\backups\\  ", "ok:\\\\nas01\\backups"},
               {"\\\\nas01\\backups\\Copias de seguridad", "ok:\\\\nas01\\backups\\Copias de seguridad"},
               {"\\\\10.0.0.5\\bk", "ok:\\\\10.0.0.5\\bk"},
               {"\t\\\\NAS-01.corp\\Back Ups\\\\\\\r\n", "ok:\\\\NAS-01.corp\\Back Ups"},
               {"\\\\nas01\\copias\\a\xC3\xB1o", "ok:\\\\nas01\\copias\\a\xC3\xB1o"},
               {"\\\\nas01", NO_SHARE},
               {"\\\\nas01\\", NO_SHARE},
               {"C:\\backups", NO_SHARE},
               {"//nas01/backups", NO_SHARE},
               {"\\\\?\\UNC\\nas01\\backups", NO_SHARE},
               {"\\\\.\\pipe\\x", NO_SHARE},
               {"\\\\-nas\\backups", NO_SHARE},
               {"\\\\nas_01\\backups", NO_SHARE},
               {"\\\\\\nas01\\backups", NO_SHARE},
               {"", NO_SHARE},
               {"   ", NO_SHARE},
               {"\\\\nas01\\\\backups", BAD_SHARE},
               {"\\\\nas01\\C$", BAD_SHARE},
               {"\\\\nas01\\ADMIN$", BAD_SHARE},
               {"\\\\nas01\\backups\\..", BAD_SHARE},
               {"\\\\nas01\\backups\\.", BAD_SHARE},
               {"\\\\nas01\\backups\\old.", BAD_SHARE},
               {"\\\\nas01\\backups \\x", BAD_SHARE},
               {"\\\\nas01\\back:ups", BAD_SHARE},
               {"\\\\nas01\\back/ups", BAD_SHARE},
               {"\\\\nas01\\b\x01k", BAD_SHARE},
               {"\\\\nas01\\b\x7Fk", BAD_SHARE},
               {"\\\\nas01\\a|b", BAD_SHARE},
               {"\\\\nas01\\a\"b", BAD_SHARE},
               {"\\\\nas01\\a<b", BAD_SHARE},
               {"\\\\nas01\\a?", BAD_SHARE},
               {"\\\\nas01\\a*", BAD_SHARE}};
  for (const auto& c : cases) EXPECT_EQ(outcome(ka::checked_unc, c.value), c.expected) << "'" << c.value << "'";
}

TEST(Guards, LinkRefusalRule) {
  // The attribute rule on its own: Windows marks every reparse point with
  // bit 1024, whatever its tag.
  const struct {
    kp::FileType type;
    std::uint32_t attributes;
    std::uint64_t links;
    // Empty means the status is accepted. Link counts matter for regular files alone: the
    // directory with 3 and the other entry with 2 both pass.
    std::string expected;
  } cases[] = {
      {kp::FileType::regular, 0x20, 1, ""},
      {kp::FileType::directory, 0x10, 3, ""},
      {kp::FileType::symlink, 0, 1, LINK},
      {kp::FileType::directory, 0x10 | 0x400, 1, LINK},  // junction or mount point
      {kp::FileType::regular, 0x400, 1, LINK},           // any other reparse point
      {kp::FileType::regular, 0x20, 2, HARD_LINK},
      {kp::FileType::other, 0, 2, ""},
  };
  for (const auto& c : cases) {
    kp::LinkStatus s;
    s.type = c.type;
    s.attributes = c.attributes;
    s.link_count = c.links;
    // link_refusal gives an optional message, so value_or turns "no refusal" into the table's
    // empty string.
    EXPECT_EQ(ka::link_refusal(s).value_or(""), c.expected) << c.attributes << " " << c.links;
  }
}

TEST(Guards, RejectLinks) {
  const auto dir = kavrel::test::scratch_dir();
  fs::create_directory(dir / "folder");
  kavrel::test::write_file(dir / "folder" / "plain.txt", "abc");
  kavrel::test::write_file(dir / "twice.txt", "x");
  // Both names now share one file with a link count of 2, so twice.txt is refused although it was
  // made as a plain file.
  fs::create_hard_link(dir / "twice.txt", dir / "twice-again.txt");
  kavrel::test::make_symlink(dir / "folder", dir / "folder-link");

  EXPECT_EQ(ka::reject_links(dir / "folder").type, kp::FileType::directory);
  const auto plain = ka::reject_links(dir / "folder" / "plain.txt");
  EXPECT_EQ(plain.type, kp::FileType::regular);
  EXPECT_EQ(plain.size, 3u);

  // failure_of gives the kind and the message as one string, so these checks cover the kind as
  // well.
  const auto failure = [](const fs::path& p) { return kavrel::test::failure_of([&] { ka::reject_links(p); }); };
  // The folder behind this link passed above, so the refusal comes from the link itself and not
  // from its target.
  EXPECT_EQ(failure(dir / "folder-link"), "ValidationError: " + LINK);
  EXPECT_EQ(failure(dir / "twice.txt"), "ValidationError: " + HARD_LINK);
  const std::string missing = failure(dir / "missing");
  // rfind with position 0 is a starts-with test. Beyond the kind, only the path's name is required
  // in the message.
  EXPECT_EQ(missing.rfind("NotFoundError: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("missing"), std::string::npos) << missing;
}
