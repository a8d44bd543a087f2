#include "tools/dev_portal/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace kavrel::devportal {
namespace {

// The tables. A task's marks are 0 until it happened; a device's rows go
// with it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  id INTEGER PRIMARY KEY,
  organization_code TEXT NOT NULL,
  device_number TEXT NOT NULL,
  last_poll_ms INTEGER NOT NULL DEFAULT 0,
  telemetry_total INTEGER NOT NULL DEFAULT 0,
  UNIQUE(organization_code, device_number));
CREATE TABLE IF NOT EXISTS telemetry(
  id INTEGER PRIMARY KEY,
  device INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  at_ms INTEGER NOT NULL, seq INTEGER NOT NULL, payload TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS telemetry_of_device ON telemetry(device, seq);
CREATE TABLE IF NOT EXISTS task_reports(
  id INTEGER PRIMARY KEY,
  device INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  at_ms INTEGER NOT NULL, seq INTEGER NOT NULL, report TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS task_reports_of_device ON task_reports(device, seq);
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY,
  device INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  task TEXT NOT NULL,
  queued_ms INTEGER NOT NULL, queued_seq INTEGER NOT NULL,
  handed_out_ms INTEGER NOT NULL DEFAULT 0, handed_out_seq INTEGER NOT NULL DEFAULT 0,
  cancelled_ms INTEGER NOT NULL DEFAULT 0, cancelled_seq INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS tasks_of_device ON tasks(device, queued_seq);
)sql";

// One prepared statement, finalised when it goes.
class Statement {
 public:
  // Keeps a reference to the name, so the string must outlive the statement. When prepare fails
  // SQLite leaves stmt_ null, so nothing leaks although the destructor does not run.
  Statement(sqlite3* db, const char* sql, const std::string& name) : db_(db), name_(name) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while the columns of integer and text count from 0. Returning *this
  // allows the chains bind(1, a).bind(2, b).run().
  Statement& bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail("bind");
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not live on. An
    // empty string binds as empty text, not as NULL, and so satisfies the NOT NULL columns.
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      fail("bind");
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail("step");
    return false;
  }
  // Steps to the end and drops any rows; a constraint violation or a lock held too long shows up
  // here as an exception.
  void run() {
    while (step()) {
    }
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    // The text is fetched before its length because sqlite3_column_bytes then counts the UTF-8
    // form just produced. NULL reads as an empty string.
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
  }

 private:
  // sqlite3_errmsg tells of the connection's latest failure, so this must run before any other
  // call on db_.
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error("portal store " + name_ + ": " + what + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  const std::string& name_;
};

// Negative column values read as 0, the same as a mark that has not happened: -5 gives 0, 7 gives
// 7.
std::uint64_t seq_of(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }
std::int64_t sql_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A stored JSON text; a damaged one reads as null rather than failing the start.
ordered_json parsed(const std::string& text) {
  // The last argument turns parse exceptions off; bad text comes back as a discarded value
  // instead.
  ordered_json value = ordered_json::parse(text, nullptr, false);
  return value.is_discarded() ? ordered_json(nullptr) : value;
}

}  // namespace

Store::Store(const std::filesystem::path& file) : name_(file.string()) {
  if (sqlite3_open_v2(name_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // The text is copied first because closing frees it.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("portal store " + name_ + ": cannot open: " + why);
  }
  // The destructor does not run for a constructor that throws, so the handle is closed here.
  // SQLite reads the file lazily, so one that is no database fails in these statements and not at
  // the open above.
  try {
    // Set first, so that the statements below already wait up to two seconds for another
    // connection's lock.
    sqlite3_busy_timeout(db_, 2000);
    // SQLite leaves foreign keys off unless each connection asks for them; without this ON DELETE
    // CASCADE would do nothing.
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode this syncs less often: a power cut may lose the latest commits but does not
    // corrupt the file.
    exec("PRAGMA synchronous=NORMAL");
    // IF NOT EXISTS leaves existing tables as they are, so a column changed in SCHEMA does not
    // reach an existing file.
    exec(SCHEMA);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

// Closing needs every statement finalised first; each Statement is local to a method, which sees
// to that.
Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before sqlite3_free; freeing null is
    // harmless.
    const std::string why = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw std::runtime_error("portal store " + name_ + ": " + why + " (remove the file to start afresh)");
  }
}

// Appends to the lists in state, so a second call on the same state would repeat devices in
// device_order and their records.
void Store::load(Portal::State& state, std::size_t telemetry_kept) {
  {
    Statement next(db_, "SELECT value FROM settings WHERE name='next_task_id'", name_);
    // Without a stored row the state keeps its own next_task_id; a stored 0 or negative value
    // becomes 1.
    if (next.step()) state.next_task_id = std::max<std::uint64_t>(1, seq_of(next.integer(0)));
  }
  Statement devices(
      db_, "SELECT id, organization_code, device_number, last_poll_ms, telemetry_total FROM devices ORDER BY id",
      name_);
  while (devices.step()) {
    const DeviceKey key{devices.text(1), devices.text(2)};
    DeviceRecord& d = state.devices[key];
    state.device_order.push_back(key);
    d.row = devices.integer(0);
    d.last_poll_ms = devices.integer(3);
    d.telemetry_total = seq_of(devices.integer(4));
    // Raises d.events to the highest seq among the loaded rows, whichever table it came from.
    const auto seen = [&d](std::uint64_t seq) { d.events = std::max(d.events, seq); };

    // The inner query takes the newest rows and the outer one puts them back in ascending order:
    // with seqs 4, 7, 9 and a limit of 2 it yields 7, 9. A limit of -1 means no limit to SQLite.
    Statement telemetry(db_,
                        "SELECT at_ms, seq, payload FROM (SELECT at_ms, seq, payload FROM telemetry WHERE device=?1 "
                        "ORDER BY seq DESC LIMIT ?2) ORDER BY seq",
                        name_);
    telemetry.bind(1, d.row).bind(2, telemetry_kept == 0 ? -1 : static_cast<std::int64_t>(telemetry_kept));
    while (telemetry.step()) {
      // Marks and payloads are parallel lists: the same index must mean the same report, so both
      // are pushed together even when the payload reads as null.
      d.telemetry_marks.push_back({telemetry.integer(0), seq_of(telemetry.integer(1))});
      d.telemetry.push_back(parsed(telemetry.text(2)));
      seen(d.telemetry_marks.back().seq);
    }
    // No limit applies here. The reports also decide each task's reported flag further down, since
    // the tasks table has no column for it.
    Statement reports(db_, "SELECT at_ms, seq, report FROM task_reports WHERE device=?1 ORDER BY seq", name_);
    reports.bind(1, d.row);
    while (reports.step()) {
      d.task_report_marks.push_back({reports.integer(0), seq_of(reports.integer(1))});
      d.task_reports.push_back(parsed(reports.text(2)));
      seen(d.task_report_marks.back().seq);
    }
    Statement tasks(
        db_,
        "SELECT id, task, queued_ms, queued_seq, handed_out_ms, handed_out_seq, cancelled_ms, cancelled_seq "
        "FROM tasks WHERE device=?1 ORDER BY queued_seq",
        name_);
    tasks.bind(1, d.row);
    while (tasks.step()) {
      TaskRecord t;
      t.row = tasks.integer(0);
      t.task = parsed(tasks.text(1));
      t.queued = {tasks.integer(2), seq_of(tasks.integer(3))};
      t.handed_out = {tasks.integer(4), seq_of(tasks.integer(5))};
      t.cancelled = {tasks.integer(6), seq_of(tasks.integer(7))};
      seen(t.queued.seq);
      seen(t.handed_out.seq);
      seen(t.cancelled.seq);
      // A task with both marks goes to handed_out, because that test comes first. The marks pass
      // through seen above, before t is moved away.
      if (t.handed_out.done())
        d.handed_out.push_back(std::move(t));
      else if (t.cancelled.done())
        d.cancelled.push_back(std::move(t));
      else
        d.pending.push_back(std::move(t));
    }
    const auto by = [](Mark TaskRecord::*mark) {
      return [mark](const TaskRecord& a, const TaskRecord& b) { return (a.*mark).seq < (b.*mark).seq; };
    };
    // Rows arrive in queued order, which suits pending; this list needs the order of its own mark.
    // The stable sort keeps queued order between equal marks.
    std::stable_sort(d.handed_out.begin(), d.handed_out.end(), by(&TaskRecord::handed_out));
    // A task handed out whose report is stored is the agent's no more.
    for (const auto& report : d.task_reports)
      if (report.is_object() && report.contains("task_id"))
        for (auto& t : d.handed_out)
          if (t.task.is_object() && t.task.contains("id") && json_text(t.task["id"]) == json_text(report["task_id"]))
            t.reported = true;
    std::stable_sort(d.cancelled.begin(), d.cancelled.end(), by(&TaskRecord::cancelled));
  }
}

// A pair already stored breaks the UNIQUE rule and throws. The row id must be read before another
// insert on this connection.
std::int64_t Store::add_device(const DeviceKey& key) {
  Statement insert(db_, "INSERT INTO devices(organization_code, device_number) VALUES(?1, ?2)", name_);
  insert.bind(1, key.first).bind(2, key.second).run();
  return sqlite3_last_insert_rowid(db_);
}

// The cascade removes the device's telemetry, reports and tasks too; an unknown id changes nothing
// and raises no error.
void Store::delete_device(std::int64_t device) {
  Statement remove(db_, "DELETE FROM devices WHERE id=?1", name_);
  remove.bind(1, device).run();
}

void Store::set_last_poll(std::int64_t device, std::int64_t at_ms) {
  Statement update(db_, "UPDATE devices SET last_poll_ms=?2 WHERE id=?1", name_);
  update.bind(1, device).bind(2, at_ms).run();
}

void Store::add_telemetry(std::int64_t device, const Mark& mark, const ordered_json& payload, std::size_t keep) {
  Statement insert(db_, "INSERT INTO telemetry(device, at_ms, seq, payload) VALUES(?1, ?2, ?3, ?4)", name_);
  insert.bind(1, device).bind(2, mark.at_ms).bind(3, sql_int(mark.seq)).bind(4, payload.dump()).run();
  // Counts every report added; pruning below does not lower it.
  Statement count(db_, "UPDATE devices SET telemetry_total=telemetry_total+1 WHERE id=?1", name_);
  count.bind(1, device).run();
  // Needed, since keep - 1 would be -1, which SQLite takes as offset 0, leaving just the newest
  // row.
  if (keep == 0) return;
  // Finds the seq of the keep-th newest row and deletes what is older: with keep 3 and seqs 5, 6,
  // 8, 9 it finds 6 and deletes 5. With fewer rows the subquery is NULL, the comparison is not
  // true and nothing goes.
  Statement prune(db_,
                  "DELETE FROM telemetry WHERE device=?1 AND seq < (SELECT seq FROM telemetry WHERE device=?1 "
                  "ORDER BY seq DESC LIMIT 1 OFFSET ?2)",
                  name_);
  prune.bind(1, device).bind(2, static_cast<std::int64_t>(keep) - 1).run();
}

void Store::add_task_report(std::int64_t device, const Mark& mark, const ordered_json& report, std::size_t keep) {
  Statement insert(db_, "INSERT INTO task_reports(device, at_ms, seq, report) VALUES(?1, ?2, ?3, ?4)", name_);
  insert.bind(1, device).bind(2, mark.at_ms).bind(3, sql_int(mark.seq)).bind(4, report.dump()).run();
  if (keep == 0) return;
  // Prunes as add_telemetry does; keep 1 gives offset 0, so every row older than the newest goes.
  Statement prune(db_,
                  "DELETE FROM task_reports WHERE device=?1 AND seq < (SELECT seq FROM task_reports WHERE device=?1 "
                  "ORDER BY seq DESC LIMIT 1 OFFSET ?2)",
                  name_);
  prune.bind(1, device).bind(2, static_cast<std::int64_t>(keep) - 1).run();
}

// Stores the queued mark alone; the other two take their default of 0. The result is the row id
// that update_task expects in task.row, not the "id" inside the task's JSON.
std::int64_t Store::add_task(std::int64_t device, const TaskRecord& task) {
  Statement insert(db_, "INSERT INTO tasks(device, task, queued_ms, queued_seq) VALUES(?1, ?2, ?3, ?4)", name_);
  insert.bind(1, device).bind(2, task.task.dump()).bind(3, task.queued.at_ms).bind(4, sql_int(task.queued.seq)).run();
  return sqlite3_last_insert_rowid(db_);
}

// Writes both marks whichever one changed, so the record must hold the current value of each.
void Store::update_task(const TaskRecord& task) {
  Statement update(
      db_, "UPDATE tasks SET handed_out_ms=?2, handed_out_seq=?3, cancelled_ms=?4, cancelled_seq=?5 WHERE id=?1",
      name_);
  update.bind(1, task.row)
      .bind(2, task.handed_out.at_ms)
      .bind(3, sql_int(task.handed_out.seq))
      .bind(4, task.cancelled.at_ms)
      .bind(5, sql_int(task.cancelled.seq))
      .run();
}

void Store::delete_task(std::int64_t task) {
  Statement remove(db_, "DELETE FROM tasks WHERE id=?1", name_);
  remove.bind(1, task).run();
}

void Store::set_next_task_id(std::uint64_t next) {
  // The primary key on name keeps this to one row: the first call inserts it, later ones overwrite
  // its value.
  Statement upsert(db_,
                   "INSERT INTO settings(name, value) VALUES('next_task_id', ?1) "
                   "ON CONFLICT(name) DO UPDATE SET value=excluded.value",
                   name_);
  upsert.bind(1, sql_int(next)).run();
}

}  // namespace kavrel::devportal
