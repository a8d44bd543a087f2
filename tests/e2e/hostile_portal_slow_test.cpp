// The real agent in service mode against a hostile portal: each hostile
// answer to a telemetry report and to a task poll ends that cycle in its own
// failure within its limit (the real 20 s read time-out and 120 s call
// limit), both loops report again afterwards, the agent's memory stays
// bounded, and nothing but the log is written.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "support/agent_fixture.hpp"
#include "tools/dev_portal/hostile.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::HostilePortal;
using kavrel::devportal::HostileRequest;
using kavrel::devportal::Hostility;
using kavrel::devportal::Misbehaviour;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {

constexpr const char* TELEMETRY = "/telemetry";
constexpr const char* PENDING = "/agent/tasks/pending";

struct HostileCase {
  const char* name;
  Misbehaviour how;
  std::string failure;          // in both loops' failure lines
  std::string windows_failure;  // when the Windows build fails otherwise ("" = the same)
  seconds limit;                // from the hostile request to the logged failure
  bool under_wine;              // also run with the Windows build
};

const HostileCase CASES[] = {
    {"HeldOnAKeptConnection",
     {Hostility::hold_on_kept_connection},
     "Read timed out: no data from the server for 20 seconds",
     "",
     seconds(20),
     true},
    {"Drip", {Hostility::drip}, "Call timed out: no complete answer within 120 seconds", "", seconds(120), false},
    {"Oversize",
     {.what = Hostility::oversize, .size = 1024u * 1024 * 1024},
     "Refused an answer body larger than 4194304 bytes",
     "",
     seconds(0),
     true},
    // The Windows build unpacks nothing, so it offers no encoding at all.
    {"CompressedBomb",
     {.what = Hostility::compressed_bomb, .size = 256u * 1024 * 1024},
     "Refused an answer body larger than 4194304 bytes",
     "Refused an answer in a content encoding that was not offered (gzip)",
     seconds(0),
     true},
    {"UnofferedEncoding",
     {Hostility::unoffered_encoding},
     "Refused an answer in a content encoding that was not offered (br)",
     "",
     seconds(0),
     false},
    {"RedirectWithoutLocation",
     {Hostility::redirect_without_location},
     "HTTP 302 Found for url: ",
     "",
     seconds(0),
     false},
    {"MultipleChoicesWithTasks",
     {Hostility::multiple_choices},
     "HTTP 300 Multiple Choices for url: ",
     "",
     seconds(0),
     false},
    {"ForgedReasonPhrase",
     {Hostility::forged_reason},
     "HTTP 500 Oops\\x0d2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0\\xff\\xfe end for url: ",
     "",
     seconds(0),
     false},
};

using Param = std::tuple<Build, std::size_t>;

std::string name_of(const ::testing::TestParamInfo<Param>& info) {
  return build_name(std::get<0>(info.param)) + "_" + CASES[std::get<1>(info.param)].name;
}

// The largest peak memory among the processes of the child (under Wine,
// the Windows program is one of them).
std::size_t peak_memory_bytes(const Child& child) {
  std::size_t peak = 0;
  for (const pid_t pid : processes_marked(child.marker)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) peak = std::max<std::size_t>(peak, std::stoull(line.substr(6)) * 1024);
  }
  return peak;
}

class HostilePortalProgram : public ::testing::TestWithParam<Param> {};

}  // namespace

TEST_P(HostilePortalProgram, CycleFailsWithinItsLimitAndBothLoopsReportAgain) {
  const auto [build, index] = GetParam();
  const HostileCase& c = CASES[index];
  KAVREL_REQUIRE_BUILD(build);
  const std::string failure = build == Build::Windows && !c.windows_failure.empty() ? c.windows_failure : c.failure;

  const fs::path home = fresh_dir("hostile-" + name_of({GetParam(), 0}));
  fs::create_directories(home / "tmp");
  fs::create_directories(home / "cwd");
  HostilePortal front{portal_certificates()};
  Misbehaviour how = c.how;
  front.misbehave(TELEMETRY, how);
  front.misbehave(PENDING, how);

  // The usual environment, pointed at the hostile portal.
  kavrel::devportal::Portal unused{portal_certificates()};
  EnvChanges env = agent_env(build, unused, home);
  env["KAVREL_API_URL"] = front.telemetry_url(portal_host(build));
  env["KAVREL_HEARTBEAT_INTERVAL"] = "30";
  // A TLS key log asked for by the environment is never written.
  std::vector<std::string> argv = agent_argv(build, {}, home);
  const std::string key_log = agent_path(build, home / "tls-keys.log");
  if (build == Build::Linux) {
    env["TMPDIR"] = (home / "tmp").string();
    env["SSLKEYLOGFILE"] = key_log;
  } else {
    // Only the Windows program sees it: Wine's own TLS library, which
    // Windows does not have, would honour it from the Linux side.
    argv.insert(argv.begin() + 3, "SSLKEYLOGFILE=" + key_log);
  }
  Child agent = spawn(argv, env, home / "cwd");

  const fs::path log = agent_log(build, home);
  // The first moment at which the log holds a line with `text` after line
  // `after`; its line number.
  const auto wait_for_line = [&](const std::string& text, std::size_t after,
                                 seconds timeout) -> std::optional<std::size_t> {
    const auto until = Clock::now() + timeout;
    do {
      const auto lines = split_lines(read_file(log));
      for (std::size_t i = after; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < until);
    return std::nullopt;
  };
  const auto hostile_request = [&](const char* path) -> std::optional<HostileRequest> {
    const auto until = Clock::now() + seconds(90);
    do {
      for (const auto& r : front.requests())
        if (r.path.ends_with(path) && r.answered != Hostility::none) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < until);
    return std::nullopt;
  };

  // Wine and the PowerShell stand-ins add their own seconds.
  const seconds slack(build == Build::Windows ? 15 : 5);
  std::map<std::string, std::size_t> hostile_index;
  std::size_t telemetry_failed_line = 0;
  for (const auto& [path, line_text] :
       {std::pair{TELEMETRY, "ERROR Telemetry cycle failed: "}, std::pair{PENDING, "ERROR Command polling failed: "}}) {
    SCOPED_TRACE(path);
    const auto hostile = hostile_request(path);
    ASSERT_TRUE(hostile) << "no hostile answer was given";
    hostile_index[path] = hostile->index;
    const auto logged = wait_for_line(std::string(line_text) + failure, 0, c.limit + slack);
    ASSERT_TRUE(logged) << read_file(log);
    if (path == TELEMETRY) telemetry_failed_line = *logged;
    // A time limit ends the call when it is reached, not before.
    if (c.limit.count() > 0) {
      EXPECT_GE(Clock::now() - hostile->received, c.limit - seconds(1));
    }
  }
  // Both loops carry on: a sound report and a sound poll after the failures
  // (both loops wait 30 s after a cycle).
  for (const char* path : {TELEMETRY, PENDING}) {
    const auto until = Clock::now() + seconds(40) + slack;
    bool sound_later = false;
    while (!sound_later && Clock::now() < until) {
      for (const auto& r : front.requests())
        sound_later |= r.path.ends_with(path) && r.answered == Hostility::none && r.index > hostile_index[path];
      if (!sound_later) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(sound_later) << path << ": no sound call after the hostile one";
  }
  EXPECT_TRUE(wait_for_line("INFO Telemetry accepted: accepted", telemetry_failed_line, seconds(20))) << read_file(log);
  const std::size_t peak = peak_memory_bytes(agent);
  agent.kill();

  // Bounded: far below the 1 GiB body or the 256 MiB the bomb unpacks to.
  EXPECT_LT(peak, std::size_t{build == Build::Windows ? 400u : 96u} * 1024 * 1024);
  // The 300 answer's task is not run: no report went out.
  for (const auto& r : front.requests()) EXPECT_FALSE(r.path.ends_with("/agent/tasks/report")) << r.target;
  // Every line is one record of the agent's own: nothing the portal sent
  // starts a line of its own.
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) .*)");
  for (const auto& line : split_lines(read_file(log))) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    EXPECT_FALSE(line.starts_with("2030-")) << line;
  }
  // Nothing written anywhere but the log: no TLS key log, no stray file.
  std::vector<fs::path> written;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    // Wine keeps its own per-user files in the Linux home.
    const auto name = it->path().filename();
    if (build == Build::Windows && it.depth() == 0 && (name == ".config" || name == ".local")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) written.push_back(it->path());
  }
  EXPECT_EQ(written, std::vector<fs::path>{log});
}

std::vector<Param> params() {
  std::vector<Param> out;
  for (const Build build : {Build::Linux, Build::Windows})
    for (std::size_t i = 0; i < std::size(CASES); ++i)
      if (build == Build::Linux || CASES[i].under_wine) out.emplace_back(build, i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePortalProgram, ::testing::ValuesIn(params()), name_of);
