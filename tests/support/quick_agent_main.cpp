// The agent program with short loop intervals: a task poll every second and
// a heartbeat floor of one second (KAVREL_HEARTBEAT_INTERVAL still sets the
// heartbeat). End-to-end cases that watch several cycles of the service run
// it instead of waiting out the real 30-second intervals; everything else is
// the agent itself.
#include <chrono>

#include "agent/log.hpp"
#include "agent/service.hpp"
#include "platform/command_line.hpp"

int main() {
  kavrel::agent::configure_logging();
  const kavrel::agent::ServiceIntervals quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  return kavrel::agent::agent_main(kavrel::platform::process_arguments(), quick);
}
