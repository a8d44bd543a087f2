// Shared state of the portal's server threads and its owner; used by
// portal.cpp, page.cpp and store.cpp only.
#pragma once

#include "tools/dev_portal/portal.hpp"

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace kavrel::devportal {

using DeviceKey = std::pair<std::string, std::string>;

// Devices the portal keeps at most; a report or poll of one more is refused.
inline constexpr std::size_t MAX_DEVICES = 10000;
// Per device: tasks waiting for the next poll, and tasks and task reports
// kept in the history (the oldest go first).
inline constexpr std::size_t MAX_WAITING_TASKS = 1000;
inline constexpr std::size_t TASK_HISTORY_KEPT = 5000;

// When something happened to a device: milliseconds since 1970 (UTC) on
// the portal's clock, and its place among everything that happened to that
// device (1, 2, 3...; 0 for "not yet").
struct Mark {
  std::int64_t at_ms = 0;
  std::uint64_t seq = 0;
  bool done() const { return seq != 0; }
};

// One task queued on this portal.
struct TaskRecord {
  std::int64_t row = 0;  // its row in the store (0 without one)
  ordered_json task;
  Mark queued;
  Mark handed_out;  // the latest time it was handed out
  Mark cancelled;
  // Its first report; until then a task handed out is leased to the agent
  // and handed out again once the lease ends.
  bool reported = false;
};

struct DeviceRecord {
  std::int64_t row = 0;                 // its row in the store (0 without one)
  std::vector<ordered_json> telemetry;  // the latest ones kept
  std::vector<Mark> telemetry_marks;    // one per kept telemetry report
  std::uint64_t telemetry_total = 0;    // every report ever received
  std::vector<ordered_json> task_reports;
  std::vector<Mark> task_report_marks;  // one per task report
  std::vector<TaskRecord> pending;      // waiting for the next poll, in order
  std::vector<TaskRecord> handed_out;   // given to the agent, in order
  std::vector<TaskRecord> cancelled;    // taken back before a poll, in order
  std::int64_t last_poll_ms = 0;        // 0: never polled
  std::uint64_t events = 0;
  // The idempotency keys of the latest reports (TASK_HISTORY_KEPT at most),
  // oldest first: a report that comes again is acknowledged, not stored.
  std::deque<std::string> report_keys;
  std::set<std::string, std::less<>> report_key_set;
};

class Store;

struct Portal::State {
  State();
  ~State();

  PortalOptions options;
  int port = 0;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived or was answered; or stopping
  bool stopping = false;
  std::deque<RecordedRequest> requests;
  std::size_t first_request = 0;        // the index of requests.front()
  std::size_t recorded_body_bytes = 0;  // of the bodies still kept
  std::size_t bodies_emptied_to = 0;    // the index below which bodies are emptied
  // Records `rec` (its index set here) within the bounds; returns the index.
  std::size_t record(RecordedRequest rec);
  std::map<std::string, std::deque<Reply>, std::less<>> queued;
  std::map<std::string, Reply, std::less<>> sticky;
  std::map<DeviceKey, DeviceRecord> devices;
  std::vector<DeviceKey> device_order;
  std::uint64_t cookies_issued = 0;
  std::uint64_t files_saved = 0;
  std::uint64_t next_task_id = 1;
  std::unique_ptr<Store> store;  // null: nothing outlives the portal

  std::mutex event_mutex;

  // The record of a device, added when it is new; null when the portal
  // already keeps MAX_DEVICES devices. Mutex held.
  DeviceRecord* device(const DeviceKey& key);
  Mark mark(DeviceRecord& device);  // the next mark of the device, now; mutex held
  std::int64_t now_ms() const;
  std::string download_origin() const;  // see Portal::download_origin()
  void event(const std::string& line);

  // Mutex held. The task gets the next free number as its id unless it has
  // one; an id that is a number moves the next free one past it, so that
  // no id is given twice. Returns the queued record.
  const TaskRecord& queue(DeviceRecord& device, ordered_json task, bool number_it);
  // Hands out again the device's tasks whose lease ended unreported, then
  // moves its waiting tasks to its handed-out ones; returns them in that
  // order.
  std::vector<ordered_json> hand_out(DeviceRecord& device);
  // Whether the report of that key arrived already; remembers it.
  bool seen_report_key(DeviceRecord& device, const std::string& key);
  // Marks the handed-out task of that id as reported.
  void mark_reported(DeviceRecord& device, const std::string& task_id);
  void add_telemetry(DeviceRecord& device, ordered_json payload);
  void add_task_report(DeviceRecord& device, ordered_json report);
  // Takes back the waiting tasks of that id; returns how many.
  std::size_t cancel(DeviceRecord& device, const std::string& id);
  bool forget(const DeviceKey& key);
};

// Decoded name=value pairs of a query string or a form body, in order.
NameValues parse_form(std::string_view text);
// "2026-12-21T10:10:21.123Z"; "" for 0.
std::string utc_text(std::int64_t ms);
// A task id as the agent reports it: a text unchanged, a number in digits.
std::string json_text(const ordered_json& v);

// The admin side, when the portal has an admin token: the page and its
// files, the JSON views of the devices, tasks and downloads, and the
// endpoints that queue, cancel and delete (POST /dev/queue, /dev/cancel,
// /dev/delete). nullopt for every other request.
std::optional<Reply> admin_answer(Portal::State& state, const RecordedRequest& request);

// A file of the page ("index.html", "page.js"...), compiled in from the
// page folder; "" when there is none of that name.
std::string_view page_file(std::string_view name);

}  // namespace kavrel::devportal
