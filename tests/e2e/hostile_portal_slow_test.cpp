// The real agent in service mode against a hostile portal: each hostile
// answer to a telemetry report and to a task poll ends that cycle in its own
// failure within its limit (the real 20 s read time-out and 120 s call
// limit), or is logged and reported in its bounded form, both loops report
// again afterwards, the agent's memory and log stay bounded, and nothing but
// the log is written.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "support/agent_fixture.hpp"
#include "support/scratch.hpp"
#include "agent/log.hpp"
#include "support/gunzip.hpp"
#include "support/hostile_portal.hpp"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::test::HostilePortal;
using kavrel::test::HostileRequest;
using kavrel::test::Hostility;
using kavrel::test::Misbehaviour;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {

constexpr const char* TELEMETRY = "/telemetry";
constexpr const char* PENDING = "/agent/tasks/pending";

struct HostileCase {
  const char* name;
  Misbehaviour how;
  std::string failure;          // in both loops' failure lines, after their start ("": no failure)
  std::string windows_failure;  // when the Windows build fails otherwise ("" = the same)
  seconds limit;                // from the hostile request to the logged failure
  bool under_wine;              // also run with the Windows build
  // A case without failure: the ends of the lines it must log instead, and
  // the task ids of the reports that follow, in order.
  std::vector<std::string> logged = {};
  std::vector<std::string> reported_ids = {};
  bool telemetry_too = true;  // the telemetry call gets it too, not only the poll
  // The most memory the agent may hold, Linux and Windows (0: the bound of
  // every case).
  std::size_t max_peak_mb_linux = 0;
  std::size_t max_peak_mb_windows = 0;
  bool poll_too = true;  // the poll gets it too, not only the telemetry call
  // How the task reports are answered (soundly when none), and how many
  // of them come compressed.
  std::optional<Misbehaviour> report_how = std::nullopt;
  std::size_t compressed_reports = 0;
};

// A text of `count` U+0085 as the log shows it after the cut.
std::string shown_nel(std::size_t count) {
  std::string shown;
  for (std::size_t i = 0; i < kavrel::agent::LOG_MAX_OUTSIDE_CHARS; ++i) shown += "\\u0085";
  return shown + "... [" + std::to_string(count - kavrel::agent::LOG_MAX_OUTSIDE_CHARS) + " more characters cut]";
}

constexpr std::size_t HUGE_STATUS_CHARS = 1300000;

// The ids of the many_tasks answer.
std::vector<std::string> many_task_ids(std::size_t count, std::size_t nel_chars) {
  std::string nel;
  for (std::size_t i = 0; i < nel_chars; ++i) nel += "\xc2\x85";
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= count; ++i) ids.push_back("t" + std::to_string(i) + nel);
  return ids;
}

const HostileCase CASES[] = {
    // Only the poll goes on a kept connection: a report's body goes on a
    // connection of its own.
    {"HeldOnAKeptConnection",
     {Hostility::hold_on_kept_connection},
     "Read timed out: no data from the server for 20 seconds",
     "",
     seconds(20),
     true,
     {},
     {},
     false},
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
    // Trailers after a two-byte body, without end: memory grew by gigabytes.
    {"TrailerFlood",
     {Hostility::trailer_flood},
     "Refused an answer with more than 524288 bytes or 1000 lines of headers and trailers",
     "",
     seconds(0),
     true},
    {"SwitchingProtocols",
     {Hostility::switching_protocols},
     "HTTP 101 Switching Protocols for url: ",
     "",
     seconds(0),
     false},
    // 4 MB of members, under the body cap: minutes of one core to build.
    {"WideObject",
     {.what = Hostility::wide_object, .count = 350000},
     "answer: more than 10000 members or elements in one object or array",
     "",
     seconds(0),
     false},
    // 2.6 MB of NEL as the status and as a task id: each line is cut
    // before it is escaped, and the log keeps its start lines.
    {"HugeStatus",
     {.what = Hostility::huge_status, .count = HUGE_STATUS_CHARS},
     "",
     "",
     seconds(0),
     true,
     // A task id that no journal could keep is never run (nor reported).
     {" INFO Telemetry accepted: " + shown_nel(HUGE_STATUS_CHARS),
      " WARNING 1 task(s) with an id longer than 1024 bytes were not run"}},
    {"TaskIdsPast64Bits",
     {Hostility::big_task_ids},
     "",
     "",
     seconds(0),
     false,
     {" INFO Task 18446744073709551616 reported with exit code 1",
      " INFO Task 12345678901234567890123 reported with exit code 1", " INFO Task 1e2 reported with exit code 1"},
     {kavrel::test::BIG_TASK_IDS[0], kavrel::test::BIG_TASK_IDS[1], kavrel::test::BIG_TASK_IDS[2]},
     false},
    // 260 KB: 10,000 numbers under one key of 20,000 characters. The text
    // of each number, kept with a pointer that spelt the key in full, took
    // the agent to 300 MB (the Windows agent to 426 MB).
    {"NumbersUnderALongKey",
     {.what = Hostility::numbers_under_long_key, .size = 10000, .count = 20000},
     "",
     "",
     seconds(0),
     true,
     {" INFO Task 1e0 reported with exit code 1"},
     {"1e0"},
     false,
     40,
     120},
    // The connection closes once the report was read: the body is never
    // sent again (libcurl took a kept connection closed so for a stale one
    // and sent it once more, and the report was stored twice).
    {"ClosedAfterReadingTheTelemetryReport",
     {Hostility::close_after_read},
     "Server returned nothing (no headers, no data) (52)",
     "Failure when receiving data from the peer (56)",
     seconds(0),
     true,
     {},
     {},
     true,
     0,
     0,
     false},
    // Every poll answer announces gzip and every compressed report gets a
    // 400: each report goes once more plain and is delivered, and the later
    // reports go plain from the start. Reports were lost and the poll ended.
    {"CompressedReportsRefusedWith400",
     {.what = Hostility::many_tasks, .count = 3},
     "",
     "",
     seconds(0),
     true,
     {" INFO Task t1 reported with exit code 1", " INFO Task t2 reported with exit code 1",
      " INFO Task t3 reported with exit code 1"},
     {"t1", "t2", "t3"},
     false,
     0,
     0,
     true,
     Misbehaviour{.what = Hostility::refuse_compressed, .times = 0, .status = 400},
     1},
    // 300 tasks in one poll, each id 500 U+0085 (as long as the journal
    // keeps): the log takes the first records and one summary, not 6 KB per
    // task (2,000 such tasks wrote 12 MB of log in one poll). Each task
    // gives two records, its outcome and its report.
    {"ManyTasksWithLongIds",
     {.what = Hostility::many_tasks, .count = 300, .id_chars = 500},
     "",
     "",
     seconds(0),
     true,
     {" WARNING 580 more records of this poll's tasks were not written (at most 20 per poll)"},
     many_task_ids(300, 500),
     false,
     0,
     0,
     true,
     std::nullopt,
     300},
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
  if (c.telemetry_too) front.misbehave(TELEMETRY, how);
  if (c.poll_too) front.misbehave(PENDING, how);
  if (c.report_how) front.misbehave("/agent/tasks/report", *c.report_how);

  // The usual environment, pointed at the hostile portal.
  kavrel::devportal::Portal unused{portal_certificates()};
  EnvChanges env = agent_env(build, unused, home);
  env["KAVREL_API_URL"] = front.telemetry_url(portal_host(build));
  // The agent with 1-second poll and heartbeat floors, reporting every
  // 2 seconds: the loops' own waits do not stretch the case.
  env["KAVREL_HEARTBEAT_INTERVAL"] = "2";
  // A TLS key log asked for by the environment is never written.
  std::vector<std::string> argv = agent_argv(build, {}, home, Program::quick_agent);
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
  const auto wait_for_line = [&](const std::string& text, std::size_t after, seconds timeout,
                                 const std::string& then = "") -> std::optional<std::size_t> {
    const auto until = Clock::now() + timeout;
    do {
      const auto lines = split_lines(read_file(log));
      for (std::size_t i = after; i < lines.size(); ++i)
        if (const std::size_t at = lines[i].find(text);
            at != std::string::npos && lines[i].find(then, at + text.size()) != std::string::npos)
          return i + 1;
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
    if ((path == TELEMETRY && !c.telemetry_too) || (path == PENDING && !c.poll_too)) continue;
    const auto hostile = hostile_request(path);
    ASSERT_TRUE(hostile) << "no hostile answer was given";
    hostile_index[path] = hostile->index;
    if (failure.empty()) continue;
    const auto logged = wait_for_line(line_text, 0, c.limit + slack, failure);
    ASSERT_TRUE(logged) << read_file(log).substr(0, 20000);
    if (path == TELEMETRY) telemetry_failed_line = *logged;
    // A time limit ends the call when it is reached, not before.
    if (c.limit.count() > 0) {
      EXPECT_GE(Clock::now() - hostile->received, c.limit - seconds(1));
    }
  }
  for (const auto& line : c.logged) {
    const auto logged = wait_for_line(line, 0, seconds(30) + slack);
    ASSERT_TRUE(logged) << line.substr(0, 200) << "\n" << read_file(log).substr(0, 20000);
    if (line.starts_with(" INFO Telemetry accepted: ")) telemetry_failed_line = *logged;
  }
  // Both loops carry on: a sound report and a sound poll after the failures.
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
  std::size_t max_peak_mb = build == Build::Windows ? 400u : 96u;
  if (const std::size_t own = build == Build::Windows ? c.max_peak_mb_windows : c.max_peak_mb_linux; own != 0)
    max_peak_mb = own;
  EXPECT_LT(peak, max_peak_mb * 1024 * 1024) << peak / 1024 / 1024 << " MB";
  // The 300 answer's task is not run: no report went out. Tasks that are
  // run are reported under the id the portal wrote.
  std::vector<std::string> reported_ids;
  std::size_t compressed_reports = 0;
  for (const auto& r : front.requests()) {
    if (!r.path.ends_with("/agent/tasks/report")) continue;
    const bool compressed = r.header("Content-Encoding") == "gzip";
    compressed_reports += compressed;
    if (r.answered != Hostility::none) continue;  // refused: not delivered
    const auto body = compressed ? gunzip(r.body) : std::optional<std::string>(r.body);
    ASSERT_TRUE(body);
    reported_ids.push_back(nlohmann::json::parse(*body)["task_id"]);
  }
  EXPECT_EQ(compressed_reports, c.compressed_reports);
  EXPECT_EQ(reported_ids, c.reported_ids);
  // The log holds its first lines whatever the portal sent: nothing rotated.
  EXPECT_FALSE(fs::exists(fs::path(log) += ".1"));
  EXPECT_LT(fs::file_size(log), 200u * 1024);
  EXPECT_NE(split_lines(read_file(log)).at(0).find(" INFO Kavrel Agent "), std::string::npos);
  // Every line is one record of the agent's own: nothing the portal sent
  // starts a line of its own.
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+\] (INFO|WARNING|ERROR) .*)");
  for (const auto& line : split_lines(read_file(log))) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    EXPECT_FALSE(line.starts_with("2030-")) << line;
  }
  // Nothing written anywhere but the log and the agent's tasks folder (its
  // lock and its journal): no TLS key log, no stray file.
  std::vector<fs::path> written;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    // Wine keeps its own per-user files in the Linux home.
    const auto name = it->path().filename();
    if (build == Build::Windows && it.depth() == 0 && (name == ".config" || name == ".local")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && name == "tasks" && it->path().parent_path().filename() == "KavrelAgent") {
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
