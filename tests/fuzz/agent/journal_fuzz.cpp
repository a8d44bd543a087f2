// The task journal's reader on arbitrary file contents (a file at the
// journal's name may hold anything a crash, a full disk or another program
// left there): opening never fails and never keeps a task as running, it
// keeps at most JOURNAL_MAX_TASKS tasks of distinct ids, and what it keeps
// is read again, unchanged, from the file it leaves behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "agent/journal.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::agent;

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path made = [] {
    std::string name = (fs::temp_directory_path() / "kavrel-journal-fuzz-XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    return fs::path(name);
  }();
  // Registered once the path is made, so that it is removed before the path
  // itself goes.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ec;
                                        fs::remove_all(made, ec);
                                      }) == 0;
  (void)removed_at_exit;
  return made;
}

// A fixed clock inside the week of the seeds' tasks.
std::int64_t clock_now() { return 1800000000; }

bool same(const JournalEntry& a, const JournalEntry& b) {
  return a.task_id == b.task_id && a.action == b.action && a.received == b.received && a.state == b.state &&
         a.sequence == b.sequence && a.result.exit_code == b.result.exit_code &&
         a.result.stdout_text == b.result.stdout_text && a.result.stderr_text == b.result.stderr_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > JOURNAL_MAX_BYTES) return 0;
  std::error_code ec;
  fs::remove(folder() / JOURNAL_FILE_NAME, ec);
  fs::remove(folder() / JOURNAL_SET_ASIDE_NAME, ec);
  {
    std::ofstream out(folder() / JOURNAL_FILE_NAME, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }

  TaskJournal first = TaskJournal::open(folder(), clock_now);
  FUZZ_CHECK(first.persistent());
  FUZZ_CHECK(first.size() <= JOURNAL_MAX_TASKS);
  const std::vector<JournalEntry> waiting = first.unreported();
  std::set<std::string> ids;
  for (const JournalEntry& e : waiting) {
    FUZZ_CHECK(e.state == TaskState::unreported);
    FUZZ_CHECK(ids.insert(e.task_id).second);
    FUZZ_CHECK(e.task_id.size() <= JOURNAL_MAX_ID_BYTES);
    const auto found = first.find(e.task_id);
    FUZZ_CHECK(found && same(*found, e));
    // No task of a journal is ever started again.
    FUZZ_CHECK(!first.begin(e.task_id, e.action));
  }
  const bool set_aside = fs::exists(folder() / JOURNAL_SET_ASIDE_NAME);
  FUZZ_CHECK(!set_aside || first.size() == 0);

  // What the first reader kept (and, for tasks it found cut off, wrote
  // back) the second reads the same, without setting anything aside.
  fs::remove(folder() / JOURNAL_SET_ASIDE_NAME, ec);
  TaskJournal second = TaskJournal::open(folder(), clock_now);
  FUZZ_CHECK(!fs::exists(folder() / JOURNAL_SET_ASIDE_NAME));
  FUZZ_CHECK(second.size() == first.size());
  const std::vector<JournalEntry> again = second.unreported();
  FUZZ_CHECK(again.size() == waiting.size());
  for (std::size_t i = 0; i < again.size(); ++i) FUZZ_CHECK(same(again[i], waiting[i]));
  return 0;
}
