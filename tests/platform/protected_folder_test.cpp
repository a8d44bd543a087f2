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

// A folder that stands in our place is taken over only when the system made
// it; one that another user made and owns is set aside (its owner may still
// hold a handle that can change its rules again) and a new one is made.
TEST(ProtectedFolder, OnlyTheSystemsOwnFoldersAreTakenOver) {
  const std::string own = "S-1-5-21-1004336348-1177238915-682003330-500";
  const std::pair<std::string, bool> owners[] = {
      {"S-1-5-18", true},
      {"S-1-5-32-544", true},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {own, true},
      {"S-1-5-21-1004336348-1177238915-682003330-1001", false},  // another account of the computer
      {"S-1-5-32-545", false},                                   // Users
      {"S-1-5-11", false},                                       // Authenticated Users
      {"S-1-1-0", false},                                        // Everyone
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-227147846", false},
      {"S-1-5-18-1", false},
      {"", false},  // no owner could be read
  };
  for (const auto& [owner, trusted] : owners) EXPECT_EQ(kp::trusted_folder_owner(owner, own), trusted) << owner;
  EXPECT_FALSE(kp::trusted_folder_owner("", "")) << "an unreadable account trusts nothing";

  // A folder this process made is the system's here: taken over with what
  // it holds, nothing set aside.
  const auto dir = scratch_dir();
  fs::create_directory(dir / "ours");
  write_file(dir / "ours" / "kept", "x");
  kp::ensure_protected_folder(dir / "ours", kp::FolderReaders::owners_only);
  EXPECT_TRUE(fs::exists(dir / "ours" / "kept"));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find("untrusted"), std::string::npos) << entry.path();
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
