// The development portal's records: the devices it knows, their telemetry,
// the tasks queued for them and their task reports, kept in memory within
// their bounds and, with a store, in its database as well.
#include <algorithm>
#include <stdexcept>

#include "tools/dev_portal/portal_internal.hpp"
#include "tools/dev_portal/store.hpp"

namespace kavrel::devportal {

Portal::State::State() = default;
Portal::State::~State() = default;

std::int64_t Portal::State::now_ms() const {
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

std::string Portal::State::download_origin() const {
  return options.download_origin.empty() ? "https://localhost:" + std::to_string(port) : options.download_origin;
}

Mark Portal::State::mark(DeviceRecord& device) { return {now_ms(), ++device.events}; }

DeviceRecord* Portal::State::device(const DeviceKey& key) {
  if (const auto it = devices.find(key); it != devices.end()) return &it->second;
  if (devices.size() >= MAX_DEVICES) return nullptr;
  DeviceRecord& added = devices[key];
  device_order.push_back(key);
  if (store) added.row = store->add_device(key);
  return &added;
}

namespace {
// The number of an id that is a whole number (as a number or in digits),
// else 0.
std::uint64_t id_number(const ordered_json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer())
    return id.get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(id.get<std::int64_t>()) : 0;
  if (!id.is_string()) return 0;
  const std::string& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoull(text);
}

// Drops the oldest entries past `keep` (0: keeps all).
template <class T>
void keep_latest(std::vector<T>& list, std::size_t keep) {
  if (keep != 0 && list.size() > keep) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
}
}  // namespace

const TaskRecord& Portal::State::queue(DeviceRecord& device, ordered_json task, bool number_it) {
  const std::uint64_t before = next_task_id;
  if (number_it && task.is_object() && !task.contains("id")) {
    // The id goes first, as a portal writes it.
    ordered_json with_id = {{"id", next_task_id++}};
    for (const auto& item : task.items()) with_id[item.key()] = item.value();
    task = std::move(with_id);
  } else if (task.is_object() && task.contains("id")) {
    next_task_id = std::max(next_task_id, id_number(task["id"]) + 1);
  }
  TaskRecord record;
  record.task = std::move(task);
  record.queued = mark(device);
  if (store) {
    record.row = store->add_task(device.row, record);
    if (next_task_id != before) store->set_next_task_id(next_task_id);
  }
  device.pending.push_back(std::move(record));
  return device.pending.back();
}

std::vector<ordered_json> Portal::State::hand_out(DeviceRecord& device) {
  std::vector<ordered_json> tasks;
  const std::int64_t lease_ends_before = now_ms() - options.task_lease.count();
  for (auto& t : device.handed_out) {
    if (t.reported || t.handed_out.at_ms > lease_ends_before) continue;
    t.handed_out = mark(device);
    if (store) store->update_task(t);
    tasks.push_back(t.task);
  }
  for (auto& t : device.pending) {
    t.handed_out = mark(device);
    if (store) store->update_task(t);
    tasks.push_back(t.task);
    device.handed_out.push_back(std::move(t));
  }
  device.pending.clear();
  keep_latest(device.handed_out, TASK_HISTORY_KEPT);
  device.last_poll_ms = now_ms();
  if (store) store->set_last_poll(device.row, device.last_poll_ms);
  return tasks;
}

void Portal::State::add_telemetry(DeviceRecord& device, ordered_json payload) {
  const Mark m = mark(device);
  if (store) store->add_telemetry(device.row, m, payload, options.telemetry_kept);
  device.telemetry.push_back(std::move(payload));
  device.telemetry_marks.push_back(m);
  ++device.telemetry_total;
  keep_latest(device.telemetry, options.telemetry_kept);
  keep_latest(device.telemetry_marks, options.telemetry_kept);
}

void Portal::State::add_task_report(DeviceRecord& device, ordered_json report) {
  const Mark m = mark(device);
  if (store) store->add_task_report(device.row, m, report, TASK_HISTORY_KEPT);
  device.task_reports.push_back(std::move(report));
  device.task_report_marks.push_back(m);
  keep_latest(device.task_reports, TASK_HISTORY_KEPT);
  keep_latest(device.task_report_marks, TASK_HISTORY_KEPT);
}

bool Portal::State::seen_report_key(DeviceRecord& device, const std::string& key) {
  if (device.report_key_set.contains(key)) return true;
  device.report_keys.push_back(key);
  device.report_key_set.insert(key);
  while (device.report_keys.size() > TASK_HISTORY_KEPT) {
    device.report_key_set.erase(device.report_keys.front());
    device.report_keys.pop_front();
  }
  return false;
}

void Portal::State::mark_reported(DeviceRecord& device, const std::string& task_id) {
  for (auto& t : device.handed_out)
    if (t.task.is_object() && t.task.contains("id") && json_text(t.task["id"]) == task_id) t.reported = true;
}

std::size_t Portal::State::cancel(DeviceRecord& device, const std::string& id) {
  std::size_t taken = 0;
  for (auto it = device.pending.begin(); it != device.pending.end();) {
    if (!it->task.is_object() || !it->task.contains("id") || json_text(it->task["id"]) != id) {
      ++it;
      continue;
    }
    it->cancelled = mark(device);
    if (store) store->update_task(*it);
    device.cancelled.push_back(std::move(*it));
    it = device.pending.erase(it);
    ++taken;
  }
  keep_latest(device.cancelled, TASK_HISTORY_KEPT);
  return taken;
}

bool Portal::State::forget(const DeviceKey& key) {
  const auto it = devices.find(key);
  if (it == devices.end()) return false;
  if (store) store->delete_device(it->second.row);
  devices.erase(it);
  device_order.erase(std::remove(device_order.begin(), device_order.end(), key), device_order.end());
  return true;
}

void Portal::queue_task(std::string_view organization_code, std::string_view device_number, ordered_json task) {
  std::lock_guard lock(state_->mutex);
  DeviceRecord* device = state_->device({std::string(organization_code), std::string(device_number)});
  if (!device) throw std::runtime_error("portal: too many devices");
  state_->queue(*device, std::move(task), false);
}

namespace {
template <class Member>
std::vector<ordered_json> device_list(const Portal::State& state, std::string_view org, std::string_view dev,
                                      Member member) {
  std::lock_guard lock(state.mutex);
  const auto it = state.devices.find({std::string(org), std::string(dev)});
  return it == state.devices.end() ? std::vector<ordered_json>{} : it->second.*member;
}
}  // namespace

std::vector<ordered_json> Portal::pending_tasks(std::string_view org, std::string_view dev) const {
  std::lock_guard lock(state_->mutex);
  std::vector<ordered_json> out;
  const auto it = state_->devices.find({std::string(org), std::string(dev)});
  if (it != state_->devices.end())
    for (const auto& t : it->second.pending) out.push_back(t.task);
  return out;
}

std::vector<ordered_json> Portal::telemetry_reports(std::string_view org, std::string_view dev) const {
  return device_list(*state_, org, dev, &DeviceRecord::telemetry);
}

std::vector<ordered_json> Portal::task_reports(std::string_view org, std::string_view dev) const {
  return device_list(*state_, org, dev, &DeviceRecord::task_reports);
}

std::vector<std::pair<std::string, std::string>> Portal::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_order;
}

}  // namespace kavrel::devportal
