#include "agent/service.hpp"

#include <gtest/gtest.h>

#include "agent/log.hpp"
#include "platform/failure.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"
#include "build_info.h"

using namespace kavrel::agent;
using kavrel::test::ScopedEnv;

// What the service waits with its own floor (ServiceIntervals' default).
TEST(HeartbeatInterval, ParsesWholeNumbersWithAFloorOf30) {
  const auto service_interval = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(heartbeat_interval(ServiceIntervals{}.heartbeat_floor))
        .count();
  };
  const std::pair<std::optional<std::string>, long long> good[] = {
      {std::nullopt, 60}, {"10", 30},  {"0", 30},      {"-5", 30},
      {" 45 ", 45},       {"+45", 45}, {"3600", 3600}, {"99999999999999999999999", 100LL * 365 * 24 * 3600},
  };
  for (const auto& [text, seconds] : good) {
    ScopedEnv env{{"KAVREL_HEARTBEAT_INTERVAL", text}};
    EXPECT_EQ(service_interval(), seconds) << text.value_or("<unset>");
  }
  for (const char* bad : {"60.0", "", "sixty", "+", "4 5", "0x10"}) {
    ScopedEnv env{{"KAVREL_HEARTBEAT_INTERVAL", bad}};
    EXPECT_THROW(service_interval(), kavrel::Failure) << bad;
  }
}

// The service's own floor comes from its intervals: the program's 30 s, or a
// test's shorter one.
TEST(HeartbeatInterval, FloorComesFromTheServiceIntervals) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    std::optional<std::string> text;
    milliseconds floor;
    milliseconds interval;
  } cases[] = {
      {std::nullopt, seconds(30), seconds(60)},
      {"10", seconds(30), seconds(30)},
      {"45", seconds(30), seconds(45)},
      {"1", seconds(1), seconds(1)},
      {"0", seconds(1), seconds(1)},
      {"-5", milliseconds(200), milliseconds(200)},
      {"3", seconds(1), seconds(3)},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"KAVREL_HEARTBEAT_INTERVAL", c.text}};
    EXPECT_EQ(heartbeat_interval(c.floor), c.interval) << c.text.value_or("<unset>");
  }
  ScopedEnv env{{"KAVREL_HEARTBEAT_INTERVAL", "sixty"}};
  EXPECT_THROW(heartbeat_interval(seconds(1)), kavrel::Failure);
}

TEST(StopEventTest, SetCutsAWaitShortAndStaysSet) {
  StopEvent event;
  // Nobody has set the event yet, so the wait runs out and returns false.
  EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(1)));
  std::thread setter([&] { event.set(); });
  // Returns true whether the thread sets the event before or during the wait. If setting it did
  // not wake the waiter, the test would hang here for an hour.
  EXPECT_TRUE(event.wait_for(std::chrono::hours(1)));
  // The thread holds a reference to the event, so it has to end before the event is destroyed.
  setter.join();
  // A wait does not use the signal up, so several waiters can see the same stop.
  EXPECT_TRUE(event.is_set());
}

TEST(RunAgent, StopSetBeforeStartLogsStartAndStopOnly) {
  const auto dir = kavrel::test::fresh_dir("run-agent-stopped") / "logs";
  reset_logging_for_tests();
  configure_logging({dir});
  ScopedEnv env{{"KAVREL_HEARTBEAT_INTERVAL", std::nullopt}, {"KAVREL_API_URL", "https://127.0.0.1:9/telemetry"}};
  auto stop = std::make_shared<StopEvent>();
  stop->set();
  ServiceIntervals intervals;
  intervals.tasks_folder = dir.parent_path() / "tasks";
  EXPECT_EQ(run_agent(stop, intervals), 0);
  const auto lines = kavrel::test::split_lines(kavrel::test::read_file(dir / "agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO Kavrel Agent " KAVREL_AGENT_VERSION " started"));
  EXPECT_TRUE(lines[1].ends_with(" INFO Kavrel Agent stopped"));
  reset_logging_for_tests();
}

TEST(RunAgent, BadIntervalIsAStartUpErrorWithNothingLogged) {
  const auto dir = kavrel::test::fresh_dir("run-agent-bad-interval") / "logs";
  reset_logging_for_tests();
  configure_logging({dir});
  ScopedEnv env{{"KAVREL_HEARTBEAT_INTERVAL", "60.0"}};
  // With no options this is service mode, which reads the interval before it logs its start line.
  // The bad value therefore ends the program with an empty log.
  EXPECT_NE(agent_main({"kavrel_agent"}), 0);
  EXPECT_EQ(kavrel::test::read_file(dir / "agent.log"), "");
  reset_logging_for_tests();
}

TEST(CommandLine, ExitStatuses) {
  // The first word is the program's name, as in argv. Status 2 stands for a command line that was
  // refused, 0 for help.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"kavrel_agent", "--bogus"}, 2},
      {{"kavrel_agent", "positional"}, 2},
      {{"kavrel_agent", "--backup-task"}, 2},
      {{"kavrel_agent", "--once=yes"}, 2},
      {{"kavrel_agent", "--help"}, 0},
      {{"kavrel_agent", "-h"}, 0},
      // The backup child wins over --once; until backups exist it answers 1.
      {{"kavrel_agent", "--once", "--backup-task", "req.json"}, 1},
  };
  // Each case has at least two words, so args[1] exists for the message.
  for (const auto& [args, status] : cases) EXPECT_EQ(agent_main(args), status) << args[1];
}

// The mode each command line selects, whatever the order of its words: a
// word that looks like an option is never the value of --backup-task.
TEST(CommandLine, ModesAndRejections) {
  struct Case {
    std::vector<std::string> words;
    Mode mode;
    std::string backup_task;
    kavrel::agent::DeviceIdentity endpoint = {};
  };
  const Case cases[] = {
      {{}, Mode::service, ""},
      {{"--once"}, Mode::once, ""},
      {{"--once", "--once"}, Mode::once, ""},
      {{"--backup-task", "req.json"}, Mode::backup_child, "req.json"},
      {{"--backup-task=req.json"}, Mode::backup_child, "req.json"},
      {{"--backup-task", "req.json", "--once"}, Mode::backup_child, "req.json"},
      {{"--once", "--backup-task", "req.json"}, Mode::backup_child, "req.json"},
      {{"--backup-task", "-"}, Mode::backup_child, "-"},
      {{"--backup-task", "-5"}, Mode::backup_child, "-5"},
      {{"--backup-task=--once"}, Mode::backup_child, "--once"},
      // An empty value selects no backup child: the next mode applies.
      {{"--backup-task", ""}, Mode::service, ""},
      {{"--backup-task", "", "--once"}, Mode::once, ""},
      {{"--backup-task=", "--once"}, Mode::once, ""},
      {{"--once", "--backup-task="}, Mode::once, ""},
      // An option after --backup-task is not its value.
      {{"--backup-task", "--once"}, Mode::rejected, ""},
      {{"--backup-task", "--help"}, Mode::rejected, ""},
      {{"--backup-task", "-h"}, Mode::rejected, ""},
      {{"--backup-task", "--bogus"}, Mode::rejected, ""},
      {{"--once", "--backup-task"}, Mode::rejected, ""},
      {{"--backup-task", "a", "b"}, Mode::rejected, ""},
      {{"--once=1"}, Mode::rejected, ""},
      {{"--bogus"}, Mode::rejected, ""},
      {{"--once", "x.json"}, Mode::rejected, ""},
      // The endpoint's codes go with a backup child only.
      {{"--backup-task", "req.json", "--organization-code=ACME", "--device-number=42"},
       Mode::backup_child,
       "req.json",
       {"ACME", "42"}},
      {{"--device-number=-7", "--backup-task=req.json", "--organization-code="},
       Mode::backup_child,
       "req.json",
       {"", "-7"}},
      {{"--organization-code=ACME"}, Mode::rejected, ""},
      {{"--once", "--device-number=42"}, Mode::rejected, ""},
      {{"--organization-code", "ACME", "--backup-task=req.json"}, Mode::rejected, ""},
      // Help acts where it stands, before a later missing value; words the
      // parser does not know are refused only once all have been read.
      {{"--help", "--backup-task"}, Mode::help, ""},
      {{"--bogus", "--help"}, Mode::help, ""},
      {{"--once", "-h", "--bogus"}, Mode::help, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"kavrel_agent"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const CommandLine command = parse_command_line(args);
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(command.mode, c.mode) << shown << " " << command.output;
    EXPECT_EQ(command.backup_task, c.backup_task) << shown;
    EXPECT_EQ(command.endpoint.organization_code, c.endpoint.organization_code) << shown;
    EXPECT_EQ(command.endpoint.device_number, c.endpoint.device_number) << shown;
    if (c.mode == Mode::rejected) {
      EXPECT_NE(command.output.find("Usage: "), std::string::npos) << shown;
    }
    if (c.mode == Mode::help) {
      EXPECT_NE(command.output.find("Kavrel endpoint telemetry agent"), std::string::npos);
      EXPECT_EQ(command.output.find("backup-task"), std::string::npos) << "the option is hidden";
    }
  }
}
