// The agent-process query against the tasklist double: what it is asked and
// how its answers are read.
#include "tray/actions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "support/failure_of.hpp"

namespace kt = kavrel::tray;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::failure_kind_of;

namespace {

// On Windows the bare name, found beside the test program as beside the tray;
// elsewhere the double's own path.
std::string tasklist_program() { return kp::is_windows() ? "tasklist.exe" : std::string(KAVREL_BIN_DIR) + "/tasklist"; }

// Sets up the control folder and names it in the environment, where the started double finds it.
// Replies and calls are numbered by run, starting from 1.
struct DoubleDir {
  fs::path dir;
  explicit DoubleDir(const std::string& name) : dir(kp::to_path(KAVREL_TEST_TMP) / kp::to_path("tray_" + name)) {
    // Calls left by an earlier test run would otherwise be read as this run's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    kp::set_env("KAVREL_DOUBLE_DIR", kp::from_path(dir));
  }
  ~DoubleDir() { kp::unset_env("KAVREL_DOUBLE_DIR"); }
  // The stream is a temporary, so the file is complete and closed when the statement ends.
  void reply(int run, const nlohmann::json& answer) const {
    std::ofstream(dir / ("tasklist." + std::to_string(run) + ".reply.json"), std::ios::binary) << answer.dump();
  }
  // With exceptions turned off, a missing or broken file gives a discarded value, which the
  // caller's is_object check catches.
  nlohmann::json call(int run) const {
    std::ifstream in(dir / ("tasklist." + std::to_string(run)) / "call.json", std::ios::binary);
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
};

}  // namespace

TEST(TrayQuery, TasklistDoubleAnswers) {
  const DoubleDir d("tasklist_answers");
  const std::string row = "\"kavrel_agent.exe\",\"4242\",\"Services\",\"0\",\"12.345 K\"\r\n";
  const struct {
    nlohmann::json reply;
    bool running;
  } cases[] = {
      {{{"stdout", row}}, true},
      {{{"stdout", "INFO: No tasks are running which match the given criteria.\r\n"}}, false},
      {{{"stdout", row}, {"exit_code", 1}}, false},
      {{{"stderr", row}}, false},  // standard error is not looked at
  };
  int run = 0;
  // All replies are in place before the first query, and the numbering ties reply N to query N.
  for (const auto& c : cases) d.reply(++run, c.reply);
  run = 0;
  for (const auto& c : cases) {
    ++run;
    EXPECT_EQ(kt::task_is_running(tasklist_program()), c.running) << c.reply.dump();
    const nlohmann::json call = d.call(run);
    ASSERT_TRUE(call.is_object()) << "run " << run;
    auto argv = call["argv"].get<std::vector<std::string>>();
    ASSERT_FALSE(argv.empty());
    // The first item is the program itself, whose path depends on the platform.
    argv.erase(argv.begin());
    EXPECT_EQ(argv, (std::vector<std::string>{"/FI", "IMAGENAME eq kavrel_agent.exe", "/FO", "CSV", "/NH"}));
  }
}

TEST(TrayQuery, QueryFailures) {
  const DoubleDir d("tasklist_failures");
  d.reply(1, {{"stdout", "\"kavrel_agent.exe\",\"1\"\r\n"}, {"sleep_ms", 5000}});
  EXPECT_EQ(failure_kind_of([&] { kt::task_is_running(tasklist_program(), std::chrono::milliseconds(300)); }),
            "TimeoutError")
      << "a query past its limit counted as an answer";
  EXPECT_EQ(failure_kind_of([&] { kt::task_is_running(kp::from_path(d.dir / "no-such-tasklist.exe")); }), "OSError")
      << "a program that does not exist gave an answer";
}
