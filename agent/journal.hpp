// The journal of tasks: every task the portal hands out, from the moment it
// starts until the portal has acknowledged its result, kept in one file of
// the agent's own so that neither a failed report nor the end of the agent
// loses a task or runs one twice.
//
// A task is recorded as running before its handler starts and with its
// result before the report is tried; an acknowledged one is kept (for a week,
// the last JOURNAL_MAX_TASKS tasks at most) so that a portal that hands it out
// again gets its recorded result instead of a second run. A task still
// recorded as running when the journal is opened was cut off by the end of
// the agent: it is given the result AGENT_ENDED_TEXT and is never run again.
//
// The file is rewritten whole at each change, through one handle from its
// exclusive creation to its name. A file at that name that is not a plain
// file of one name, is larger than the journal can be, or is not a journal of
// this version in every detail, is set aside (renamed) and never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/task_result.hpp"

namespace kavrel::agent {

inline constexpr std::size_t JOURNAL_MAX_TASKS = 1000;
inline constexpr std::int64_t JOURNAL_MAX_AGE_SECONDS = 7 * 24 * 3600;
// The journal's file never grows past this; results that would make it do
// so wait (the task is not run) until earlier ones are acknowledged.
inline constexpr std::size_t JOURNAL_MAX_BYTES = 8u * 1024 * 1024;
// Ids longer than this are never run: no journal could keep them.
inline constexpr std::size_t JOURNAL_MAX_ID_BYTES = 1024;
// What the journal keeps of an action name, and of each output text (the
// last characters, as a task's process output is kept).
inline constexpr std::size_t JOURNAL_MAX_ACTION_CHARS = 200;
inline constexpr std::size_t JOURNAL_MAX_OUTPUT_CHARS = 20000;
inline constexpr const char* JOURNAL_FILE_NAME = "journal.json";
inline constexpr const char* JOURNAL_SET_ASIDE_NAME = "journal.json.set-aside";
inline constexpr int JOURNAL_VERSION = 1;
inline constexpr const char* AGENT_ENDED_TEXT = "The agent ended while the task was running";

// refused: the portal refused the report for good (a client error); it is
// kept as an acknowledged one is, and never sent again.
enum class TaskState { running, unreported, reported, refused };

struct JournalEntry {
  std::string task_id;
  std::string action;
  std::int64_t received = 0;  // wall clock, seconds since 1970 (UTC)
  TaskState state = TaskState::running;
  // The number of the recorded result, unique within the journal (a journal
  // without a file starts at random): the report's idempotency key carries
  // it, so that a report sent again is the same report to the portal.
  std::uint64_t sequence = 0;
  TaskResult result;
};

// Seconds since 1970 (UTC); tests give a clock of their own.
using JournalClock = std::function<std::int64_t()>;

class TaskJournal {
 public:
  // A journal in memory only: it lasts as long as the object.
  explicit TaskJournal(JournalClock clock = {});
  // The journal kept in `folder` (which must exist and be the agent's own).
  // Never fails: a file that cannot be trusted is set aside, one that cannot
  // be read leaves the journal in memory, where it starts no task (begin()
  // is false), and notes() says why.
  static TaskJournal open(const std::filesystem::path& folder, JournalClock clock = {});
  // A journal whose folder could not be had: it reports what it is given
  // and starts no task.
  static TaskJournal unavailable(const std::string& why, JournalClock clock = {});

  TaskJournal(TaskJournal&&) noexcept;
  TaskJournal& operator=(TaskJournal&&) noexcept;
  ~TaskJournal();

  // The entry of `task_id`, if the journal holds one.
  std::optional<JournalEntry> find(const std::string& task_id) const;
  // Records the task as running, before its handler starts. False (nothing
  // recorded, the task must not start) when the journal is full of results
  // the portal has not acknowledged yet, or when the start could not be
  // written to the journal's file.
  bool begin(const std::string& task_id, const std::string& action);
  // Records the task's result, before it is reported; returns the entry.
  JournalEntry finish(const std::string& task_id, TaskResult result);
  // The portal acknowledged the report of `task_id`.
  void acknowledge(const std::string& task_id);
  // The portal refused the report of `task_id` for good.
  void refuse(const std::string& task_id);
  // Results not acknowledged yet, oldest first.
  std::vector<JournalEntry> unreported() const;
  std::size_t size() const;
  // Whether the journal lives in a file (false: in memory only).
  bool persistent() const;

  // What opening and writing found that the log should say (a file set
  // aside, tasks cut off by the end of the agent, a write that failed),
  // taken once.
  std::vector<std::string> take_notes();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The report's idempotency key: "task-" + the id (bytes outside
// [A-Za-z0-9._~-] as %XX; an id whose form would exceed 200 characters as
// "sha256-" and its digest) + "-" + the result's sequence.
std::string report_idempotency_key(const JournalEntry& entry);

// Where the journal and the agent's lock live: the folder "tasks" of the
// agent's own folder (on Windows below %PROGRAMDATA%, elsewhere below the
// user's data folder, or the temporary folder when there is no home).
std::filesystem::path tasks_directory();

}  // namespace kavrel::agent
