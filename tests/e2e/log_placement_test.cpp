// Where the real agent writes its log when another local user has prepared
// the places it tries: links, FIFOs, files and folders of someone else.
// Linux build; the agent runs with full rights, as it does on a computer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/protected_folder.hpp"
#include "platform/protected_folder_detail.hpp"
#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;

namespace {

// A user other than the one who runs the tests.
constexpr uid_t OTHER_USER = 65534;

struct Places {
  fs::path home;      // first candidate: HOME/.local/share/KavrelAgent/logs
  fs::path fallback;  // second: TMPDIR/KavrelAgent/logs
  fs::path victim;    // a file only root may read, which the agent must leave alone
  fs::path home_logs() const { return home / ".local" / "share" / "KavrelAgent" / "logs"; }
  fs::path fallback_logs() const { return fallback / "KavrelAgent" / "logs"; }
};

void chown_to_other(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path; }

}  // namespace

TEST(LogPlacement, RefusedPlacesPassToTheNextCandidate) {
  enum class Lands { home, fallback, nowhere };
  struct Case {
    std::string name;
    bool needs_root;  // to make things that another user owns
    std::function<void(const Places&)> prepare;
    Lands lands;
  };
  const Case cases[] = {
      {"link to a root-only file", false,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         fs::create_symlink(p.victim, p.home_logs() / "agent.log");
       },
       Lands::fallback},
      {"hard link to a root-only file", false,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         fs::create_hard_link(p.victim, p.home_logs() / "agent.log");
       },
       Lands::fallback},
      {"FIFO without a reader", false,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         ASSERT_EQ(::mkfifo((p.home_logs() / "agent.log").c_str(), 0666), 0);
       },
       Lands::fallback},
      {"folder in the place of agent.log", false,
       [](const Places& p) { fs::create_directories(p.home_logs() / "agent.log"); }, Lands::fallback},
      {"log folder is a link to another folder", false,
       [](const Places& p) {
         fs::create_directories(p.home_logs().parent_path());
         fs::create_directories(p.home / "elsewhere");
         fs::create_directory_symlink(p.home / "elsewhere", p.home_logs());
       },
       Lands::fallback},
      {"agent.log of another user", true,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         write_file(p.home_logs() / "agent.log", "");
         chown_to_other(p.home_logs() / "agent.log");
       },
       Lands::fallback},
      {"log folder of another user, writable by all", true,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         fs::permissions(p.home_logs(), fs::perms::all);
         chown_to_other(p.home_logs());
       },
       Lands::fallback},
      {"KavrelAgent folder of another user", true,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         chown_to_other(p.home_logs().parent_path());
       },
       Lands::fallback},
      // A folder of the agent's own that others could write into is taken
      // back (mode 0700), and a plain agent.log of its own in it is used.
      {"own log folder writable by others", false,
       [](const Places& p) {
         fs::create_directories(p.home_logs());
         write_file(p.home_logs() / "agent.log", "");
         fs::permissions(p.home_logs(), fs::perms::all);
         fs::permissions(p.home_logs().parent_path(), fs::perms::all);
       },
       Lands::home},
      {"both candidates linked away", false,
       [](const Places& p) {
         for (const fs::path& logs : {p.home_logs(), p.fallback_logs()}) {
           fs::create_directories(logs);
           fs::create_symlink(p.victim, logs / "agent.log");
         }
       },
       Lands::nowhere},
  };
  const bool root = ::geteuid() == 0;
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::printf("note: skipped '%s' (needs root)\n", c.name.c_str());
      continue;
    }
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("log-placement-" + std::to_string(n++));
    const Places places{dir / "home", dir / "tmp", dir / "victim"};
    fs::create_directories(places.home);
    fs::create_directories(places.fallback);
    write_file(places.victim, "root only\n");
    fs::permissions(places.victim, fs::perms::owner_read | fs::perms::owner_write);
    c.prepare(places);

    // Without a token the one-shot report fails before any network call and
    // logs its failure: the log shows where the agent writes.
    const auto start = std::chrono::steady_clock::now();
    const int status = run({agent_program(Build::Linux).string(), "--once"},
                           {{"HOME", places.home.string()},
                            {"TMPDIR", places.fallback.string()},
                            {"KAVREL_DEVICE_TOKEN", std::nullopt},
                            {"KAVREL_API_URL", std::nullopt}},
                           std::chrono::seconds(30));
    EXPECT_EQ(status, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the agent waited on something";
    EXPECT_EQ(read_file(places.victim), "root only\n");

    const fs::path home_log = places.home_logs() / "agent.log";
    const fs::path fallback_log = places.fallback_logs() / "agent.log";
    const auto logged = [](const fs::path& file) {
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
      return read_file(file).find("ERROR One-shot telemetry failed: KAVREL_DEVICE_TOKEN is required") !=
             std::string::npos;
    };
    EXPECT_EQ(logged(home_log), c.lands == Lands::home);
    EXPECT_EQ(logged(fallback_log), c.lands == Lands::fallback);
    if (c.lands == Lands::home) {
      EXPECT_EQ(kavrel::platform::folder_access_rules(places.home_logs()), "0700");
      EXPECT_EQ(kavrel::platform::folder_access_rules(places.home_logs().parent_path()), "0755");
    }
    if (fs::exists(places.home / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(places.home / "elsewhere"));
    }
  }
}
