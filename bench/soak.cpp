// Soak benchmark: the agent's own code in one process against the test
// portal (served from a forked child, so that the portal's records do not
// count): 1,000 polls that each carry tasks and 60 telemetry reports. The
// resident set after the first 10 polls and 2 reports must equal the one at
// the end within 1 %. Then the task journal at its bound: the resident set
// with a thousand tasks held, and the time of one change of its file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "agent/journal.hpp"
#include "agent/log.hpp"
#include "agent/tasks.hpp"
#include "agent/telemetry.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "tools/dev_portal/portal.hpp"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  const int polls = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int reports = argc > 2 ? std::stoi(argv[2]) : 60;
  const auto dir = std::filesystem::temp_directory_path() / ("kavrel-soak-" + std::to_string(::getpid()));
  const auto certs = kavrel::devportal::ensure_certificates(dir / "certs");

  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t portal_pid = ::fork();
  if (portal_pid == 0) {
    kavrel::devportal::PortalOptions options;
    options.server = certs.server;
    kavrel::devportal::Portal portal(options);
    // Every poll carries the same three tasks; nothing is recorded per task.
    portal.set_sticky("/agent/tasks/pending",
                      kavrel::devportal::Reply::json(200, {{{"id", 1}, {"action", "scan_inventory"}},
                                                           {{"id", "two"}, {"action", "unknown_action"}},
                                                           {{"id", 3}, {"action", "scan_inventory"}}}));
    portal.set_sticky("/agent/tasks/report", kavrel::devportal::Reply::json(200, nlohmann::ordered_json::object()));
    portal.set_sticky("/telemetry", kavrel::devportal::Reply::json(200, {{"status", "accepted"}}));
    const int port = portal.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) return 1;
    ::pause();
    return 0;
  }
  // The portal child goes with this process, however it ends.
  struct PortalChild {
    pid_t pid;
    ~PortalChild() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } portal_child{portal_pid};
  int port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) return 1;

  namespace kp = kavrel::platform;
  kp::set_env("KAVREL_API_URL", "https://127.0.0.1:" + std::to_string(port) + "/kavrel-api/api/v1/telemetry");
  kp::set_env("KAVREL_CA_BUNDLE", certs.ca.cert.string());
  kp::set_env("KAVREL_DEVICE_TOKEN", "soak");
  kp::set_env("KAVREL_ORGANIZATION_CODE", "SOAK");
  kp::set_env("KAVREL_DEVICE_NUMBER", "0001");
  kavrel::agent::configure_logging({dir / "logs"});

  kp::http::Client heartbeat, commands;
  long baseline = 0;
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (int i = 1; i <= polls; ++i) {
    kavrel::agent::poll_and_execute_tasks(commands);
    // Spread the reports over the polls: two within the first ten.
    if (sent < reports && (i == 5 || i == 10 || (i > 10 && (i - 10) % ((polls - 10) / (reports - 2) + 1) == 0))) {
      kavrel::agent::send_telemetry(heartbeat, kavrel::agent::read_config());
      ++sent;
    }
    if (i == 10) baseline = rss_kib();
  }
  while (sent < reports) {
    kavrel::agent::send_telemetry(heartbeat, kavrel::agent::read_config());
    ++sent;
  }
  const long end = rss_kib();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The journal at its bound: the last thousand tasks, with outputs as
  // large as its 8 MiB allow (acknowledged ones give theirs up first), one
  // result not acknowledged; then written to its file once.
  std::size_t journal_bytes = 0;
  long journal_rss = 0;
  double write_ms = 0;
  {
    namespace ka = kavrel::agent;
    std::filesystem::create_directories(dir / "tasks");
    ka::TaskJournal journal = ka::TaskJournal::open(dir / "tasks");
    ka::TaskJournal memory;
    const std::string output(2000, 'x');
    for (std::size_t i = 0; i < ka::JOURNAL_MAX_TASKS + 100; ++i) {
      const std::string id = "task-" + std::to_string(i);
      memory.begin(id, "scan_inventory");
      memory.finish(id, {0, output, output});
      if (i + 1 < ka::JOURNAL_MAX_TASKS + 100) memory.acknowledge(id);
    }
    journal = std::move(memory);
    journal_rss = rss_kib();
    // The file at its bound: a thousand results, then one more change timed.
    ka::TaskJournal file = ka::TaskJournal::open(dir / "tasks");
    const std::string file_output(600, 'x');
    for (std::size_t i = 0; i < ka::JOURNAL_MAX_TASKS; ++i) {
      const std::string id = "task-" + std::to_string(i);
      file.begin(id, "scan_inventory");
      file.finish(id, {0, file_output, file_output});
      file.acknowledge(id);
    }
    const auto write_start = std::chrono::steady_clock::now();
    file.begin("one more", "scan_inventory");
    write_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - write_start).count();
    journal_bytes = static_cast<std::size_t>(std::filesystem::file_size(dir / "tasks" / ka::JOURNAL_FILE_NAME));
    std::printf(
        "journal at its bound: %zu tasks in memory, RSS %ld KiB (%+ld KiB); at a thousand tasks in its "
        "file a change is written in %.1f ms (file %zu bytes)\n",
        journal.size(), journal_rss, journal_rss - end, write_ms, journal_bytes);
  }
  std::filesystem::remove_all(dir);

  const double change = baseline ? 100.0 * static_cast<double>(end - baseline) / static_cast<double>(baseline) : 0;
  std::printf("soak: %d polls (3 tasks each), %d reports in %.1f s\n", polls, sent, seconds);
  std::printf("RSS after 10 polls and 2 reports: %ld KiB; at the end: %ld KiB; change %+.2f %% (goal: within 1 %%)\n",
              baseline, end, change);
  return (change <= 1.0 && change >= -1.0) ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
