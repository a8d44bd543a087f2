// The agent's command line on arbitrary arguments (the input split at NUL
// bytes, argv[0] first): every list gives one mode without failing, a backup
// child always has the request path it was given, the endpoint's codes come
// from its own words and go with a backup child only, and a refusal or the
// help always says how the program is used.
#include <algorithm>
#include <vector>

#include "agent/actions/backup_job.hpp"
#include "agent/service.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::as_text(data, size);
  for (;;) {
    const std::size_t cut = rest.find('\0');
    args.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const CommandLine command = parse_command_line(args);
  switch (command.mode) {
    case Mode::backup_child: {
      FUZZ_CHECK(!command.backup_task.empty());
      const bool given = std::any_of(args.begin() + 1, args.end(), [&](const std::string& arg) {
        return arg == command.backup_task || arg == "--backup-task=" + command.backup_task;
      });
      FUZZ_CHECK(given);
      const std::string words[] = {ORGANIZATION_CODE_OPTION + command.endpoint.organization_code,
                                   DEVICE_NUMBER_OPTION + command.endpoint.device_number};
      for (const std::string& word : words) {
        const bool bare = word == ORGANIZATION_CODE_OPTION || word == DEVICE_NUMBER_OPTION;
        FUZZ_CHECK(bare || std::find(args.begin() + 1, args.end(), word) != args.end());
      }
      FUZZ_CHECK(command.output.empty());
      break;
    }
    case Mode::rejected:
      FUZZ_CHECK(command.output.starts_with("Usage: "));
      FUZZ_CHECK(command.output.find("\nError: ") != std::string::npos);
      break;
    case Mode::help:
      FUZZ_CHECK(command.output.find("--once") != std::string::npos);
      break;
    case Mode::once:
    case Mode::service:
      FUZZ_CHECK(command.output.empty() && command.backup_task.empty());
      FUZZ_CHECK(command.endpoint.organization_code.empty() && command.endpoint.device_number.empty());
      break;
  }
  return 0;
}
