// The agent program with short loop intervals: a task poll every second and
// a heartbeat floor of one second (KAVREL_HEARTBEAT_INTERVAL still sets the
// heartbeat), and a short wait for the agent's lock. End-to-end cases that watch several cycles of the service run
// it instead of waiting out the real 30-second intervals; everything else is
// the agent itself.
#include <chrono>

#include "agent/log.hpp"
#include "agent/service.hpp"
#include "platform/command_line.hpp"

int main() {
  kavrel::agent::configure_logging();
  kavrel::agent::ServiceIntervals quick;
  quick.command_poll = std::chrono::seconds(1);
  quick.heartbeat_floor = std::chrono::seconds(1);
  // A second agent beside a running one gives up soon.
  quick.lock_wait = std::chrono::seconds(2);
  return kavrel::agent::agent_main(kavrel::platform::process_arguments(), quick);
}
