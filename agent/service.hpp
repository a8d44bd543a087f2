// The entry point and the two service loops: the heartbeat on the calling
// thread and the command loop on the background thread "kavrel-commands".
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/actions/backup_request.hpp"
#include "common/heartbeat.hpp"

namespace kavrel::agent {

using common::COMMAND_INTERVAL_SECONDS;
inline constexpr int MIN_INTERVAL_SECONDS = common::MIN_HEARTBEAT_SECONDS;

// A one-way signal: once set it stays set; waits end early when it is set.
struct StopEvent {
  void set();
  bool is_set();
  // Waits up to `timeout`; true when the event is set.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

// How often the two loops run. The program always runs with these; tests
// run the same loops (in process, or as a program of their own) with short
// ones, so that a case that watches several cycles need not wait minutes.
struct ServiceIntervals {
  std::chrono::milliseconds command_poll = std::chrono::seconds(COMMAND_INTERVAL_SECONDS);
  // The shortest heartbeat, whatever KAVREL_HEARTBEAT_INTERVAL asks for.
  std::chrono::milliseconds heartbeat_floor = std::chrono::seconds(MIN_INTERVAL_SECONDS);
  // How long service mode waits for the agent's lock that another agent
  // holds: a restart of the scheduled task may start the new agent while the
  // old one is still ending.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(20);
  // How long a stop waits for the command loop to finish a report in flight
  // (longer than one call may wait for the portal).
  std::chrono::milliseconds command_stop_wait = std::chrono::seconds(25);
  // Where the task journal and the agent's lock live ("": tasks_directory()).
  std::filesystem::path tasks_folder;
};

// The agent's lock in the tasks folder: one service-mode agent at a time.
inline constexpr const char* AGENT_LOCK_NAME = "agent.lock";
// The exit status of a service-mode agent that found another one running.
inline constexpr int ANOTHER_AGENT_RUNS_STATUS = 3;

// The heartbeat interval: KAVREL_HEARTBEAT_INTERVAL as whole seconds
// (default 60), at least `floor`; digits past a hundred years mean a hundred
// years. Throws Failure(FailureKind::ValueError) for a text that is not a
// whole number.
std::chrono::milliseconds heartbeat_interval(std::chrono::milliseconds floor);

// Service mode: starts the command thread, then runs the heartbeat loop
// until the stop event is set; then waits (up to the intervals'
// command_stop_wait) for the command loop to end its cycle. Returns 0.
int run_agent(std::shared_ptr<StopEvent> stop_event = nullptr, const ServiceIntervals& intervals = {});

// The body of the command thread: the journal of `tasks_folder` ("":
// tasks_directory()) is opened once, then a poll, then `poll_interval` of
// rest, until the stop event is set.
void command_loop(std::shared_ptr<StopEvent> stop_event,
                  std::chrono::milliseconds poll_interval = std::chrono::seconds(COMMAND_INTERVAL_SECONDS),
                  const std::filesystem::path& tasks_folder = {});

// Service mode as the program runs it: takes the agent's lock (another
// service-mode agent with the same folders holds it: logged, and
// ANOTHER_AGENT_RUNS_STATUS returned), lets SIGTERM and SIGINT set the stop
// event, then run_agent.
int run_service(const ServiceIntervals& intervals = {});

// What the command line asks for.
enum class Mode { service, once, backup_child, help, rejected };
struct CommandLine {
  Mode mode = Mode::service;
  std::string backup_task;  // the backup child's request path
  DeviceIdentity endpoint;  // the backup child's endpoint, as its agent handed it over
  std::string output;       // help: the help text; rejected: usage and error
};
// Parses the arguments (argv[0] first). An option-looking word after
// "--backup-task" is never taken as its value ("--backup-task=" gives the
// empty value, which selects no backup child); the endpoint's codes go with
// a backup child only. Help and errors take effect where they stand, from
// left to right.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The program: parses the arguments (argv[0] first, UTF-8) and runs the mode
// they choose, service mode with `intervals`. Returns the exit status.
int agent_main(const std::vector<std::string>& args, const ServiceIntervals& intervals = {});

}  // namespace kavrel::agent
