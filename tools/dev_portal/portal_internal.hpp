// Shared state of the portal's server threads and its owner; used by
// portal.cpp and page.cpp only.
#pragma once

#include "tools/dev_portal/portal.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kavrel::devportal {

using DeviceKey = std::pair<std::string, std::string>;

// When something happened to a device: the local time as text, and its
// place among everything that happened to that device (1, 2, 3...).
struct Mark {
  std::string at;
  std::uint64_t seq = 0;
};

struct DeviceRecord {
  std::vector<ordered_json> telemetry;
  std::vector<ordered_json> task_reports;
  std::vector<ordered_json> pending;
  std::vector<Mark> telemetry_marks;                      // one per telemetry report
  std::vector<Mark> task_report_marks;                    // one per task report
  std::vector<std::pair<ordered_json, Mark>> handed_out;  // tasks given to the agent, in order
  std::string last_telemetry_at;                          // local time text of the last report
  std::string last_poll_at;
  std::uint64_t events = 0;

  Mark mark();  // the next mark, now
};

struct Portal::State {
  PortalOptions options;
  int port = 0;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived or was answered; or stopping
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<Reply>, std::less<>> queued;
  std::map<std::string, Reply, std::less<>> sticky;
  std::map<DeviceKey, DeviceRecord> devices;
  std::vector<DeviceKey> device_order;
  std::uint64_t cookies_issued = 0;
  std::uint64_t files_saved = 0;
  std::uint64_t next_task_id = 1;

  std::mutex event_mutex;

  DeviceRecord& device(const DeviceKey& key);  // mutex held
  void event(const std::string& line);
};

// Decoded name=value pairs of a query string or a form body, in order.
NameValues parse_form(std::string_view text);
std::string local_time_text();

// The admin side, when the portal has an admin token: the page and its
// files, the JSON views of the devices and downloads, and the queue
// endpoint (POST /dev/queue). nullopt for every other request.
std::optional<Reply> admin_answer(Portal::State& state, const RecordedRequest& request);

// A file of the page ("index.html", "page.js"...), compiled in from the
// page folder; "" when there is none of that name.
std::string_view page_file(std::string_view name);

}  // namespace kavrel::devportal
