#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "doubles/double_control.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "platform/process_detail.hpp"
#include "support/failure_of.hpp"

namespace kp = kavrel::platform;
using kavrel::Failure;
using nlohmann::json;
namespace fs = std::filesystem;
using kavrel::test::double_program;
using kavrel::test::DoubleDir;
using kavrel::test::failure_kind_of;
using namespace std::chrono_literals;

namespace {

using kavrel::test::hex;

// Arguments that the C-runtime rules must carry through unchanged, with the
// text each one must become on the command line.
const std::vector<std::pair<std::string, std::string>> kTrickyArguments = {
    {"", "\"\""},
    {"plain", "plain"},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {" lead and trail ", "\" lead and trail \""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\\\""},
    {"a\\\"b", "a\\\\\\\"b"},
    {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    {"C:\\dir\\", "C:\\dir\\"},
    {"trail\\\\", "trail\\\\"},
    {"in\\side", "in\\side"},
    {"{$x = 1; $y = 'z'}", "\"{$x = 1; $y = 'z'}\""},
    {"a|b^c&d<e>f", "a|b^c&d<e>f"},
    {"%PATH%", "%PATH%"},
    {"line\nbreak", "line\nbreak"},
    {"Informes \xC3\xA1\xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\"Informes \xC3\xA1\xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
};

}  // namespace

TEST(Process, JoinsArgumentsByTheRuntimeRules) {
  for (const auto& [arg, expected] : kTrickyArguments) {
    EXPECT_EQ(kp::join_command_line({arg}), expected) << arg;
  }
  EXPECT_EQ(kp::join_command_line({"prog", "a b", "", "c"}), "prog \"a b\" \"\" c");
}

TEST(Process, ArgumentsRoundTripIntoTheChild) {
  DoubleDir doubles("process_round_trip");
  std::vector<std::string> argv = {double_program("powershell")};
  for (const auto& [arg, expected] : kTrickyArguments) argv.push_back(arg);
  argv.push_back("-Command");
  argv.push_back("$s = \"a \\\"b\\\" \\\\\"; Write-Output {x} | Out-String ^ \\");
  const kp::CapturedRun run = kp::run_captured(argv, 30s);
  EXPECT_EQ(run.exit_code, 0u);
  const auto call = doubles.call("powershell", 1);
  ASSERT_TRUE(call.is_object());
  const auto received = call["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(received.size(), argv.size());
  for (size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(received[i], argv[i]) << "argument " << i;
  EXPECT_EQ(call["script"], argv.back());
  if (kp::is_windows()) {
    EXPECT_EQ(call["command_line"], kp::join_command_line(argv));
  }
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  DoubleDir doubles("process_streams");
  struct Case {
    nlohmann::json reply;
    bool decode;
    std::uint32_t exit_code;
    std::string out, err;
    bool windows_only;
  };
  const std::vector<Case> cases = {
      {{{"stdout", "out\r\nline2\rline3\n"}, {"stderr", "err\r\n"}, {"exit_code", 20}},
       true,
       20,
       "out\nline2\nline3\n",
       "err\n",
       false},
      {{{"stdout", "keep\r\nbytes\r"}, {"exit_code", 0}}, false, 0, "keep\r\nbytes\r", "", false},
      {{{"stdout", ""}, {"exit_code", 255}}, true, 255, "", "", false},
      // Code page 1252: e-acute, euro sign, CR LF.
      {{{"stdout_hex", hex("caf\xE9 \x80\r\n")}}, true, 0, "caf\xC3\xA9 \xE2\x82\xAC\n", "", true},
      {{{"exit_code", 0xC0000005u}}, true, 0xC0000005u, "", "", true},
  };
  int run = 0;
  for (const auto& c : cases) {
    if (c.windows_only && !kp::is_windows()) continue;
    doubles.reply("rustdesk", c.reply, ++run);
    const kp::CapturedRun result = kp::run_captured({double_program("rustdesk")}, 30s, {.decode = c.decode});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.reply.dump();
    EXPECT_EQ(result.stdout_text, c.out) << c.reply.dump();
    EXPECT_EQ(result.stderr_text, c.err) << c.reply.dump();
  }
}

// The child's own priority, as it reads it itself: below normal only when
// asked for.
TEST(Process, StartsTheChildAtTheRequestedPriority) {
  if (!kp::is_windows()) GTEST_SKIP() << "programs are started below normal on Windows only";
  DoubleDir doubles("process_priority");
  kp::run_captured({double_program("rustdesk")}, 30s);
  kp::run_captured({double_program("rustdesk")}, 30s, {.priority = kp::ProcessPriority::below_normal});
  EXPECT_EQ(doubles.call("rustdesk", 1)["below_normal_priority"], false);
  EXPECT_EQ(doubles.call("rustdesk", 2)["below_normal_priority"], true);
  EXPECT_FALSE(kp::runs_below_normal_priority()) << "the caller keeps its own";
}

TEST(Process, ReadsLargeOutputOnBothStreams) {
  DoubleDir doubles("process_large");
  const std::string chunk = "0123456789abcdef0123456789abcde\n";
  doubles.reply("powershell", {{"stdout", chunk}, {"stderr", chunk}, {"repeat", 1 << 16}});
  const kp::CapturedRun run = kp::run_captured({double_program("powershell")}, 60s);
  EXPECT_EQ(run.stdout_text.size(), chunk.size() << 16);
  EXPECT_EQ(run.stderr_text.size(), chunk.size() << 16);
  EXPECT_EQ(run.stdout_text.substr(0, chunk.size()), chunk);
}

// A bound on what is kept: the last bytes of each stream, the whole stream
// read all the same (the program ends, it is not blocked on a full pipe).
TEST(Process, KeepsOnlyTheLastBytesOfEachStreamWhenBounded) {
  DoubleDir doubles("process_kept");
  std::string chunk = "0123456789abcdef0123456789abcde\n";
  doubles.reply("powershell", {{"stdout", chunk}, {"stderr", "e" + chunk}, {"repeat", 1 << 15}, {"exit_code", 3}});
  const kp::CapturedRun run =
      kp::run_captured({double_program("powershell")}, 60s, {.decode = false, .kept_bytes = 1000});
  EXPECT_EQ(run.exit_code, 3u);
  ASSERT_EQ(run.stdout_text.size(), 1000u);
  ASSERT_EQ(run.stderr_text.size(), 1000u);
  std::string whole_out, whole_err;
  for (int i = 0; i < (1 << 15); ++i) whole_out += chunk, whole_err += "e" + chunk;
  EXPECT_EQ(run.stdout_text, whole_out.substr(whole_out.size() - 1000));
  EXPECT_EQ(run.stderr_text, whole_err.substr(whole_err.size() - 1000));
}

TEST(Process, KeptTextIsTheLastBytesWhateverThePieces) {
  const struct {
    std::vector<std::string> pieces;
    std::size_t kept;
  } cases[] = {{{"abc", "def", "g"}, 4}, {{"abcdefgh"}, 3}, {{"ab", "cdefghijk", "l"}, 5},
               {{"", "x"}, 1},           {{"abc"}, 0},      {{"abc", "de"}, 10}};
  for (const auto& c : cases) {
    std::string sink, whole;
    for (const auto& piece : c.pieces) {
      kp::append_kept(sink, piece.data(), piece.size(), c.kept);
      whole += piece;
      EXPECT_LE(sink.size(), 2 * c.kept + 1);
    }
    kp::keep_last(sink, c.kept);
    EXPECT_EQ(sink, whole.substr(whole.size() - std::min(whole.size(), c.kept)));
  }
}

// A time-out ends the program alone: what it started goes on. A program
// that ended on time while a process it left behind holds the pipes gives
// its result soon after its end.
TEST(Process, TimeOutEndsTheProgramAloneAndLeftBehindPipesDoNotHoldTheResult) {
  DoubleDir doubles("process_timeout");
  // Replies by argument, so that a run ended before its double got going
  // cannot shift the replies of the others. "sleeper" sleeps past its limit
  // with a process left behind that outlives the limit; "leaver" exits at
  // once but leaves a process behind that keeps both pipes open far longer
  // than the limit; "done" leaves one that lets go in time.
  std::ofstream(doubles.dir / "powershell.replies.json")
      << json::array({
                         {{"match", "sleeper"}, {"stdout", "partial"}, {"sleep_ms", 30000}, {"grandchild_ms", 5000}},
                         {{"match", "leaver"}, {"stdout", "early"}, {"exit_code", 7}, {"grandchild_ms", 9000}},
                         {{"match", "done"}, {"stdout", "done"}, {"grandchild_ms", 200}},
                     })
             .dump();
  const auto started = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    try {
      kp::run_captured({double_program("powershell"), "sleeper"}, 3000ms);
      ADD_FAILURE() << "sleeper did not time out";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind_text(), "TimeoutError");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "well before its left-behind process let go";
  });
  const kp::CapturedRun left = kp::run_captured({double_program("powershell"), "leaver"}, 60s);
  EXPECT_EQ(left.exit_code, 7u);
  EXPECT_EQ(left.stdout_text, "early");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the reads did not give up after the program's end";
  sleeper.join();
  const kp::CapturedRun run = kp::run_captured({double_program("powershell"), "done"}, 60s);
  EXPECT_EQ(run.stdout_text, "done");
  // Which run folder holds which call, and whether its left-behind process
  // woke up: every one did, none was ended with its parent.
  std::this_thread::sleep_until(started + 11s);
  std::map<std::string, int> run_of;
  for (int n = 1; n <= doubles.runs("powershell"); ++n) run_of[doubles.call("powershell", n)["argv"][1]] = n;
  auto folder = [&](const std::string& which) { return doubles.dir / ("powershell." + std::to_string(run_of[which])); };
  ASSERT_EQ(run_of.size(), 3u);
  EXPECT_TRUE(fs::exists(folder("done") / "lingered"));
  EXPECT_TRUE(fs::exists(folder("leaver") / "lingered"));
  EXPECT_TRUE(fs::exists(folder("sleeper") / "lingered"));
  EXPECT_FALSE(doubles.finished("powershell", run_of["sleeper"])) << "the program itself was ended";
}

// A process that is ended while it waits for a program (the agent, ended
// during an uninstall) takes nothing with it: the program and what the
// program left behind run to their end.
TEST(Process, WhatARunStartedOutlivesTheProcessThatStartedIt) {
  DoubleDir doubles("process_outlives");
  // The "agent": carries out its script, a captured run of the program,
  // and is ended while it waits for it.
  doubles.reply("powershell", {{"perform", true}, {"end_after_ms", 1500}});
  doubles.reply("rustdesk", {{"sleep_ms", 4000}, {"grandchild_ms", 6000}});
  kp::launch_detached({double_program("powershell"), "-Command", "rustdesk.exe --hold"});
  const auto until = std::chrono::steady_clock::now() + 30s;
  const fs::path program = doubles.dir / "rustdesk.1";
  while (!(fs::exists(program / "finished") && fs::exists(program / "lingered")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(doubles.call("rustdesk", 1).is_object()) << "the program was not started";
  EXPECT_FALSE(doubles.finished("powershell", 1)) << "the starting process was not ended while it waited";
  EXPECT_TRUE(fs::exists(program / "finished")) << "the program was ended with the process that started it";
  EXPECT_TRUE(fs::exists(program / "lingered")) << "what the program left behind was ended";
}

// No started program sees the device token, however the name is written;
// the rest of the environment reaches it.
TEST(Process, StartedProgramsDoNotGetTheDeviceToken) {
  DoubleDir doubles("process_withheld");
  const std::string spelling = kp::is_windows() ? "Kavrel_Device_Token" : std::string(kp::WITHHELD_VARIABLE);
  kp::set_env(spelling, "tok-secret");
  kp::run_captured({double_program("rustdesk")}, 30s);
  kp::launch_detached({double_program("rustdesk")});
  const auto detached = doubles.call("rustdesk", 2, 20s);
  kp::unset_env(spelling);
  const auto captured = doubles.call("rustdesk", 1);
  ASSERT_TRUE(captured.is_object());
  ASSERT_TRUE(detached.is_object());
  EXPECT_EQ(captured["device_token"], false);
  EXPECT_EQ(detached["device_token"], false);
  // KAVREL_DOUBLE_DIR came through, or the doubles would have written nothing.
}

// Variables handed to one run reach that program alone, in place of this
// process's own of the same name (however its name is written, on
// Windows); the caller's environment stays as it was. The device token is
// never one of them.
TEST(Process, ExtraVariablesReachTheProgramOnly) {
  DoubleDir doubles("process_extra_environment");
  kp::set_env("KAVREL_DOUBLE_PROBE", "parent");
  const std::string spelling = kp::is_windows() ? "Kavrel_Double_Probe" : "KAVREL_DOUBLE_PROBE";
  const struct {
    kavrel::NameValues extra;
    std::string seen;
  } cases[] = {
      {{}, "parent"},
      {{{spelling, "child value"}}, "child value"},
      {{{"KAVREL_OTHER", "x"}, {spelling, ""}}, ""},
  };
  int run = 0;
  for (const auto& c : cases) {
    kp::run_captured({double_program("rustdesk")}, 30s, {.extra_environment = c.extra});
    EXPECT_EQ(doubles.call("rustdesk", ++run)["probe_variable"], c.seen) << run;
    EXPECT_EQ(kp::get_env("KAVREL_DOUBLE_PROBE"), "parent") << run;
    EXPECT_FALSE(kp::get_env("KAVREL_OTHER").has_value()) << run;
  }
  kp::unset_env("KAVREL_DOUBLE_PROBE");

  const kavrel::NameValues refused[] = {
      {{kp::is_windows() ? "kavrel_device_token" : std::string(kp::WITHHELD_VARIABLE), "tok"}},
      {{"", "x"}},
      {{"A=B", "x"}},
      {{"A", std::string("x\0y", 3)}},
  };
  for (const auto& extra : refused) {
    EXPECT_EQ(
        failure_kind_of([&] { kp::run_captured({double_program("rustdesk")}, 30s, {.extra_environment = extra}); }),
        "ValueError")
        << extra[0].first;
  }
  EXPECT_EQ(doubles.runs("rustdesk"), run);
}

TEST(Process, ProgramThatCannotStartIsAnOperatingSystemError) {
  for (bool detached : {false, true}) {
    try {
      const std::vector<std::string> argv = {"kavrel-no-such-program.exe", "x"};
      if (detached) {
        kp::launch_detached(argv);
      } else {
        kp::run_captured(argv, 10s);
      }
      ADD_FAILURE() << "started a missing program";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind_text(), "OSError");
      EXPECT_FALSE(std::string(failure.what()).empty());
    }
  }
}

TEST(Process, DetachedLaunchReturnsWhileTheProgramRuns) {
  DoubleDir doubles("process_detached");
  doubles.reply("powershell", {{"sleep_ms", 10000}, {"stdout", "nobody reads this"}});
  kp::launch_detached({double_program("powershell"), "-Command", "a \"b\" c"});
  const auto call = doubles.call("powershell", 1, 20s);
  ASSERT_TRUE(call.is_object());
  EXPECT_EQ(call["script"], "a \"b\" c");
  EXPECT_FALSE(doubles.finished("powershell", 1));
}
