// The portal's memory across restarts: its devices, their telemetry and task
// reports and their tasks in one SQLite file. The portal writes through to
// it as things happen (under its own lock, which serialises every call) and
// reads it all back at start.
#pragma once

#include "tools/dev_portal/portal_internal.hpp"

#include <filesystem>

struct sqlite3;

namespace kavrel::devportal {

class Store {
 public:
  // Opens the file, creating it and its tables when new; throws
  // std::runtime_error when it cannot be opened or is not a store of ours.
  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fills the devices, their order and the next free task id; at most
  // telemetry_kept telemetry reports per device (0: all).
  void load(Portal::State& state, std::size_t telemetry_kept);

  std::int64_t add_device(const DeviceKey& key);
  void delete_device(std::int64_t device);
  void set_last_poll(std::int64_t device, std::int64_t at_ms);
  // Each keeps the latest `keep` rows of the device (0: all).
  void add_telemetry(std::int64_t device, const Mark& mark, const ordered_json& payload, std::size_t keep);
  void add_task_report(std::int64_t device, const Mark& mark, const ordered_json& report, std::size_t keep);
  std::int64_t add_task(std::int64_t device, const TaskRecord& task);
  void update_task(const TaskRecord& task);  // its handed-out and cancelled marks
  void delete_task(std::int64_t task);
  void set_next_task_id(std::uint64_t next);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::string name_;
};

}  // namespace kavrel::devportal
