// One poll of the task channel, in-process, against the test portal.
#include <gtest/gtest.h>

#include "agent/log.hpp"
#include "agent/tasks.hpp"
#include "platform/failure.hpp"
#include "support/agent_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch.hpp"
#include "build_info.h"

namespace fs = std::filesystem;
using namespace kavrel::test;
using kavrel::devportal::Portal;
using kavrel::devportal::Reply;
using nlohmann::ordered_json;

namespace {

// Drives single polls of the task channel in this process and checks them from outside: by the
// requests the portal recorded, the lines in the agent's log and, where a test holds one, the
// state of its TaskJournal. The setup gives each test its own log folder and points the agent's
// environment at the portal. A test then scripts or queues the portal's answers, polls, and
// compares. Tests about later cycles or stops call poll_and_execute_tasks with their own journal
// instead of poll(), because results are carried from one cycle to the next in that journal.
class TaskChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the running test's name, so the tests that compare the whole log see only
    // their own lines.
    dir = fresh_dir(std::string("tasks-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) / "logs";
    kavrel::agent::reset_logging_for_tests();
    kavrel::agent::configure_logging({dir});
    env.set("KAVREL_API_URL", portal.telemetry_url());
    env.set("KAVREL_DEVICE_TOKEN", "tok-9");
    // The spaces and lower case matter: the tests expect ACME and PC-1 in the query, which shows
    // that the codes are trimmed and upper-cased before they are sent.
    env.set("KAVREL_ORGANIZATION_CODE", " acme ");
    env.set("KAVREL_DEVICE_NUMBER", "pc-1");
    env.set("KAVREL_CA_BUNDLE", portal_certificates().ca.cert.string());
  }
  void TearDown() override { kavrel::agent::reset_logging_for_tests(); }

  // The body goes out exactly as given under a 200, so a test can also send text that is not JSON.
  void pending(const std::string& body) { portal.script("/agent/tasks/pending", Reply{200, body, "application/json"}); }
  void poll() { kavrel::agent::poll_and_execute_tasks(client); }
  // Gives the exception's text, or an empty string when the poll went through; callers read empty
  // as success.
  std::string poll_failure() {
    try {
      poll();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Holds every report that arrived, in order, including those the portal answered with an error.
  std::vector<ordered_json> reports() {
    std::vector<ordered_json> out;
    for (const auto& r : portal.requests("/agent/tasks/report")) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> log_lines() { return split_lines(read_file(dir / "agent.log")); }

  // Members are destroyed in reverse order, so the client and the environment go while the portal
  // still exists.
  Portal portal{portal_certificates()};
  kavrel::platform::http::Client client;
  ScopedEnv env;
  fs::path dir;
};

}  // namespace

TEST_F(TaskChannel, CallsCarryIdentityAndHeaders) {
  portal.queue_task("ACME", "PC-1", {{"id", 42}, {"action", "scan_inventory"}});
  poll();
  const auto requests = portal.requests();
  // One GET for the poll and one POST for the report; a retry or second poll would break the
  // count.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.query, "organization_code=ACME&device_number=PC-1") << r.target;
    EXPECT_EQ(r.header("X-Device-Token"), "tok-9");
    EXPECT_EQ(r.header("User-Agent"), "KavrelAgent/" KAVREL_AGENT_VERSION);
  }
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/kavrel-api/api/v1/agent/tasks/pending");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/kavrel-api/api/v1/agent/tasks/report");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // The client sends back the cookie the portal set on the first answer.
  ASSERT_FALSE(requests[0].set_cookie.empty());
  // Only the part before the first semicolon is compared, since a client returns the name and
  // value but not attributes such as Path.
  EXPECT_NE(requests[1].header("Cookie").value_or("").find(
                requests[0].set_cookie.substr(0, requests[0].set_cookie.find(';'))),
            std::string::npos);
  const auto report = requests[1].json();
  // The comparison is on the dumped text, so key order counts too, and the numeric id 42 must come
  // back as the string "42".
  EXPECT_EQ(
      report.dump(),
      R"({"task_id":"42","status":"executed","exit_code":0,"stdout":"Inventory refreshed: 0 programs","stderr":""})");
}

TEST_F(TaskChannel, TasksRunAndAreReportedInOrder) {
  // Action names are matched as they stand: "Scan_Inventory" is refused for its case, and " reboot
  // " keeps its spaces in the message. A task without an id still runs and is reported under an
  // empty one.
  pending(R"([{"id": 7, "action": "Scan_Inventory"}, {"action": "scan_inventory", "parameters": [1]},
              {"id": "t-3"}, {"id": 9, "action": " reboot "}])");
  poll();
  const auto got = reports();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["task_id"], "7");
  EXPECT_EQ(got[0]["status"], "failed");
  EXPECT_EQ(got[0]["stderr"], "Unsupported agent task: Scan_Inventory");
  EXPECT_EQ(got[1]["task_id"], "");
  EXPECT_EQ(got[1]["status"], "executed");
  EXPECT_EQ(got[2]["stderr"], "Unsupported agent task: ");
  EXPECT_EQ(got[3]["stderr"], "Unsupported agent task:  reboot ");
  // Each outcome is logged once the task ends, before its report is tried.
  const auto lines = log_lines();
  // The double space in "Task  finished" is the empty id of the second task.
  const char* expected[] = {"Task 7 finished with exit code 1",   "Task 7 reported with exit code 1",
                            "Task  finished with exit code 0",    "Task  reported with exit code 0",
                            "Task t-3 finished with exit code 1", "Task t-3 reported with exit code 1",
                            "Task 9 finished with exit code 1",   "Task 9 reported with exit code 1"};
  // This has to be an ASSERT: with more lines than expected, the loop below would read past the
  // end of the array.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].ends_with(std::string(" INFO ") + expected[i])) << lines[i];
}

TEST_F(TaskChannel, PendingAnswersThatRunNothing) {
  // The flag says whether the poll must throw. An empty array, object or JSON string counts as no
  // tasks, while an empty body, null, a number or a filled object is an error.
  const std::pair<std::string, bool> cases[] = {
      {"[]", false}, {"{}", false},  {R"("")", false}, {"", true}, {"not json", true}, {R"({"tasks": []})", true},
      {"5", true},   {"null", true},
  };
  for (const auto& [body, fails] : cases) {
    pending(body);
    EXPECT_EQ(!poll_failure().empty(), fails) << body;
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(read_file(dir / "agent.log"), "") << "a poll logs nothing itself";
}

TEST_F(TaskChannel, NonObjectElementEndsThePollAfterEarlierTasks) {
  pending(R"([{"id": 1, "action": "x"}, 5, {"id": 3, "action": "x"}])");
  EXPECT_FALSE(poll_failure().empty());
  const auto got = reports();
  // Elements are handled one by one: task 1 is already reported when the 5 throws, and task 3 is
  // not reached.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["task_id"], "1");
}

TEST_F(TaskChannel, FailedReportLeavesLaterTasksRunAndReportedNextCycle) {
  kavrel::agent::TaskJournal journal;
  pending(R"([{"id": 1, "action": "scan_inventory"}, {"id": 2, "action": "scan_inventory"}])");
  // The 500 meets only the first report; the second is accepted, which is why just task 1 stays
  // unreported below.
  portal.script("/agent/tasks/report", Reply::json(500, {{"error", "down"}}));
  std::string failure;
  try {
    kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The portal refused the first report: the second task still ran, and its
  // report went out, once the poll is through the failure is thrown.
  EXPECT_NE(failure.find("500"), std::string::npos) << failure;
  auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["task_id"], "2");
  ASSERT_EQ(journal.unreported().size(), 1u);
  EXPECT_EQ(journal.unreported()[0].task_id, "1");
  // The next cycle sends the refused result first and then polls; the same
  // tasks handed out again are reported, never run again.
  pending(R"([{"id": 2, "action": "scan_inventory"}, {"id": 1, "action": "scan_inventory"}])");
  kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config());
  got = reports();
  // Two reports came from the first cycle. The second adds task 1 sent again before the poll, then
  // tasks 2 and 1 as the poll lists them: indexes 2, 3 and 4.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2]["task_id"], "1");
  EXPECT_TRUE(journal.unreported().empty());
  const auto keys = portal.requests("/agent/tasks/report");
  // The key belongs to the task, not to the sending: reports 0, 2 and 4 are task 1, and reports 1
  // and 3 are task 2.
  EXPECT_EQ(keys[0].header("Idempotency-Key"), keys[2].header("Idempotency-Key"));
  EXPECT_EQ(keys[0].header("Idempotency-Key"), keys[4].header("Idempotency-Key"));
  EXPECT_EQ(keys[1].header("Idempotency-Key"), keys[3].header("Idempotency-Key"));
  std::size_t finished = 0;
  for (const auto& line : log_lines()) finished += line.find(" finished with exit code ") != std::string::npos;
  EXPECT_EQ(finished, 2u) << "each task ran once";
}

TEST_F(TaskChannel, RefusedOrMisconfiguredPollsMakeNoOrOneCall) {
  portal.script("/agent/tasks/pending", Reply::json(401, {{"detail", "bad token"}}));
  EXPECT_NE(poll_failure().find("401"), std::string::npos);
  EXPECT_EQ(portal.requests().size(), 1u);

  env.set("KAVREL_API_URL", portal.url("/kavrel-api/api/v1/status"));
  EXPECT_EQ(poll_failure(), "KAVREL_API_URL must end with /telemetry");
  env.set("KAVREL_API_URL", "http://127.0.0.1:1/telemetry");
  EXPECT_EQ(poll_failure(), "KAVREL_API_URL must use HTTPS");
  // Still the one request from the 401: both bad URLs are turned down before anything reaches the
  // portal.
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST_F(TaskChannel, UnsetIdentityIsSentEmpty) {
  env.set("KAVREL_DEVICE_TOKEN", std::nullopt);
  env.set("KAVREL_DEVICE_NUMBER", std::nullopt);
  poll();
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "organization_code=ACME&device_number=");
  // The header goes out with an empty value; the portal's parser drops
  // empty headers, so all it can show is that no token arrived.
  EXPECT_EQ(requests[0].header("X-Device-Token").value_or(""), "");
}

TEST_F(TaskChannel, ResultsSentAgainStopAtAServerErrorAndARefusalIsFinal) {
  // Builds a journal with three finished results not yet reported, so each status below starts
  // from the same state. EXPECT is used because a gtest ASSERT cannot stand in a function that
  // returns a value.
  const auto with_results = [] {
    kavrel::agent::TaskJournal journal;
    for (const char* id : {"a", "b", "c"}) {
      EXPECT_TRUE(journal.begin(id, "x"));
      journal.finish(id, {1, "", "Unsupported agent task: x"});
    }
    return journal;
  };
  // The portal not taking reports now: one report, no poll, the cycle fails.
  for (const int status : {500, 503, 429, 408}) {
    portal.clear_requests();
    auto journal = with_results();
    portal.script("/agent/tasks/report", Reply::json(status, {{"error", "busy"}}));
    std::string failure;
    try {
      kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(std::to_string(status)), std::string::npos) << status << ": " << failure;
    EXPECT_EQ(portal.requests("/agent/tasks/report").size(), 1u) << status;
    EXPECT_TRUE(portal.requests("/agent/tasks/pending").empty()) << status;
    // All three remain, including the one just tried, so a later cycle can send them again.
    EXPECT_EQ(journal.unreported().size(), 3u) << status;
    portal.clear_scripts();
  }
  // A client error is the portal's last word on that report: the others go
  // on, the poll follows, and it is never sent again nor run again.
  portal.clear_requests();
  auto journal = with_results();
  portal.script("/agent/tasks/report", Reply::json(400, {{"error", "bad report"}}));
  // Not wrapped in a try: a refused report must not make the cycle fail, and an exception here
  // would fail the test.
  kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config());
  EXPECT_EQ(portal.requests("/agent/tasks/report").size(), 3u);
  EXPECT_EQ(portal.requests("/agent/tasks/pending").size(), 1u);
  EXPECT_TRUE(journal.unreported().empty());
  // An empty unreported() covers accepted and refused results alike, so the state is checked to
  // tell them apart.
  EXPECT_EQ(journal.find("a")->state, kavrel::agent::TaskState::refused);
  pending(R"([{"id": "a", "action": "x"}])");
  kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config());
  // Still three: task "a" handed out again is neither run nor reported, because the journal
  // remembers the refusal.
  EXPECT_EQ(portal.requests("/agent/tasks/report").size(), 3u);
  std::size_t refusals = 0, runs = 0;
  for (const auto& line : log_lines()) {
    refusals += line.find("Task a: the portal refused its report (HTTP 400") != std::string::npos;
    runs += line.find("Task a finished") != std::string::npos;
  }
  EXPECT_EQ(refusals, 1u);
  // The results were written straight into the journal, so a "finished" line for "a" could only
  // come from a real run.
  EXPECT_EQ(runs, 0u);
}

TEST_F(TaskChannel, AStopStartsNoMoreTasks) {
  kavrel::agent::TaskJournal journal;
  pending(R"([{"id": 1, "action": "x"}, {"id": 2, "action": "x"}, {"id": 3, "action": "x"}])");
  kavrel::agent::ChannelOptions options;
  // The stop comes while the first task is reported.
  options.should_stop = [&] { return !portal.requests("/agent/tasks/report").empty(); };
  kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config(), options);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(journal.find("1"));
  EXPECT_FALSE(journal.find("2")) << "left to the portal";
  EXPECT_FALSE(journal.find("3"));
  // Stopped before the poll: nothing is asked for.
  portal.clear_requests();
  options.should_stop = [] { return true; };
  kavrel::agent::poll_and_execute_tasks(client, journal, kavrel::agent::read_config(), options);
  EXPECT_TRUE(portal.requests("/agent/tasks/pending").empty());
}
