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

struct DeviceRecord {
  std::vector<ordered_json> telemetry;
  std::vector<ordered_json> task_reports;
  std::vector<ordered_json> pending;
  std::string last_telemetry_at;  // local time text of the last report
  std::string last_poll_at;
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
std::string html_escape(std::string_view text);
std::string local_time_text();

// The page (GET /) and the queue endpoint (POST /dev/queue).
Reply admin_page(Portal::State& state);
Reply admin_queue(Portal::State& state, const RecordedRequest& request);

}  // namespace kavrel::devportal
