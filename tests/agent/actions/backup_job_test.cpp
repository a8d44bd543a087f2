// The backup hand-off: the JSON form of its files, the child side in
// process, and (Windows) the agent side with a stand-in child and with the
// real program as the child.
#include "agent/actions/backup_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "agent/tasks.hpp"
#include "doubles/double_control.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/process.hpp"
#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"
#include "platform/text.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
namespace ka = kavrel::agent;
namespace kp = kavrel::platform;
using kavrel::test::DoubleDir;
using kavrel::test::make_symlink;
using kavrel::test::read_file;
using kavrel::test::ScopedEnv;
using kavrel::test::scratch_dir;
using kavrel::test::write_file;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const ka::DeviceIdentity kEndpoint = {"ACME", "42"};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(kp::from_path(entry.path().filename()));
  return names;
}

}  // namespace

// ---- the child side --------------------------------------------------------

namespace {

class BackupChild : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch_dir();
    env.set("PROGRAMDATA", kp::from_path(dir));
    root = dir / "KavrelAgent" / "backup-jobs";
    job = root / "job-1";
    fs::create_directories(job);
  }

  // Runs the child on `request` with a stand-in backup that records its
  // request and endpoint and gives back `record`.
  int child(const fs::path& request) {
    return ka::run_backup_child(
        kp::from_path(request), kEndpoint,
        [this](const ordered_json& value, const ka::DeviceIdentity& endpoint, const ka::SnapshotLimits& l) {
          seen.push_back(value);
          endpoints.push_back(endpoint.organization_code + "/" + endpoint.device_number);
          limits.push_back(l);
          return record;
        });
  }
  fs::path request_with(const std::string& text) {
    write_file(job / "request.json", text);
    return job / "request.json";
  }
  std::string result() { return read_file(job / "result.json"); }

  ScopedEnv env;
  fs::path dir, root, job;
  std::vector<ordered_json> seen;
  std::vector<std::string> endpoints;
  std::vector<ka::SnapshotLimits> limits;
  ordered_json record = {{"archive", "\\\\nas01\\b\\x.zip"}, {"files", 1}, {"profile", "jos\xC3\xA9"}};
};

}  // namespace

// A request that does not lie in the job root is not read, and no result is
// written anywhere.
TEST_F(BackupChild, RequestOutsideTheJobRootEndsWithoutAResult) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "KavrelAgent" / "backup-jobs-2" / "job-1");
  std::vector<fs::path> outside = {
      dir / "elsewhere" / "request.json",
      dir / "KavrelAgent" / "backup-jobs-2" / "job-1" / "request.json",  // a name that only begins like the root
      job / ".." / ".." / "request.json",
      root,  // the root itself: the result would go one level up
  };
  // A link inside the root that leads out of it is followed before the test.
  // (Under Wine a Unix link is not resolved by the system: Linux only.)
  if (!kp::is_windows()) {
    make_symlink(dir / "elsewhere", root / "job-link");
    outside.push_back(root / "job-link" / "request.json");
  }
  for (const auto& path : outside) {
    if (path != root) write_file(path, "{}");
    EXPECT_EQ(child(path), 1) << path;
    EXPECT_FALSE(fs::exists(path.parent_path() / "result.json")) << path;
  }
  // Below the root, but not a regular file: a folder, or a link to a file.
  fs::create_directories(job / "folder.json");
  // The request's own name is never a "." or "..", and a link in its place
  // is refused even when it leads to a request inside the root.
  std::vector<fs::path> odd = {job / "folder.json", job, job / ".", job / ".."};
  if (!kp::is_windows()) {
    write_file(dir / "elsewhere" / "target.json", "{}");
    make_symlink(dir / "elsewhere" / "target.json", job / "link.json");
    write_file(job / "real.json", "{}");
    make_symlink(job / "real.json", job / "inside-link.json");
    odd.push_back(job / "link.json");
    odd.push_back(job / "inside-link.json");
  }
  for (const auto& path : odd) {
    EXPECT_EQ(child(path), 1) << path;
    EXPECT_FALSE(fs::exists(job / "result.json")) << path;
    EXPECT_FALSE(fs::exists(root / "result.json")) << path;
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(fs::exists(job / "result.json"));

  env.set("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(child(request_with("{}")), 1);
  EXPECT_FALSE(fs::exists(job / "result.json"));
  EXPECT_TRUE(seen.empty());
}

TEST_F(BackupChild, SuccessWritesTheRecordAsText) {
  // Any earlier file of that name is replaced.
  write_file(job / "result.json", std::string(500, 'x'));
  const std::string request = R"({"profile_name": "jos\u00e9", "n": 42})";
  EXPECT_EQ(child(request_with(request)), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ordered_json::parse(request));
  EXPECT_EQ(endpoints, std::vector<std::string>{"ACME/42"});
  EXPECT_EQ(
      result(),
      R"({"stdout": "{\"archive\": \"\\\\\\\\nas01\\\\b\\\\x.zip\", \"files\": 1, \"profile\": \"jos\\u00e9\"}", "stderr": ""})");
  // A request directly in the root lies below it.
  seen.clear();
  write_file(root / "request.json", "{}");
  EXPECT_EQ(child(root / "request.json"), 0);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(fs::exists(root / "result.json"));
}

// The result takes the place of whatever stands under its name: a link there
// is replaced, never written through, a FIFO never holds the child up, and
// a folder of that name leaves no result at all.
TEST_F(BackupChild, TheResultReplacesWhatHasItsNameAndNeverWritesThroughIt) {
  if (kp::is_windows()) GTEST_SKIP() << "Windows programs under Wine make neither links nor FIFOs";
  write_file(dir / "victim", "victim's");
  const fs::path result_file = job / "result.json";
  const std::string fifo = "mkfifo '" + result_file.string() + "'";
  const struct {
    std::string what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a file outside", [&] { make_symlink(dir / "victim", result_file); }},
      {"a dangling link", [&] { make_symlink(dir / "nothing-here", result_file); }},
      {"a FIFO", [&] { ASSERT_EQ(std::system(fifo.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    fs::remove(result_file);
    c.plant();
    EXPECT_EQ(child(request_with("{}")), 0) << c.what;
    EXPECT_EQ(kp::link_status(result_file).type, kp::FileType::regular) << c.what;
    EXPECT_EQ(ordered_json::parse(result())["stderr"], "") << c.what;
    auto names = names_in(job);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"request.json", "result.json"})) << c.what;
  }
  EXPECT_EQ(read_file(dir / "victim"), "victim's");
  EXPECT_FALSE(fs::exists(dir / "nothing-here"));

  fs::remove(result_file);
  fs::create_directories(result_file / "inside");
  EXPECT_EQ(child(request_with("{}")), 1);
  EXPECT_TRUE(fs::is_directory(result_file / "inside"));
}

// The child's texts are cut as the agent cuts them, so its result file stays
// small whatever the backup says.
TEST_F(BackupChild, LongTextsAreCutToWhatTheAgentKeeps) {
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += "\xC3\xA9";  // 30000 characters, 12 bytes each once escaped
  record = {{"archive", long_text}};
  EXPECT_EQ(child(request_with("{}")), 0);
  const ordered_json got = ordered_json::parse(result());
  EXPECT_EQ(got["stdout"].get<std::string>().size(), 20000u);
  EXPECT_LE(result().size(), ka::BACKUP_RESULT_MAX_BYTES);
}

// The snapshot's times lie inside the agent's limit of the child, in order:
// copying, then test, digest and rename, then the result file, then the
// agent's last resort.
TEST(BackupDeadlines, TheSnapshotEndsBeforeTheChildsLimit) {
  const auto started = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  const ka::SnapshotLimits limits = ka::backup_child_limits(started);
  ASSERT_TRUE(limits.started.has_value());
  EXPECT_EQ(*limits.started, started);
  const ka::SnapshotLimits defaults;
  EXPECT_EQ(limits.max_bytes, defaults.max_bytes);
  EXPECT_EQ(limits.max_files, defaults.max_files);
  EXPECT_GT(limits.deadline_seconds, 0);
  EXPECT_GT(limits.finish_seconds, 60);  // room to read back a large archive from a share
  const double finish = limits.deadline_seconds + limits.finish_seconds;
  const double child = std::chrono::duration<double>(ka::BACKUP_CHILD_LIMIT).count();
  EXPECT_LE(finish + 30, child);  // the result file and the exit, with time to spare
  // A snapshot called without the child's times keeps inside the limit too.
  EXPECT_LE(defaults.deadline_seconds + defaults.finish_seconds + 30, child);
}

TEST_F(BackupChild, FailuresBecomeTheResultsStderr) {
  std::string exact(16000, ' ');
  exact.replace(0, 2, "{}");
  std::string over = exact + " ";
  const struct {
    std::string request;
    int status;
    std::string stderr_start;
    size_t backups;
  } cases[] = {
      {exact, 0, "", 1},
      {over, 1, "Backup request too large", 0},
      {R"({"scope": )", 1, "Malformed backup request: ", 0},
      {"{\"scope\": \"\xFF\"}", 1, "Malformed backup request: ", 0},
      {"", 1, "Malformed backup request: ", 0},
  };
  for (const auto& c : cases) {
    seen.clear();
    EXPECT_EQ(child(request_with(c.request)), c.status) << c.request.size();
    EXPECT_EQ(seen.size(), c.backups) << c.request.size();
    const ordered_json got = ordered_json::parse(result());
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got.size(), 2u);
    if (c.backups) {
      // The child's own times reach the backup.
      ASSERT_FALSE(limits.empty());
      ASSERT_TRUE(limits.back().started.has_value());
      EXPECT_LE(*limits.back().started, std::chrono::steady_clock::now());
    }
    if (c.status != 0) {
      EXPECT_EQ(got["stdout"], "");
      EXPECT_TRUE(got["stderr"].get<std::string>().starts_with(c.stderr_start)) << got["stderr"];
    }
  }
  EXPECT_EQ(result().find('\n'), std::string::npos);
  EXPECT_EQ(child(request_with(over)), 1);
  EXPECT_EQ(result(), R"({"stdout": "", "stderr": "Backup request too large"})");

  // A request that is gone still has its folder in the root: the failure
  // to read it is the result.
  fs::remove(job / "request.json");
  EXPECT_EQ(child(job / "request.json"), 1);
  EXPECT_NE(ordered_json::parse(result())["stderr"].get<std::string>().find("request.json"), std::string::npos);

  // The real backup's own failure: off Windows it is refused; on Windows an
  // empty request fails its first name test.
  write_file(job / "request.json", "{}");
  EXPECT_EQ(ka::run_backup_child(kp::from_path(job / "request.json"), kEndpoint), 1);
  EXPECT_EQ(result(), kp::is_windows() ? R"({"stdout": "", "stderr": "Invalid path component"})"
                                       : R"({"stdout": "", "stderr": "NAS backup requires Windows"})");
}

// ---- the agent side ----------------------------------------------------------

TEST(BackupAgentSide, RefusedOffWindowsBeforeAnythingIsMade) {
  if (kp::is_windows()) GTEST_SKIP() << "Windows runs backups";
  const auto dir = scratch_dir();
  ScopedEnv env{{"PROGRAMDATA", kp::from_path(dir)}};
  DoubleDir doubles("backup_refused");
  const ka::TaskResult direct = ka::create_controlled_backup({{"scope", "user_documents"}}, kEndpoint,
                                                             {kp::to_path(kavrel::test::double_program("powershell"))});
  EXPECT_EQ(direct.exit_code, 1u);
  EXPECT_EQ(direct.stdout_text, "");
  EXPECT_EQ(direct.stderr_text, "NAS backup is only supported on Windows");
  const ka::TaskResult dispatched = ka::execute_agent_task({{"id", 1}, {"action", "create_backup"}});
  EXPECT_EQ(dispatched.exit_code, 1u);
  EXPECT_EQ(dispatched.stderr_text, "NAS backup is only supported on Windows");
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_EQ(doubles.runs("powershell"), 0);
}

namespace {

// The agent side with a stand-in child (the PowerShell double) or the real
// program; PROGRAMDATA is a scratch folder.
class BackupAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kp::is_windows()) GTEST_SKIP() << "the agent side runs on Windows only";
    dir = scratch_dir();
    fs::create_directories(dir / "KavrelAgent");
    env.set("PROGRAMDATA", kp::from_path(dir));
    root = dir / "KavrelAgent" / "backup-jobs";
    seams.program = kp::to_path(kavrel::test::double_program("powershell"));
  }

  ScopedEnv env;
  fs::path dir, root;
  ka::BackupJobSeams seams;
};

// The rules on the job root are the protected ones. Wine keeps no access
// lists on the Unix file systems of this build (it reports a default list
// for every file): there the descriptor that is built and handed to the
// system is checked instead.
void expect_protected(const fs::path& path) {
  const std::string rules = kp::protected_folder_rules(kp::FolderReaders::owners_only);
  const std::string got = kp::folder_access_rules(path);
  if (got != rules && kp::get_env("WINEPREFIX")) {
    EXPECT_EQ(kp::built_folder_rules(kp::FolderReaders::owners_only), rules);
    return;
  }
  EXPECT_EQ(got, rules) << path;
}

}  // namespace

TEST_F(BackupAgent, HandsTheRequestToABelowNormalChildAndRemovesTheJob) {
  DoubleDir doubles("backup_hand_off");
  doubles.reply("powershell", {{"keep_arg_file", 2}});
  const ordered_json parameters = ordered_json::parse(
      R"({"profile_name": "jos\u00e9", "scope": "user_documents",
          "backup_policy": {"organization_code": "ACME", "device_number": 42, "root": "\\\\nas01\\backups"},
          "extra": [1, null, {}]})");
  const ka::TaskResult result = ka::create_controlled_backup(parameters, kEndpoint, seams);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "Backup process ended without a result");

  const auto call = doubles.call("powershell", 1);
  ASSERT_TRUE(call.is_object());
  const auto argv = call["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[1], "--backup-task");
  // The endpoint's codes go with it: the child reads no configuration.
  EXPECT_EQ(argv[3], "--organization-code=ACME");
  EXPECT_EQ(argv[4], "--device-number=42");
  const std::string prefix = kp::from_path(fs::absolute(root)) + "\\job-";
  ASSERT_TRUE(argv[2].starts_with(prefix)) << argv[2];
  ASSERT_TRUE(argv[2].ends_with("\\request.json")) << argv[2];
  const std::string suffix = argv[2].substr(prefix.size(), argv[2].size() - prefix.size() - 13);
  EXPECT_EQ(suffix.size(), 32u) << suffix;
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
  EXPECT_EQ(call["below_normal_priority"], true);
  EXPECT_EQ(
      read_file(doubles.dir / "powershell.1" / "arg_file"),
      R"({"profile_name": "jos\u00e9", "scope": "user_documents", "backup_policy": {"organization_code": "ACME", "device_number": 42, "root": "\\\\nas01\\backups"}, "extra": [1, null, {}]})");

  EXPECT_TRUE(names_in(root).empty());
  expect_protected(root);
  // A second task takes the root as it stands, with a job folder of its own.
  ka::create_controlled_backup(ordered_json::object(), kEndpoint, seams);
  EXPECT_NE(doubles.call("powershell", 2)["argv"][2], argv[2]);
  EXPECT_EQ(read_file(doubles.dir / "powershell.2" / "arg_file"), "{}");
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(BackupAgent, TheResultFileBecomesTheTaskResult) {
  DoubleDir doubles("backup_result_file");
  std::string long_text;
  for (int i = 0; i < 12000; ++i)
    long_text +=
        "\xC3\xA9"
        "a";  // 24000 characters
  const std::string tail = kavrel::text::last_code_points(long_text, 20000);
  const auto answer = [](const std::string& text, std::uint32_t status) {
    return nlohmann::json{{"sibling_file", {{"of_arg", 2}, {"name", "result.json"}, {"text", text}}},
                          {"exit_code", status}};
  };
  doubles.reply("powershell", answer(ordered_json{{"stdout", long_text}, {"stderr", "warn"}}.dump(), 7), 1);
  doubles.reply("powershell", answer("{}", 0), 2);
  doubles.reply("powershell", answer(R"({"stderr": "Backup identity does not match this endpoint", "stdout": 5})", 1),
                3);
  const ka::TaskResult first = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_EQ(first.exit_code, 7u);
  EXPECT_EQ(first.stdout_text, tail);
  EXPECT_EQ(first.stderr_text, "warn");
  const ka::TaskResult second = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_EQ(second.exit_code, 0u);
  EXPECT_EQ(second.stdout_text, "");
  EXPECT_EQ(second.stderr_text, "");
  const ka::TaskResult third = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_EQ(third.exit_code, 1u);
  EXPECT_EQ(third.stdout_text, "5");
  EXPECT_EQ(third.stderr_text, "Backup identity does not match this endpoint");
  EXPECT_TRUE(names_in(root).empty());

  // A result that is not a JSON object is not an outcome of the task: it
  // is thrown, and the job folder is removed all the same.
  const std::pair<std::string, std::string> broken[] = {
      {"[1, 2]", "ValueError"}, {"\"text\"", "ValueError"}, {R"({"stdout": )", "JSONError"}};
  int run = 3;
  for (const auto& [text, kind] : broken) {
    doubles.reply("powershell", answer(text, 0), ++run);
    try {
      ka::create_controlled_backup({}, kEndpoint, seams);
      ADD_FAILURE() << text << " was taken";
    } catch (const kavrel::Failure& f) {
      EXPECT_EQ(f.kind_text(), kind) << text;
    }
    EXPECT_TRUE(names_in(root).empty()) << text;
  }
}

// A job folder that cannot be removed (Windows refuses to delete a read-only
// file) makes the removal's failure the outcome, whatever the child said.
TEST_F(BackupAgent, AJobFolderThatStaysIsTheOutcome) {
  DoubleDir doubles("backup_removal");
  doubles.reply("powershell", {{"sibling_file",
                                {{"of_arg", 2},
                                 {"name", "result.json"},
                                 {"text", R"({"stdout": "done", "stderr": ""})"},
                                 {"read_only", true}}}});
  const ka::TaskResult result = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_TRUE(result.stderr_text.starts_with("Cannot remove the backup job folder '")) << result.stderr_text;
  const auto left = names_in(root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(result.stderr_text.find(left[0]), std::string::npos) << result.stderr_text;
  fs::permissions(root / left[0] / "result.json", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(BackupAgent, AChildPastItsLimitIsEnded) {
  DoubleDir doubles("backup_time_out");
  doubles.reply("powershell", {{"sleep_ms", 30000}});
  seams.limit = 2s;
  const auto started = std::chrono::steady_clock::now();
  const ka::TaskResult result = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(result.exit_code, 124u);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "NAS backup timed out after 15 minutes; an incomplete .partial may remain");
  EXPECT_EQ(doubles.runs("powershell"), 1);
  EXPECT_FALSE(doubles.finished("powershell", 1));
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(BackupAgent, FailuresBeforeTheChildRuns) {
  // A program that cannot be started.
  seams.program = dir / "missing.exe";
  const ka::TaskResult missing = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_FALSE(missing.stderr_text.empty());
  EXPECT_TRUE(names_in(root).empty());

  // No %PROGRAMDATA%\KavrelAgent: the job root is not made with its parents.
  const auto bare = dir / "bare";
  fs::create_directories(bare);
  env.set("PROGRAMDATA", kp::from_path(bare));
  const ka::TaskResult no_parent = ka::create_controlled_backup({}, kEndpoint, seams);
  EXPECT_EQ(no_parent.exit_code, 1u);
  EXPECT_NE(no_parent.stderr_text.find("backup-jobs"), std::string::npos) << no_parent.stderr_text;
  EXPECT_TRUE(names_in(bare).empty());

  // No PROGRAMDATA at all is not an outcome of the task.
  env.set("PROGRAMDATA", std::nullopt);
  try {
    ka::create_controlled_backup({}, kEndpoint, seams);
    ADD_FAILURE() << "ran without PROGRAMDATA";
  } catch (const kavrel::Failure& f) {
    EXPECT_EQ(std::string(f.what()), "PROGRAMDATA is not set");
  }
}

// The agent's own program as the child: it finds the request in the job
// root and checks it against the codes the agent's configuration gave and
// handed over; a request for another endpoint is refused, and the child
// says so in its result. One for this endpoint goes on to the profile,
// which is not there.
TEST_F(BackupAgent, TheRealChildAnswersThroughItsResultFile) {
  seams.program = kavrel::test::bin_dir() / "kavrel_agent.exe";
  env.set("KAVREL_ORGANIZATION_CODE", " acme ");
  env.set("KAVREL_DEVICE_NUMBER", "pc-1");
  env.set("SystemDrive", kp::from_path(dir / "no-drive"));
  const ka::DeviceIdentity endpoint = ka::configured_identity();
  EXPECT_EQ(endpoint.organization_code, "ACME");
  EXPECT_EQ(endpoint.device_number, "PC-1");
  const struct {
    const char* organization;
    bool matches;
  } cases[] = {{"acme", false}, {"ACME", true}};
  for (const auto& c : cases) {
    const ordered_json request = {
        {"backup_policy",
         {{"organization_code", c.organization}, {"device_number", "PC-1"}, {"root", "\\\\nas01\\backups"}}},
        {"profile_name", "user01"},
        {"scope", "user_documents"}};
    const ka::TaskResult result = ka::create_controlled_backup(request, endpoint, seams);
    EXPECT_EQ(result.exit_code, 1u) << c.organization;
    EXPECT_EQ(result.stdout_text, "") << c.organization;
    if (c.matches)
      EXPECT_NE(result.stderr_text.find("user01"), std::string::npos) << result.stderr_text;
    else
      EXPECT_EQ(result.stderr_text, "Backup identity does not match this endpoint");
    EXPECT_TRUE(names_in(root).empty()) << c.organization;
  }
}

// At start, the job folders left by an agent that ended go; nothing else in
// the folder is touched.
TEST(BackupJobs, LeftOverJobFoldersAreRemovedAtStart) {
  const fs::path root = kavrel::test::scratch_dir();
  fs::create_directories(root / "job-aaaa" / "deep");
  kavrel::test::write_file(root / "job-aaaa" / "request.json", "{}");
  kavrel::test::write_file(root / "job-aaaa" / "deep" / "result.json", "{}");
  fs::create_directories(root / "job-bbbb");
  fs::create_directories(root / "other");
  kavrel::test::write_file(root / "job-file", "x");
  const fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
  fs::create_directories(outside);
  kavrel::test::write_file(outside / "keep.txt", "kept");
  std::error_code ec;
  fs::create_directory_symlink(outside, root / "job-link", ec);
  const std::size_t removed = ka::remove_left_over_backup_jobs(root);
  EXPECT_FALSE(fs::exists(root / "job-aaaa"));
  EXPECT_FALSE(fs::exists(root / "job-bbbb"));
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link is removed as a link, its target stays";
  EXPECT_GE(removed, 2u);
  EXPECT_EQ(ka::remove_left_over_backup_jobs(root / "missing"), 0u);
  fs::remove_all(outside);
}
