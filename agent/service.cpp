#include "agent/service.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "agent/actions/backup_job.hpp"
#include "common/enrolment_variables.hpp"
#include "common/heartbeat.hpp"
#include "agent/journal.hpp"
#include "agent/config.hpp"
#include "agent/log.hpp"
#include "agent/tasks.hpp"
#include "agent/telemetry.hpp"
#include "platform/env.hpp"
#include "platform/instance_lock.hpp"
#include "platform/stop_signal.hpp"
#include "platform/system.hpp"
#include "platform/thread_name.hpp"
#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

void StopEvent::set() {
  {
    // The flag changes under the lock, so a waiter that has just read it as false is already
    // waiting when the notification comes and cannot miss it.
    const std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
  }
  // Both loops may be resting on the same event, so waking one waiter would not be enough.
  changed_.notify_all();
}

bool StopEvent::is_set() {
  const std::lock_guard<std::mutex> guard(lock_);
  return set_;
}

bool StopEvent::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  // Waits are split so that intervals beyond what one timed wait can
  // express still work.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A wake-up without a set flag goes back to waiting for the same deadline, so it neither ends
  // nor lengthens the wait. The flag is read once more after a time-out, so a set() that arrives
  // right at the deadline still counts.
  while (!set_) {
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) break;
  }
  return set_;
}

namespace {

// KAVREL_HEARTBEAT_INTERVAL as it is set, nothing when unset.
std::optional<std::string> configured_heartbeat() { return read_config().heartbeat_interval; }

}  // namespace

std::chrono::milliseconds heartbeat_interval(std::chrono::milliseconds floor) {
  const long long seconds = common::configured_heartbeat_seconds(configured_heartbeat());
  if (seconds <= 0) return floor;
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(seconds), floor);
}

namespace {

TaskJournal open_journal(const std::filesystem::path& folder) {
  try {
    protect_agent_subfolder(folder);
    return TaskJournal::open(folder);
  } catch (const std::exception& e) {
    return TaskJournal::unavailable(e.what());
  }
}

// The command loop's end, which a stop waits for.
struct CommandLoopEnd {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
};

}  // namespace

void command_loop(std::shared_ptr<StopEvent> stop_event, std::chrono::milliseconds poll_interval,
                  const std::filesystem::path& tasks_folder) {
  platform::http::Client client;
  TaskJournal journal = open_journal(tasks_folder.empty() ? tasks_directory() : tasks_folder);
  ChannelOptions options;
  options.should_stop = [stop_event] { return stop_event->is_set(); };
  while (!stop_event->is_set()) {
    try {
      // The configuration is read once per cycle and handed down.
      poll_and_execute_tasks(client, journal, read_config(), options);
    } catch (const std::exception& e) {
      log_error("Command polling failed: " + cut_text(e.what()));
    } catch (...) {
      log_error("Command polling failed: Unknown failure");
    }
    stop_event->wait_for(poll_interval);
  }
}

int run_agent(std::shared_ptr<StopEvent> stop_event, const ServiceIntervals& intervals) {
  if (!stop_event) stop_event = std::make_shared<StopEvent>();
  const std::chrono::milliseconds interval = heartbeat_interval(intervals.heartbeat_floor);

  auto command_end = std::make_shared<CommandLoopEnd>();
  std::thread([stop_event, poll = intervals.command_poll, folder = intervals.tasks_folder, command_end] {
    platform::set_current_thread_name("kavrel-commands");
    command_loop(stop_event, poll, folder);
    {
      const std::lock_guard<std::mutex> guard(command_end->lock);
      command_end->ended = true;
    }
    command_end->changed.notify_all();
  }).detach();

  platform::http::Client client;
  log_info(std::string("Kavrel Agent ") + AGENT_VERSION + " started");
  while (!stop_event->is_set()) {
    try {
      const auto answer = send_telemetry(client, read_config());
      if (!answer.is_object())
        throw Failure(FailureKind::ValueError, std::string("Telemetry answer is not an object: ") + answer.type_name());
      std::string status = "ok";
      if (auto it = answer.find("status"); it != answer.end())
        status = it->is_string() ? it->get<std::string>() : platform::to_wire(*it);
      log_info("Telemetry accepted: " + cut_text(status));
    } catch (const std::exception& e) {
      log_error("Telemetry cycle failed: " + cut_text(e.what()));
    } catch (...) {
      log_error("Telemetry cycle failed: Unknown failure");
    }
    stop_event->wait_for(interval);
  }
  {
    // A report in flight is finished; a task still running after the wait
    // is left to the journal, which knows it was cut off.
    std::unique_lock<std::mutex> guard(command_end->lock);
    command_end->changed.wait_for(guard, intervals.command_stop_wait, [&] { return command_end->ended; });
  }
  log_info("Kavrel Agent stopped");
  return 0;
}

int run_service(const ServiceIntervals& intervals) {
  // A start-up error of the configuration ends the program before anything
  // else happens.
  heartbeat_interval(intervals.heartbeat_floor);
  const std::filesystem::path folder = intervals.tasks_folder.empty() ? tasks_directory() : intervals.tasks_folder;
  std::optional<platform::File> lock;
  try {
    protect_agent_subfolder(folder);
    const auto until = std::chrono::steady_clock::now() + intervals.lock_wait;
    while (!(lock = platform::try_lock_file(folder / AGENT_LOCK_NAME))) {
      if (std::chrono::steady_clock::now() >= until) {
        log_error("Another Kavrel Agent is running in service mode (it holds " +
                  cut_text(platform::from_path(folder / AGENT_LOCK_NAME)) + "); this one ends");
        return ANOTHER_AGENT_RUNS_STATUS;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (const std::exception& e) {
    // A lock that cannot be made at all must not keep the agent from working.
    log_error("The agent's lock could not be taken, running without it: " + cut_text(e.what()));
  }
  // What an agent ended during a backup left: the journal reports the task,
  // and its job folder goes.
  if (platform::is_windows()) {
    try {
      if (const std::size_t removed = remove_left_over_backup_jobs(backup_job_root()); removed > 0)
        log_info("Removed " + std::to_string(removed) + " backup job folder(s) left by an agent that ended");
    } catch (const std::exception& e) {
      log_warning("Left-over backup job folders could not be looked at: " + cut_text(e.what()));
    }
  }
  auto stop_event = std::make_shared<StopEvent>();
  platform::on_stop_request([stop_event] { stop_event->set(); });
  return run_agent(stop_event, intervals);
}

namespace {

// A word that the parser would read as an option rather than as a value:
// a dash and more, unless it is a negative number.
bool looks_like_option(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  const std::string rest = word.substr(1);
  // "-5" and "-.5" pass as values, while "-x", "-." and "-1.2.3" count as options. A lone "-" was
  // already let through as a value.
  const bool negative_number = rest.find_first_not_of("0123456789.") == std::string::npos &&
                               rest.find_first_of("0123456789") != std::string::npos &&
                               std::count(rest.begin(), rest.end(), '.') <= 1;
  return !negative_number;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "kavrel_agent" : args.front();
  bool once = false;
  std::string backup_task;
  DeviceIdentity endpoint;
  std::string endpoint_word;  // the first word that gave a code
  const auto rejected = [&](const std::string& error) {
    return CommandLine{Mode::rejected, "", {}, "Usage: " + program + " [-h] [--once]\nError: " + error + "\n"};
  };
  // "--backup-task" is the agent's own hand-off to its backup child and is
  // not offered to people.
  const auto help = [&] {
    return CommandLine{Mode::help,
                       "",
                       {},
                       "Kavrel endpoint telemetry agent\n"
                       "Usage: " +
                           program +
                           " [OPTIONS]\n"
                           "\n"
                           "Options:\n"
                           "  -h,--help                   Print this help message and exit\n"
                           "  --once                      Send one telemetry payload and exit\n"
                           "\n\n"};
  };

  // Left to right: help and a missing value act where they stand, words
  // that the parser does not know are refused once all have been read.
  std::string unknown;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return help();
    if (arg == "--once") {
      once = true;
    } else if (arg.starts_with("--once=")) {
      return rejected("argument --once: ignored explicit argument '" + arg.substr(7) + "'");
    } else if (arg == "--backup-task") {
      if (i + 1 == args.size() || looks_like_option(args[i + 1]))
        return rejected("argument --backup-task: expected one argument");
      backup_task = args[++i];
    } else if (arg.starts_with("--backup-task=")) {
      backup_task = arg.substr(14);
    } else if (arg.starts_with(ORGANIZATION_CODE_OPTION)) {
      endpoint.organization_code = arg.substr(std::string_view(ORGANIZATION_CODE_OPTION).size());
      if (endpoint_word.empty()) endpoint_word = arg;
    } else if (arg.starts_with(DEVICE_NUMBER_OPTION)) {
      endpoint.device_number = arg.substr(std::string_view(DEVICE_NUMBER_OPTION).size());
      if (endpoint_word.empty()) endpoint_word = arg;
    } else if (unknown.empty()) {
      unknown = arg;
    }
  }
  if (!unknown.empty()) return rejected("unrecognized arguments: " + unknown);
  if (!backup_task.empty()) return {Mode::backup_child, backup_task, endpoint, ""};
  if (!endpoint_word.empty()) return rejected("unrecognized arguments: " + endpoint_word);
  return {once ? Mode::once : Mode::service, "", {}, ""};
}

int agent_main(const std::vector<std::string>& args, const ServiceIntervals& intervals) {
  const CommandLine command = parse_command_line(args);
  switch (command.mode) {
    case Mode::help:
      std::fwrite(command.output.data(), 1, command.output.size(), stdout);
      return 0;
    case Mode::rejected:
      std::fwrite(command.output.data(), 1, command.output.size(), stderr);
      return 2;
    case Mode::backup_child:
      return run_backup_child(command.backup_task, command.endpoint);
    case Mode::once:
    case Mode::service:
      break;
  }
  const bool once = command.mode == Mode::once;
  if (once) {
    // The outcome also goes to the console, for whoever started it by hand
    // (the log lives in SYSTEM's data folder when the agent runs as SYSTEM).
    try {
      platform::http::Client client;
      send_telemetry(client, read_config());
      std::fputs("kavrel_agent: telemetry delivered\n", stderr);
      return 0;
    } catch (const std::exception& e) {
      const std::string line = "One-shot telemetry failed: " + cut_text(e.what());
      log_error_details(line, e);
      std::fputs(("kavrel_agent: " + escape_log_text(line) + "\n").c_str(), stderr);
      return 1;
    }
  }
  try {
    return run_service(intervals);
  } catch (const Failure& e) {
    // A start-up error: nothing is logged, and the status tells the caller.
    std::fprintf(stderr, "kavrel_agent: %s\n", e.what());
    return 1;
  }
}

}  // namespace kavrel::agent
