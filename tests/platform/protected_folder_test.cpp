#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "support/protected.hpp"
#include "support/scratch.hpp"
#include "support/failure_of.hpp"

namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::expect_protected;
using kavrel::test::make_symlink;
using kavrel::test::scratch_dir;
using kavrel::test::write_file;

using kavrel::test::failure_of;

namespace {}  // namespace

// A new folder and a folder that stood there with looser rules both end with
// exactly the protected rules, for each kind of reader.
TEST(ProtectedFolder, NewAndExistingFoldersGetTheProtectedRules) {
  const auto dir = scratch_dir();
  for (const auto readers : {kp::FolderReaders::owners_only, kp::FolderReaders::users_too}) {
    const std::string tag = readers == kp::FolderReaders::owners_only ? "owners" : "users";
    const auto fresh = dir / ("new-" + tag);
    kp::ensure_protected_folder(fresh, readers);
    EXPECT_TRUE(fs::is_directory(fresh));
    expect_protected(fresh, readers);

    const auto loose = dir / ("old-" + tag);
    fs::create_directory(loose);
    fs::permissions(loose, fs::perms::all);
    kp::ensure_protected_folder(loose, readers);
    expect_protected(loose, readers);

    // Taking the folder again changes nothing and does not fail.
    kp::ensure_protected_folder(loose, readers);
    expect_protected(loose, readers);
  }
  if (!kp::is_windows()) {
    EXPECT_EQ(kp::protected_folder_rules(kp::FolderReaders::owners_only), "0700");
    EXPECT_EQ(kp::protected_folder_rules(kp::FolderReaders::users_too), "0755");
  } else {
    EXPECT_EQ(kp::protected_folder_rules(kp::FolderReaders::owners_only), "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }
}

// What another user may have planted is refused, and left as it was.
TEST(ProtectedFolder, RefusesWhatIsNotAFolderOfOurs) {
  const auto dir = scratch_dir();
  fs::create_directory(dir / "elsewhere");
  fs::permissions(dir / "elsewhere", fs::perms::all);
  make_symlink(dir / "elsewhere", dir / "link");
  write_file(dir / "file", "x");

  EXPECT_NE(failure_of([&] { kp::ensure_protected_folder(dir / "link"); }).find("OSError: "), std::string::npos);
  EXPECT_NE(failure_of([&] { kp::ensure_protected_folder(dir / "file"); }).find("OSError: "), std::string::npos);
  EXPECT_NE(failure_of([&] { kp::ensure_protected_folder(dir / "no" / "parent"); }).find("OSError: "),
            std::string::npos);
  // The link's target kept its own rules.
  if (!kp::is_windows()) {
    EXPECT_EQ(kp::folder_access_rules(dir / "elsewhere"), "0777");
  }
}

// A folder that another user owns is refused even when its mode looks right:
// its owner could change the mode back at any time.
TEST(ProtectedFolder, RefusesAFolderOwnedByAnotherUser) {
  if (kp::is_windows()) GTEST_SKIP() << "Windows takes the folder over instead";
  const auto dir = scratch_dir() / "foreign";
  fs::create_directory(dir);
  if (std::system(("chown 12345 '" + dir.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "needs a second owner (root)";
  EXPECT_NE(failure_of([&] { kp::ensure_protected_folder(dir); }).find("owned by another user"), std::string::npos);
}
