#include <cstdio>
#include <string>
#include <vector>

#include "agent/log.hpp"
#include "agent/service.hpp"
#include "platform/command_line.hpp"
#include "platform/dll_search.hpp"
#include "platform/failure.hpp"

int main() {
  kavrel::platform::restrict_library_search();
  // The log comes first, before the command line is read, in every mode.
  kavrel::agent::configure_logging();
  std::vector<std::string> args;
  try {
    args = kavrel::platform::process_arguments();
  } catch (const kavrel::Failure& f) {
    // An argument with no exact form is never stood in for.
    std::fprintf(stderr, "kavrel_agent: %s\n", f.what());
    return 2;
  }
  return kavrel::agent::agent_main(args);
}
