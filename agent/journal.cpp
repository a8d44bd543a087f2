#include "agent/journal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>

#include "common/agent_folders.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/json.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* FORMAT_NAME = "kavrel-task-journal";
// What one more task may add to the file at most: its id and action, and
// two outputs of JOURNAL_MAX_OUTPUT_CHARS characters of which each may take
// six bytes as an escape (\uXXXX, or a pair for two characters' worth of
// bytes), with room for the keys.
constexpr std::size_t ENTRY_RESERVE =
    2 * 6 * JOURNAL_MAX_OUTPUT_CHARS + 6 * JOURNAL_MAX_ID_BYTES + 6 * 4 * JOURNAL_MAX_ACTION_CHARS + 512;
static_assert(ENTRY_RESERVE * 8 < JOURNAL_MAX_BYTES);

const char* state_name(TaskState state) {
  switch (state) {
    case TaskState::running:
      return "running";
    case TaskState::unreported:
      return "unreported";
    case TaskState::reported:
      return "reported";
    case TaskState::refused:
      return "refused";
  }
  return "running";
}

std::optional<TaskState> state_of(const std::string& name) {
  if (name == "running") return TaskState::running;
  if (name == "unreported") return TaskState::unreported;
  if (name == "reported") return TaskState::reported;
  if (name == "refused") return TaskState::refused;
  return std::nullopt;
}

// Acknowledged or refused: the portal has the last word on it.
bool is_final(TaskState state) { return state == TaskState::reported || state == TaskState::refused; }

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string cut_action(const std::string& action) {
  if (text::code_point_count(action) <= JOURNAL_MAX_ACTION_CHARS) return action;
  std::size_t at = 0;
  for (std::size_t chars = 0; at < action.size() && chars < JOURNAL_MAX_ACTION_CHARS; ++chars) {
    const std::size_t length = text::utf8_sequence_at(action, at).length;
    at += length == 0 ? 1 : length;
  }
  return action.substr(0, at);
}

std::string kept_output(const std::string& output) { return text::last_code_points(output, JOURNAL_MAX_OUTPUT_CHARS); }

ordered_json entry_json(const JournalEntry& e) {
  ordered_json j;
  j["id"] = e.task_id;
  j["action"] = e.action;
  j["received"] = e.received;
  j["state"] = state_name(e.state);
  j["sequence"] = e.sequence;
  j["exit_code"] = e.result.exit_code;
  j["stdout"] = e.result.stdout_text;
  j["stderr"] = e.result.stderr_text;
  return j;
}

// Every member present with its type and no other: anything else is a file
// that this version did not write.
std::optional<JournalEntry> entry_of(const ordered_json& j) {
  static const char* const keys[] = {"id", "action", "received", "state", "sequence", "exit_code", "stdout", "stderr"};
  if (!j.is_object() || j.size() != std::size(keys)) return std::nullopt;
  for (const char* key : keys)
    if (!j.contains(key)) return std::nullopt;
  const auto& id = j["id"];
  const auto& state = j["state"];
  if (!id.is_string() || !j["action"].is_string() || !j["received"].is_number_integer() || !state.is_string() ||
      !j["sequence"].is_number_unsigned() || !j["exit_code"].is_number_unsigned() || !j["stdout"].is_string() ||
      !j["stderr"].is_string())
    return std::nullopt;
  JournalEntry e;
  e.task_id = id.get<std::string>();
  e.action = j["action"].get<std::string>();
  if (e.task_id.size() > JOURNAL_MAX_ID_BYTES || text::code_point_count(e.action) > JOURNAL_MAX_ACTION_CHARS)
    return std::nullopt;
  e.received = j["received"].get<std::int64_t>();
  const auto parsed_state = state_of(state.get<std::string>());
  if (!parsed_state) return std::nullopt;
  e.state = *parsed_state;
  e.sequence = j["sequence"].get<std::uint64_t>();
  const std::uint64_t exit_code = j["exit_code"].get<std::uint64_t>();
  if (exit_code > 0xFFFFFFFFu) return std::nullopt;
  e.result.exit_code = static_cast<std::uint32_t>(exit_code);
  e.result.stdout_text = j["stdout"].get<std::string>();
  e.result.stderr_text = j["stderr"].get<std::string>();
  if (text::code_point_count(e.result.stdout_text) > JOURNAL_MAX_OUTPUT_CHARS ||
      text::code_point_count(e.result.stderr_text) > JOURNAL_MAX_OUTPUT_CHARS)
    return std::nullopt;
  return e;
}

// 1 + a random number of 48 bits: far below what a JSON reader holds exactly.
std::uint64_t fresh_sequence() {
  std::uint64_t n = 0;
  for (const std::uint8_t b : platform::secure_random_bytes(6)) n = (n << 8) | b;
  return n + 1;
}

}  // namespace

struct TaskJournal::State {
  JournalClock clock;
  fs::path folder;                   // empty: in memory only
  std::deque<JournalEntry> entries;  // oldest first
  // Where the sequence of a journal without a file of its own starts: at
  // random, so that a task that runs again once its journal is lost does not
  // get the key of its earlier run's report.
  std::uint64_t next_sequence = fresh_sequence();
  // A journal opened from a folder: it records a task's start there or not
  // at all (false for a journal in memory only by choice).
  bool durable = false;
  std::vector<std::string> notes;

  std::int64_t now() const { return clock ? clock() : system_seconds(); }

  JournalEntry* find(const std::string& id) {
    for (auto& e : entries)
      if (e.task_id == id) return &e;
    return nullptr;
  }

  std::string text() const {
    ordered_json tasks = ordered_json::array();
    for (const auto& e : entries) tasks.push_back(entry_json(e));
    ordered_json all;
    all["format"] = FORMAT_NAME;
    all["version"] = JOURNAL_VERSION;
    all["next_sequence"] = next_sequence;
    all["tasks"] = std::move(tasks);
    return platform::ascii_json_text(all);
  }

  // Entries past their week go (a result nobody acknowledged within it is
  // named in the notes), and acknowledged ones past the count (less `room`
  // for new ones), oldest first.
  void prune(std::size_t room = 0) {
    const std::int64_t oldest = now() - JOURNAL_MAX_AGE_SECONDS;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->received >= oldest || it->state == TaskState::running) {
        ++it;
        continue;
      }
      if (it->state == TaskState::unreported)
        notes.push_back("Task " + it->task_id + " is no longer kept: its result was not acknowledged within 7 days");
      it = entries.erase(it);
    }
    while (entries.size() + room > JOURNAL_MAX_TASKS) {
      const auto it =
          std::find_if(entries.begin(), entries.end(), [](const JournalEntry& e) { return is_final(e.state); });
      if (it == entries.end()) break;
      entries.erase(it);
    }
  }

  // At most the bytes the entries take in the file (six for each byte of
  // text, an escape's worth), without writing them out.
  std::size_t bytes_bound() const {
    std::size_t total = 200;
    for (const auto& e : entries)
      total +=
          6 * (e.task_id.size() + e.action.size() + e.result.stdout_text.size() + e.result.stderr_text.size()) + 200;
    return total;
  }

  // Within `limit` bytes: past it, the outputs of acknowledged results go,
  // oldest first (their exit codes stay). False when that is not enough.
  bool fit(std::size_t limit) {
    std::size_t bound = bytes_bound();
    for (auto it = entries.begin(); bound > limit && it != entries.end(); ++it) {
      if (!is_final(it->state)) continue;
      bound -= 6 * (it->result.stdout_text.size() + it->result.stderr_text.size());
      it->result.stdout_text.clear();
      it->result.stderr_text.clear();
    }
    return bound <= limit;
  }

  // False when the file could not be written: the journal goes on in
  // memory, and the next change tries the file again.
  bool save() {
    prune();
    fit(JOURNAL_MAX_BYTES);
    if (folder.empty()) return !durable;
    const std::string bytes = text();
    try {
      platform::write_file_replacing_at(platform::open_directory(folder), JOURNAL_FILE_NAME, bytes);
      return true;
    } catch (const std::exception& e) {
      notes.push_back(std::string("Task journal could not be written: ") + e.what());
      return false;
    }
  }

  void set_aside(const std::string& why) {
    notes.push_back("Task journal set aside (" + why + ")");
    try {
      platform::rename_replacing(folder / JOURNAL_FILE_NAME, folder / JOURNAL_SET_ASIDE_NAME);
    } catch (const std::exception& e) {
      notes.push_back(std::string("Task journal could not be set aside: ") + e.what());
    }
  }

  // Reads the file; false when there is none.
  void load() {
    const platform::Directory dir = platform::open_directory(folder);
    platform::LinkStatus named;
    try {
      named = platform::link_status_at(dir, JOURNAL_FILE_NAME);
    } catch (const Failure& f) {
      if (f.kind == FailureKind::NotFoundError) return;
      throw;
    }
    if (named.type != platform::FileType::regular) return set_aside("not a plain file");
    if (named.link_count != 1) return set_aside("a file of more than one name");
    if (named.size > JOURNAL_MAX_BYTES) return set_aside("larger than a journal can be");
    std::string bytes;
    {
      platform::File file = platform::open_for_reading_at(dir, JOURNAL_FILE_NAME);
      const platform::LinkStatus held = platform::file_status(file);
      if (held.type != platform::FileType::regular || !platform::same_file(held, named) || held.link_count != 1)
        return set_aside("replaced while it was opened");
      bytes = platform::read_at_most(file, JOURNAL_MAX_BYTES);
    }
    if (bytes.size() > JOURNAL_MAX_BYTES) return set_aside("larger than a journal can be");
    ordered_json all;
    try {
      platform::JsonLimits limits;
      limits.max_depth = 4;
      limits.max_elements = JOURNAL_MAX_TASKS + 16;
      all = platform::parse_json(bytes, "Malformed task journal", limits);
    } catch (const std::exception&) {
      return set_aside("damaged");
    }
    if (!all.is_object() || all.size() != 4 || !all.contains("format") || all["format"] != FORMAT_NAME ||
        !all.contains("version") || !all["version"].is_number_integer())
      return set_aside("not a task journal");
    if (all["version"] != JOURNAL_VERSION)
      return set_aside("a journal of another version (" + all["version"].dump() + ")");
    if (!all.contains("next_sequence") || !all["next_sequence"].is_number_unsigned() || !all.contains("tasks") ||
        !all["tasks"].is_array() || all["tasks"].size() > JOURNAL_MAX_TASKS)
      return set_aside("damaged");
    std::deque<JournalEntry> read;
    std::uint64_t highest = 0;
    for (const auto& j : all["tasks"]) {
      auto e = entry_of(j);
      if (!e) return set_aside("damaged");
      for (const auto& earlier : read)
        if (earlier.task_id == e->task_id) return set_aside("damaged");
      highest = std::max(highest, e->sequence);
      read.push_back(std::move(*e));
    }
    entries = std::move(read);
    next_sequence = std::max(all["next_sequence"].get<std::uint64_t>(), highest + 1);
  }
};

TaskJournal::TaskJournal(JournalClock clock) : state_(std::make_unique<State>()) { state_->clock = std::move(clock); }
TaskJournal::TaskJournal(TaskJournal&&) noexcept = default;
TaskJournal& TaskJournal::operator=(TaskJournal&&) noexcept = default;
TaskJournal::~TaskJournal() = default;

TaskJournal TaskJournal::unavailable(const std::string& why, JournalClock clock) {
  TaskJournal journal(std::move(clock));
  journal.state_->durable = true;
  journal.state_->notes.push_back("Task journal unavailable, no new task is started: " + why);
  return journal;
}

TaskJournal TaskJournal::open(const fs::path& folder, JournalClock clock) {
  TaskJournal journal(std::move(clock));
  State& s = *journal.state_;
  s.folder = folder;
  s.durable = true;
  try {
    s.load();
  } catch (const std::exception& e) {
    s.notes.push_back(std::string("Task journal could not be read, no new task is started: ") + e.what());
    s.folder.clear();
    s.entries.clear();
    return journal;
  }
  bool cut_off = false;
  for (auto& e : s.entries) {
    if (e.state != TaskState::running) continue;
    e.state = TaskState::unreported;
    e.sequence = s.next_sequence++;
    e.result = {1, "", AGENT_ENDED_TEXT};
    s.notes.push_back("Task " + e.task_id + " was running when the agent ended; it is reported as failed");
    cut_off = true;
  }
  if (cut_off) s.save();
  return journal;
}

std::optional<JournalEntry> TaskJournal::find(const std::string& task_id) const {
  if (auto* e = state_->find(task_id)) return *e;
  return std::nullopt;
}

bool TaskJournal::begin(const std::string& task_id, const std::string& action) {
  State& s = *state_;
  if (task_id.size() > JOURNAL_MAX_ID_BYTES || s.find(task_id)) return false;
  s.prune(1);
  if (s.entries.size() >= JOURNAL_MAX_TASKS) return false;
  if (!s.fit(JOURNAL_MAX_BYTES - ENTRY_RESERVE)) return false;
  JournalEntry e;
  e.task_id = task_id;
  e.action = cut_action(action);
  e.received = s.now();
  s.entries.push_back(std::move(e));
  if (s.save()) return true;
  // A start that is not on record is no start: the task waits for a poll
  // that can record it.
  s.entries.pop_back();
  return false;
}

JournalEntry TaskJournal::finish(const std::string& task_id, TaskResult result) {
  State& s = *state_;
  JournalEntry* e = s.find(task_id);
  if (!e) {
    // Not begun (a journal that refused it): recorded all the same, so that
    // the result is reported and the task is not run again.
    s.entries.push_back({task_id, "", s.now(), TaskState::running, 0, {}});
    e = &s.entries.back();
  }
  e->state = TaskState::unreported;
  e->sequence = s.next_sequence++;
  e->result = {result.exit_code, kept_output(result.stdout_text), kept_output(result.stderr_text)};
  JournalEntry copy = *e;
  s.save();
  return copy;
}

void TaskJournal::acknowledge(const std::string& task_id) {
  State& s = *state_;
  JournalEntry* e = s.find(task_id);
  if (!e || e->state == TaskState::reported) return;
  e->state = TaskState::reported;
  s.save();
}

void TaskJournal::refuse(const std::string& task_id) {
  State& s = *state_;
  JournalEntry* e = s.find(task_id);
  if (!e || e->state != TaskState::unreported) return;
  e->state = TaskState::refused;
  s.save();
}

std::vector<JournalEntry> TaskJournal::unreported() const {
  std::vector<JournalEntry> out;
  for (const auto& e : state_->entries)
    if (e.state == TaskState::unreported) out.push_back(e);
  return out;
}

std::size_t TaskJournal::size() const { return state_->entries.size(); }

bool TaskJournal::persistent() const { return !state_->folder.empty(); }

std::vector<std::string> TaskJournal::take_notes() { return std::exchange(state_->notes, {}); }

std::string report_idempotency_key(const JournalEntry& entry) {
  static const char digits[] = "0123456789ABCDEF";
  std::string id;
  for (const unsigned char c : entry.task_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '~' || c == '-') {
      id += static_cast<char>(c);
    } else {
      id += '%';
      id += digits[c >> 4];
      id += digits[c & 0xF];
    }
    if (id.size() > 200) break;
  }
  if (id.size() > 200) id = "sha256-" + platform::sha256_hex(entry.task_id);
  return "task-" + id + "-" + std::to_string(entry.sequence);
}

fs::path tasks_directory() {
  if (platform::is_windows()) return common::agent_folder(common::AgentFolder::data) / "tasks";
  if (const fs::path home = platform::home_directory(); !home.empty())
    return common::agent_folder(common::AgentFolder::data, home / ".local" / "share") / "tasks";
  return common::agent_folder(common::AgentFolder::data, platform::temp_directory()) / "tasks";
}

}  // namespace kavrel::agent
