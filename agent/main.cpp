#include "agent/log.hpp"
#include "agent/service.hpp"
#include "platform/command_line.hpp"

int main() {
  // The log comes first, before the command line is read, in every mode.
  kavrel::agent::configure_logging();
  return kavrel::agent::agent_main(kavrel::platform::process_arguments());
}
