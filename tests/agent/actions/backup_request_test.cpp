// The backup request: its tests in their order, the share's status query,
// and the destination built one level at a time.
#include "agent/actions/backup_request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent/actions/backup_job.hpp"

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
namespace ka = kavrel::agent;
namespace kp = kavrel::platform;
using kavrel::Failure;
using kavrel::FailureKind;
using kavrel::test::make_symlink;
using kavrel::test::ScopedEnv;
using kavrel::test::scratch_dir;
using kavrel::test::write_file;
using nlohmann::ordered_json;

namespace {

const ordered_json kRequest = ordered_json::parse(R"({
  "backup_policy": {"organization_code": "ACME", "device_number": 42, "root": "\\\\nas01\\backups"},
  "profile_name": "user01",
  "scope": "user_documents"})");

// A system drive in the scratch folder with one profile, user01, that has
// Documents and Desktop but no Pictures; the endpoint is ACME / 42, as the
// agent's configuration gives it to the child. The
// Windows test is stood in for, the share's status and the snapshot are
// recorded.
class NasRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch_dir();
    drive = dir / "drive";
    fs::create_directories(drive / "Users" / "user01" / "Documents");
    fs::create_directories(drive / "Users" / "user01" / "Desktop");
    env.set("SystemDrive", kp::from_path(drive));
    env.set("KAVREL_ORGANIZATION_CODE", " acme ");
    env.set("KAVREL_DEVICE_NUMBER", "42");
    seams.is_windows = [this] { return windows; };
    seams.share_status = [this](const fs::path& share) {
      shares_queried.push_back(kp::from_path(share));
      if (share_answer) return share_answer();
      kp::LinkStatus status;
      status.type = kp::FileType::directory;
      return status;
    };
    seams.snapshot = [this](const fs::path& source, const fs::path& destination) {
      snapshots.emplace_back(source, destination);
      return ordered_json{{"archive", "a.zip"}, {"files", 0}};
    };
  }

  // The failure's message, or "" when the request went through.
  std::string failure(const ordered_json& request) {
    try {
      ka::run_nas_backup(request, ka::configured_identity(), seams);
    } catch (const Failure& f) {
      kind = f.kind;
      return f.what();
    }
    return "";
  }

  ScopedEnv env;
  fs::path dir, drive;
  bool windows = true;
  std::function<kp::LinkStatus()> share_answer;
  ka::NasBackupSeams seams;
  std::vector<std::string> shares_queried;
  std::vector<std::pair<fs::path, fs::path>> snapshots;
  FailureKind kind = FailureKind::Unknown;
};

// `base` with the member at `path` (a JSON pointer) replaced, or removed
// when `value` is discarded.
ordered_json with(const std::string& path, const ordered_json& value, ordered_json request = kRequest) {
  const ordered_json::json_pointer pointer(path);
  if (value.is_discarded())
    request[pointer.parent_pointer()].erase(pointer.back());
  else
    request[pointer] = value;
  return request;
}
const ordered_json kGone = ordered_json(ordered_json::value_t::discarded);

}  // namespace

// Every local test fails in its place, before the share is touched.
TEST_F(NasRequest, LocalTestsInTheirOrderNeverTouchTheShare) {
  make_symlink(drive / "Users" / "user01", drive / "Users" / "linked");
  fs::create_directories(drive / "Users" / "user02");
  make_symlink(drive / "Users" / "user01" / "Documents", drive / "Users" / "user02" / "Documents");

  const std::pair<ordered_json, std::string> cases[] = {
      {with("/backup_policy", kGone), "Invalid path component"},
      {with("/backup_policy", nullptr), "Invalid path component"},
      {with("/backup_policy", ordered_json::array()), "Invalid path component"},
      {with("/backup_policy", "x"), "Invalid backup policy"},
      {with("/backup_policy/organization_code", "AC/ME"), "Invalid path component"},
      {with("/backup_policy/organization_code", "CON"), "Reserved Windows name"},
      {with("/backup_policy/device_number", kGone), "Invalid path component"},
      // The request's values are not converted: only the endpoint's are.
      {with("/backup_policy/organization_code", "acme"), "Backup identity does not match this endpoint"},
      {with("/backup_policy/organization_code", " ACME"), "Backup identity does not match this endpoint"},
      {with("/backup_policy/device_number", 42.0), "Backup identity does not match this endpoint"},
      {with("/backup_policy/device_number", "042"), "Backup identity does not match this endpoint"},
      {with("/backup_policy/root", kGone), "An authorized SMB share is required"},
      {with("/backup_policy/root", "C:\\backups"), "An authorized SMB share is required"},
      {with("/backup_policy/root", "\\\\nas01"), "An authorized SMB share is required"},
      {with("/backup_policy/root", 5), "An authorized SMB share is required"},
      {with("/backup_policy/root", "\\\\nas01\\ba:ck"), "Invalid SMB share path"},
      {with("/profile_name", kGone), "Invalid path component"},
      {with("/profile_name", ".."), "Invalid path component"},
      {with("/profile_name", "nul.txt"), "Reserved Windows name"},
      {with("/scope", "user_music"), "Unsupported backup scope"},
      {with("/scope", kGone), "Unsupported backup scope"},
      {with("/scope", ordered_json::array({"user_documents"})), "Unsupported backup scope"},
      {with("/scope", "User_Documents"), "Unsupported backup scope"},
      {with("/profile_name", "linked"), "Reparse points and symbolic links are not allowed"},
      {with("/profile_name", "user02"), "Reparse points and symbolic links are not allowed"},
      // Where several tests would fail, the first one in the order does.
      {with("/scope", "x", with("/backup_policy/organization_code", "acme")),
       "Backup identity does not match this endpoint"},
      {with("/profile_name", "..", with("/backup_policy/root", "")), "An authorized SMB share is required"},
      {with("/scope", "x", with("/profile_name", "ghost")), "Unsupported backup scope"},
      {ordered_json::array({kRequest}), "Backup request is not a JSON object"},
  };
  for (const auto& [request, message] : cases) EXPECT_EQ(failure(request), message) << request.dump();

  // The operating system's own failure for a missing profile or folder.
  for (const auto& [request, name] :
       {std::pair{with("/profile_name", "ghost"), "ghost"}, std::pair{with("/scope", "user_pictures"), "Pictures"}}) {
    const std::string message = failure(request);
    EXPECT_NE(message.find(name), std::string::npos) << message;
    EXPECT_EQ(kind, FailureKind::NotFoundError) << message;
  }
  windows = false;
  EXPECT_EQ(failure(kRequest), "NAS backup requires Windows");
  EXPECT_TRUE(shares_queried.empty());
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(NasRequest, IdentityAndValuesAsText) {
  // A request that passes every local test reaches the share.
  const std::string reached = "reached the share";
  share_answer = [&]() -> kp::LinkStatus { throw Failure(FailureKind::OSError, reached); };
  // Unset identity: the request's empty values are no component, valid
  // ones do not match.
  env.set("KAVREL_ORGANIZATION_CODE", std::nullopt);
  EXPECT_EQ(failure(kRequest), "Backup identity does not match this endpoint");
  EXPECT_EQ(failure(with("/backup_policy/organization_code", "")), "Invalid path component");
  env.set("KAVREL_ORGANIZATION_CODE", "\tacme\xC2\xA0");
  // 42 and "42" both match the endpoint's "42".
  EXPECT_EQ(failure(kRequest), reached);
  EXPECT_EQ(failure(with("/backup_policy/device_number", "42")), reached);
  EXPECT_EQ(failure(with("/scope", "user_desktop")), reached);
  // A policy that is an empty object counts as no policy.
  EXPECT_EQ(failure(with("/backup_policy", ordered_json::object())), "Invalid path component");
}

TEST_F(NasRequest, TheShareRootsStatus) {
  const auto throwing = [](FailureKind failure_kind, const std::string& text) {
    return [=]() -> kp::LinkStatus { throw Failure(failure_kind, text); };
  };
  const std::string unavailable = "NAS unavailable or access denied to the Windows Kavrel task identity";
  const std::pair<std::function<kp::LinkStatus()>, std::string> cases[] = {
      {throwing(FailureKind::NotFoundError, "[WinError 53] The network path was not found"), unavailable},
      {throwing(FailureKind::NotFoundError, "[WinError 67] The network name cannot be found"), unavailable},
      {[] { return kp::LinkStatus{}; }, unavailable},  // not a folder
      {[] {
         kp::LinkStatus file;
         file.type = kp::FileType::regular;
         return file;
       },
       unavailable},
      {throwing(FailureKind::OSError, "[WinError 5] Access is denied: '\\\\nas01\\backups'"),
       "[WinError 5] Access is denied: '\\\\nas01\\backups'"},
      {throwing(FailureKind::OSError, "[WinError 1326] The user name or password is incorrect"),
       "[WinError 1326] The user name or password is incorrect"},
  };
  for (const auto& [answer, message] : cases) {
    share_answer = answer;
    EXPECT_EQ(failure(with("/backup_policy/root", " \\\\nas01\\backups\\\\ ")), message);
  }
  // The root is queried as checked_unc gives it; nothing below it is made.
  ASSERT_EQ(shares_queried.size(), std::size(cases));
  EXPECT_EQ(shares_queried[0], "\\\\nas01\\backups");
  EXPECT_TRUE(snapshots.empty());
}

TEST_F(NasRequest, ProfileFolderFromTheSystemDrive) {
  env.set("SystemDrive", std::nullopt);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(kp::from_path(ka::profile_folder("user01")), "C:" + sep + "Users" + sep + "user01");
  env.set("SystemDrive", "D:");
  EXPECT_EQ(kp::from_path(ka::profile_folder("user01")), "D:" + sep + "Users" + sep + "user01");
  if (kp::is_windows()) {
    // From the root of the drive, whatever the drive's current folder is.
    EXPECT_TRUE(ka::profile_folder("user01").is_absolute());
  }
}

namespace {

// A share to build the destination on, \\kavrelreq\{test name}. Under Wine
// it is a folder of the test mapped by the prefix. Elsewhere the root is one
// plain file name, so a folder of that name in the current folder stands in
// for the share there.
class NasDestination : public NasRequest {
 protected:
  void SetUp() override {
    NasRequest::SetUp();
    if (IsSkipped()) return;
    seams.share_status = nullptr;
    // A share of each test's own: the tests run at the same time.
    share_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    share_root = "\\\\kavrelreq\\" + share_name;
    request = with("/backup_policy/root", share_root);
    if (kp::is_windows()) {
      const auto prefix = kp::get_env("WINEPREFIX");
      if (!prefix) GTEST_SKIP() << "not running under Wine";
      const fs::path host = kp::to_path(*prefix) / "dosdevices" / "unc" / "kavrelreq";
      fs::create_directories(host);
      kavrel::test::remove_tree(host / share_name);
      share = dir / "share";
      fs::create_directories(share);
      make_symlink(share, host / share_name);
    } else {
      saved_cwd = fs::current_path();
      fs::current_path(dir);
      share = dir / share_root;
      fs::create_directories(share);
    }
  }
  void TearDown() override {
    if (!saved_cwd.empty()) fs::current_path(saved_cwd);
  }

  std::string share_name, share_root;
  ordered_json request;
  fs::path share, saved_cwd;
};

}  // namespace

TEST_F(NasDestination, LevelsAreMadeOneAtATimeAndMustBeFolders) {
  const ordered_json record = ka::run_nas_backup(request, ka::configured_identity(), seams);
  EXPECT_EQ(record.dump(),
            R"({"archive":"a.zip","files":0,"profile":"user01","scope":"user_documents","destination_type":"NAS"})");
  const fs::path levels = share / "KavrelManaged" / "ACME" / "42" / "user01" / "Documents";
  EXPECT_TRUE(fs::is_directory(levels));
  // The device's own levels get rules of their own (here: the owner's
  // mode); the two that every device of the organisation shares take what
  // the share gives. (Wine keeps no access lists: there the platform's test
  // checks the rules that are built.)
  if (!kp::is_windows()) {
    for (const fs::path& level : {levels, levels.parent_path(), levels.parent_path().parent_path()})
      EXPECT_EQ(fs::status(level).permissions(), fs::perms::owner_all) << level;
    for (const fs::path& shared : {share / "KavrelManaged", share / "KavrelManaged" / "ACME"})
      EXPECT_NE(fs::status(shared).permissions() & fs::perms::others_exec, fs::perms::none) << shared;
  }
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].first, ka::profile_folder("user01") / "Documents");
  EXPECT_EQ(kp::from_path(snapshots[0].second),
            kp::from_path(kp::to_path(share_root) / "KavrelManaged" / "ACME" / "42" / "user01" / "Documents"));
  // Existing levels are taken as they are, with what they hold.
  write_file(levels / "kavrel-earlier.zip", "earlier");
  EXPECT_EQ(failure(with("/scope", "user_desktop", request)), "");
  EXPECT_TRUE(fs::is_directory(share / "KavrelManaged" / "ACME" / "42" / "user01" / "Desktop"));
  EXPECT_TRUE(fs::exists(levels / "kavrel-earlier.zip"));

  // A level that is a link to a folder is refused right after it; what it
  // leads to is left alone.
  fs::create_directories(dir / "elsewhere");
  fs::rename(share / "KavrelManaged" / "ACME" / "42", dir / "moved");
  make_symlink(dir / "elsewhere", share / "KavrelManaged" / "ACME" / "42");
  EXPECT_EQ(failure(request), "Reparse points and symbolic links are not allowed");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // A file where a level belongs: the creation's own failure.
  kavrel::test::remove_tree(share / "KavrelManaged");
  write_file(share / "KavrelManaged", "not a folder");
  const std::string message = failure(request);
  EXPECT_EQ(kind, FailureKind::OSError) << message;
  EXPECT_NE(message.find("KavrelManaged"), std::string::npos) << message;
  EXPECT_EQ(snapshots.size(), 2u);
}

// The whole request with the real snapshot: the record is the snapshot's,
// followed by the request's three keys.
TEST_F(NasDestination, TheRecordIsTheSnapshotsAndTheRequests) {
  seams.snapshot = nullptr;
  write_file(drive / "Users" / "user01" / "Documents" / "informe.txt", "datos");
  const ordered_json record = ka::run_nas_backup(request, ka::configured_identity(), seams);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"archive", "files", "bytes", "sha256", "integrity", "retention", "profile",
                                            "scope", "destination_type"}));
  EXPECT_EQ(record["files"], 1);
  EXPECT_EQ(record["destination_type"], "NAS");
  EXPECT_TRUE(record["archive"].get<std::string>().starts_with(
      kp::from_path(kp::to_path(share_root) / "KavrelManaged" / "ACME" / "42" / "user01" / "Documents")));
}
