// The journal of tasks in its file: what survives a new start, what is cut
// off, its bounds, and files at its name that are never trusted.
#include <gtest/gtest.h>

#include "agent/journal.hpp"
#include "platform/file_status.hpp"
#include "platform/json.hpp"
#include "platform/system.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kavrel::agent;
using kavrel::test::make_symlink;
using kavrel::test::read_file;
using kavrel::test::scratch_dir;
using kavrel::test::write_file;

namespace {

struct FakeClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1800000000);
  JournalClock clock() const {
    return [now = now] { return *now; };
  }
};

bool has_note(TaskJournal& journal, const std::string& part) {
  bool found = false;
  for (const auto& note : journal.take_notes()) found = found || note.find(part) != std::string::npos;
  return found;
}

}  // namespace

TEST(TaskJournal, ResultsAndCutOffTasksSurviveANewStart) {
  const fs::path dir = scratch_dir();
  {
    TaskJournal journal = TaskJournal::open(dir);
    ASSERT_TRUE(journal.persistent());
    ASSERT_TRUE(journal.begin("1", "scan_inventory"));
    journal.finish("1", {0, "Inventory refreshed: 0 programs", ""});
    journal.acknowledge("1");
    ASSERT_TRUE(journal.begin("t\xc3\xa9-2", "update_agent"));
    journal.finish("t\xc3\xa9-2", {7, "out", "err \xe2\x80\xa8"});
    ASSERT_TRUE(journal.begin("3", "install_updates"));  // the agent ends while it runs
    EXPECT_FALSE(journal.begin("3", "install_updates")) << "one id, one run";
  }
  TaskJournal journal = TaskJournal::open(dir);
  EXPECT_TRUE(has_note(journal, "Task 3 was running when the agent ended"));
  EXPECT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal.find("1")->state, TaskState::reported);
  const auto unreported = journal.unreported();
  ASSERT_EQ(unreported.size(), 2u);
  EXPECT_EQ(unreported[0].task_id, "t\xc3\xa9-2");
  EXPECT_EQ(unreported[0].result.stderr_text, "err \xe2\x80\xa8");
  EXPECT_EQ(unreported[1].task_id, "3");
  EXPECT_EQ(unreported[1].result.exit_code, 1u);
  EXPECT_EQ(unreported[1].result.stderr_text, AGENT_ENDED_TEXT);
  // Every recorded result has a key of its own, and keeps it.
  EXPECT_NE(report_idempotency_key(unreported[0]), report_idempotency_key(unreported[1]));
  EXPECT_EQ(unreported[1].sequence, unreported[0].sequence + 1);
  EXPECT_EQ(report_idempotency_key(unreported[0]), "task-t%C3%A9-2-" + std::to_string(unreported[0].sequence));
  TaskJournal again = TaskJournal::open(dir);
  EXPECT_EQ(report_idempotency_key(again.unreported()[1]), report_idempotency_key(unreported[1]));
  EXPECT_FALSE(has_note(again, "was running")) << "a cut-off task is named once";
  // The file is plain ASCII, one line.
  const std::string text = read_file(dir / JOURNAL_FILE_NAME);
  for (const char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
}

TEST(TaskJournal, KeepsAWeekOrTheLastThousandAndWaitsWhenFullOfUnreported) {
  FakeClock clock;
  // The rules are those of the file; in memory the case needs no thousands
  // of writes.
  TaskJournal journal(clock.clock());
  for (std::size_t i = 0; i < JOURNAL_MAX_TASKS; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(journal.begin(id, "x"));
    journal.finish(id, {1, "", "Unsupported agent task: x"});
    if (i != 5) journal.acknowledge(id);
  }
  // Past the thousand, the oldest acknowledged go; the unreported one stays.
  ASSERT_TRUE(journal.begin("new", "x"));
  EXPECT_EQ(journal.size(), JOURNAL_MAX_TASKS);
  EXPECT_FALSE(journal.find("0"));
  EXPECT_TRUE(journal.find("5"));
  journal.finish("new", {0, "", ""});
  // A week later everything older goes, and an unacknowledged result is named.
  *clock.now += JOURNAL_MAX_AGE_SECONDS + 1;
  journal.take_notes();
  ASSERT_TRUE(journal.begin("later", "x"));
  EXPECT_TRUE(has_note(journal, "Task 5 is no longer kept"));
  EXPECT_EQ(journal.size(), 1u);

  // A journal full of results the portal has not taken runs nothing new.
  TaskJournal full(clock.clock());
  for (std::size_t i = 0; i < JOURNAL_MAX_TASKS; ++i) {
    ASSERT_TRUE(full.begin(std::to_string(i), "x"));
    full.finish(std::to_string(i), {0, "", ""});
  }
  EXPECT_FALSE(full.begin("one more", "x"));
  full.acknowledge("0");
  EXPECT_TRUE(full.begin("one more", "x"));
  // And one whose results fill its bytes.
  TaskJournal big(clock.clock());
  const std::string output(JOURNAL_MAX_OUTPUT_CHARS + 50, '\x01');  // six bytes each in the file
  std::size_t taken = 0;
  for (; taken < 1000 && big.begin(std::to_string(taken), "x"); ++taken)
    big.finish(std::to_string(taken), {0, output, output});
  EXPECT_GT(taken, 10u);
  EXPECT_LT(taken, 40u);
  EXPECT_EQ(big.find("0")->result.stdout_text.size(), JOURNAL_MAX_OUTPUT_CHARS) << "the last characters are kept";
  // Acknowledged outputs make room: their exit codes stay.
  for (std::size_t i = 0; i < taken; ++i) big.acknowledge(std::to_string(i));
  EXPECT_TRUE(big.begin("room", "x"));
}

TEST(TaskJournal, UntrustedFilesAreSetAsideNeverRead) {
  const std::string good = [] {
    const fs::path dir = scratch_dir("good");
    TaskJournal journal = TaskJournal::open(dir);
    journal.begin("9", "x");
    journal.finish("9", {0, "", ""});
    return read_file(dir / JOURNAL_FILE_NAME);
  }();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* why;
  };
  const Case cases[] = {
      {"other version", [&](const fs::path& f) { write_file(f, replaced("\"version\": 1", "\"version\": 2")); },
       "another version"},
      {"cut short", [&](const fs::path& f) { write_file(f, good.substr(0, good.size() / 2)); }, "damaged"},
      {"wrong type", [&](const fs::path& f) { write_file(f, replaced("\"exit_code\": 0", "\"exit_code\": \"0\"")); },
       "damaged"},
      {"unknown state", [&](const fs::path& f) { write_file(f, replaced("\"unreported\"", "\"done\"")); }, "damaged"},
      {"not a journal", [&](const fs::path& f) { write_file(f, "[1, 2, 3]"); }, "not a task journal"},
      {"huge", [&](const fs::path& f) { write_file(f, std::string(JOURNAL_MAX_BYTES + 1, ' ')); }, "larger than"},
      {"folder", [&](const fs::path& f) { fs::create_directory(f); }, "not a plain file"},
      {"link",
       [&](const fs::path& f) {
         write_file(f.parent_path() / "elsewhere", good);
         make_symlink(f.parent_path() / "elsewhere", f);
       },
       // A Unix file link is no reparse point to a Windows program: it is
       // opened as the file, and its two names show.
       kavrel::platform::is_windows() ? "" : "not a plain file"},
      {"hard link",
       [&](const fs::path& f) {
         write_file(f.parent_path() / "elsewhere", good);
         fs::create_hard_link(f.parent_path() / "elsewhere", f);
       },
       "more than one name"},
  };
  for (const auto& c : cases) {
    const fs::path dir = scratch_dir(std::string("plant-") + std::to_string(&c - cases));
    c.plant(dir / JOURNAL_FILE_NAME);
    TaskJournal journal = TaskJournal::open(dir);
    if (std::string(c.why).empty()) continue;
    const auto notes = journal.take_notes();
    ASSERT_FALSE(notes.empty()) << c.name;
    EXPECT_NE(notes[0].find(c.why), std::string::npos) << c.name << ": " << notes[0];
    EXPECT_EQ(journal.size(), 0u) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / JOURNAL_SET_ASIDE_NAME))) << c.name;
    // The next write makes a journal of its own at the name.
    ASSERT_TRUE(journal.begin("1", "x")) << c.name;
    EXPECT_EQ(kavrel::platform::link_status(dir / JOURNAL_FILE_NAME).type, kavrel::platform::FileType::regular);
    if (std::string(c.name) == "link") {
      EXPECT_EQ(read_file(dir / "elsewhere"), good) << "never written through";
    }
  }
}

TEST(TaskJournal, AStartThatCannotBeWrittenIsNoStart) {
  const fs::path dir = scratch_dir();
  fs::create_directories(dir / "tasks");
  TaskJournal journal = TaskJournal::open(dir / "tasks");
  ASSERT_TRUE(journal.begin("1", "x"));
  const std::uint64_t first = journal.finish("1", {0, "", ""}).sequence;
  // The folder goes: nothing can be recorded, so nothing starts, and the
  // refused task is not taken for one that runs.
  fs::remove_all(dir / "tasks");
  EXPECT_FALSE(journal.begin("2", "x"));
  EXPECT_TRUE(has_note(journal, "could not be written"));
  EXPECT_FALSE(journal.find("2"));
  fs::create_directories(dir / "tasks");
  ASSERT_TRUE(journal.begin("2", "x")) << "a later poll can start it";
  EXPECT_TRUE(TaskJournal::open(dir / "tasks").find("2"));

  // A journal that could not be opened, or had no folder, starts nothing.
  TaskJournal unread = TaskJournal::open(dir / "absent");
  EXPECT_FALSE(unread.persistent());
  EXPECT_FALSE(unread.begin("3", "x"));
  EXPECT_TRUE(has_note(unread, "no new task is started"));
  TaskJournal unavailable = TaskJournal::unavailable("denied");
  EXPECT_FALSE(unavailable.begin("3", "x"));
  EXPECT_TRUE(has_note(unavailable, "denied"));
  // A journal in memory by choice still runs tasks.
  TaskJournal memory;
  EXPECT_TRUE(memory.begin("3", "x"));

  // A journal started afresh does not give a result the key an earlier
  // journal gave another run of the same task.
  fs::remove(dir / "tasks" / JOURNAL_FILE_NAME);
  TaskJournal fresh = TaskJournal::open(dir / "tasks");
  ASSERT_TRUE(fresh.begin("1", "x"));
  EXPECT_NE(fresh.finish("1", {0, "", ""}).sequence, first);
}
