#include "agent/inventory.hpp"
#include "agent/config.hpp"
#include "agent/inventory_detail.hpp"
#include "agent/powershell_detail.hpp"
#include "agent/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "doubles/double_control.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
namespace ka = kavrel::agent;
namespace kd = kavrel::agent::detail;
namespace kp = kavrel::platform;
using kavrel::test::bin_dir;
using kavrel::test::double_program;
using kavrel::test::DoubleDir;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string powershell() { return kavrel::test::powershell_program(); }

const ordered_json kWindowsInfo = ordered_json::parse(
    R"j({"Edition":"Microsoft Windows 11 Pro","Version":"10.0.22631","Build":"22631","Architecture":"64-bit",)j"
    R"j("InstallDate":"2024-03-01T09:15:02.0000000+01:00","LastBoot":"2025-01-07T08:00:00.5000000+01:00",)j"
    R"j("Domain":"WORKGROUP","Workgroup":"WORKGROUP"})j");
const ordered_json kProgram = ordered_json::parse(
    R"j({"name":"7-Zip 23.01 (x64)","version":"23.01","publisher":"Igor Pavlov","installed_at":"20240301"})j");
const ordered_json kUsers =
    ordered_json::parse(R"j([{"username":"Administrator","account_type":"local","active":false},)j"
                        R"j({"username":"maria","account_type":"local","active":true}])j");
const ordered_json kLicense = ordered_json::parse(
    R"j({"product":"Windows(R), Professional edition","license_type":"Windows(R) Operating System, RETAIL channel",)j"
    R"j("status":"licensed","expires_at":null})j");

json reply_of(const ordered_json& value) { return {{"stdout", value.dump() + "\r\n"}}; }

// A cache of a test's own, with a clock it sets and a refresh it counts.
struct TestCache {
  std::mutex lock;
  ordered_json record = ordered_json::object();
  double refreshed_at = 0;
  double now = 0;
  int refreshes = 0;
  double refresh_takes = 0;  // seconds the clock moves during a refresh

  ordered_json get(bool force = false) {
    return kd::cached_extended_inventory(
        {lock, record, refreshed_at}, force, [this] { return now; },
        [this] {
          ++refreshes;
          now += refresh_takes;
          ordered_json fresh = kd::empty_extended_inventory();
          fresh["installed_software"].push_back({{"name", "refresh " + std::to_string(refreshes)}});
          return fresh;
        });
  }
};

}  // namespace

TEST(Inventory, ShapeRules) {
  const ordered_json obj = {{"a", 1}};
  const ordered_json obj2 = {{"b", 2}};
  const std::vector<std::pair<ordered_json, ordered_json>> object_cases = {
      {obj, obj},
      {ordered_json::array({obj}), ordered_json::object()},
      {ordered_json::array(), ordered_json::object()},
      {"text", ordered_json::object()},
      {nullptr, ordered_json::object()},
  };
  for (const auto& [value, expected] : object_cases) {
    EXPECT_EQ(kd::inventory_object_section(value), expected) << value.dump();
  }
  const std::vector<std::pair<ordered_json, ordered_json>> list_cases = {
      {obj, ordered_json::array({obj})},
      {ordered_json::array(), ordered_json::array()},
      {ordered_json::array({obj, 1, "x", nullptr, ordered_json::array({obj}), obj2}), ordered_json::array({obj, obj2})},
      {42, ordered_json::array()},
      {"lone", ordered_json::array()},
      {nullptr, ordered_json::array()},
  };
  for (const auto& [value, expected] : list_cases) {
    EXPECT_EQ(kd::inventory_list_section(value), expected) << value.dump();
  }
  EXPECT_EQ(kd::empty_extended_inventory().dump(),
            R"j({"windows_info":{},"installed_software":[],"local_users":[],"licenses":[]})j");
}

TEST(Inventory, SectionsCollectedOnTheirOwn) {
  struct Case {
    std::string name;
    std::vector<json> replies;  // runs 1 to 4, in section order
    ordered_json expected;
    std::vector<std::string> warnings;  // the prefixes, in order
  };
  ordered_json full = kd::empty_extended_inventory();
  full["windows_info"] = kWindowsInfo;
  full["installed_software"] = ordered_json::array({kProgram});
  full["local_users"] = kUsers;
  full["licenses"] = ordered_json::array({kLicense});
  ordered_json without_software = full;
  without_software["installed_software"] = ordered_json::array();
  ordered_json odd_shapes = kd::empty_extended_inventory();
  odd_shapes["installed_software"] = ordered_json::array({kProgram});

  // Texts outside ASCII arrive as the queries write them, escaped: Spanish,
  // German and Polish names, and one beyond U+FFFF.
  const std::string escaped_software =
      R"j([{"name":"Actualizaci\u00f3n acumulativa","version":"1.0","publisher":"M\u00fcller \u0026 S\u00f6hne GmbH","installed_at":null},)j"
      R"j({"name":"Zarz\u0105dca \u017c\u00f3\u0142tych plik\u00f3w \ud83d\udcc1","version":"2","publisher":"\u0141\u00f3d\u017a","installed_at":null}])j";
  const std::string escaped_users =
      R"j([{"username":"Jos\u00e9.N\u00fa\u00f1ez","account_type":"local","active":true},{"username":"J\u00fcrgen","account_type":"local","active":true},{"username":"Ma\u0142gorzata","account_type":"local","active":false}])j";
  ordered_json outside_ascii = kd::empty_extended_inventory();
  outside_ascii["installed_software"] = ordered_json::parse(
      "[{\"name\":\"Actualizaci\xC3\xB3n acumulativa\",\"version\":\"1.0\",\"publisher\":\"M\xC3\xBCller & "
      "S\xC3\xB6hne GmbH\",\"installed_at\":null},{\"name\":\"Zarz\xC4\x85"
      "dca \xC5\xBC\xC3\xB3\xC5\x82tych "
      "plik\xC3\xB3w \xF0\x9F\x93\x81\",\"version\":\"2\",\"publisher\":\"\xC5\x81\xC3\xB3"
      "d\xC5\xBA\",\"installed_at\":null}]");
  outside_ascii["local_users"] = ordered_json::parse(
      "[{\"username\":\"Jos\xC3\xA9.N\xC3\xBA\xC3\xB1"
      "ez\",\"account_type\":\"local\",\"active\":true},"
      "{\"username\":\"J\xC3\xBCrgen\",\"account_type\":\"local\",\"active\":true},"
      "{\"username\":\"Ma\xC5\x82gorzata\",\"account_type\":\"local\",\"active\":false}]");

  const json fails = {{"stderr", "Get-CimInstance : Access denied"}, {"exit_code", 1}};
  const std::vector<Case> cases = {
      {"all_fine", {reply_of(kWindowsInfo), reply_of(kProgram), reply_of(kUsers), reply_of(kLicense)}, full, {}},
      {"software_fails",
       {reply_of(kWindowsInfo), fails, reply_of(kUsers), reply_of(kLicense)},
       without_software,
       {"Unable to collect installed software: "}},
      {"odd_shapes",
       {reply_of(ordered_json::array({kWindowsInfo})),
        reply_of(ordered_json::array({kProgram, "x", 3})),
        {{"stdout", "{\"username\":"}},
        {{"stdout", "\r\n"}}},
       odd_shapes,
       {"Unable to collect local users: "}},
      {"outside_ascii",
       {{{"stdout", "\r\n"}},
        {{"stdout", escaped_software + "\r\n"}},
        {{"stdout", escaped_users + "\r\n"}},
        {{"stdout", "\r\n"}}},
       outside_ascii,
       {}},
      {"all_fail",
       {fails, fails, fails, fails},
       kd::empty_extended_inventory(),
       {"Unable to collect Windows details: ", "Unable to collect installed software: ",
        "Unable to collect local users: ", "Unable to collect licensing status: "}},
  };
  for (const auto& c : cases) {
    DoubleDir doubles("inventory_" + c.name);
    for (int run = 1; run <= 4; ++run) doubles.reply("powershell", c.replies[run - 1], run);
    std::vector<std::string> warnings;
    const ordered_json record =
        kd::collect_extended_inventory([&](const std::string& w) { warnings.push_back(w); }, powershell());
    EXPECT_EQ(record.dump(), c.expected.dump()) << c.name;
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.name;
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
      EXPECT_GT(warnings[i].size(), c.warnings[i].size()) << "no failure text: " << warnings[i];
    }
    ASSERT_EQ(doubles.runs("powershell"), 4) << c.name;
    for (int run = 1; run <= 4; ++run) {
      EXPECT_EQ(doubles.call("powershell", run)["script"],
                kd::json_query_script(kd::INVENTORY_SECTIONS[run - 1].query));
    }
  }
}

TEST(Inventory, SectionQueriesAreOneLineWithTheirLimits) {
  const std::vector<std::pair<std::string, double>> expected = {
      {"windows_info", 30}, {"installed_software", 90}, {"local_users", 30}, {"licenses", 45}};
  for (size_t i = 0; i < 4; ++i) {
    const kd::InventorySection& section = kd::INVENTORY_SECTIONS[i];
    EXPECT_EQ(section.key, expected[i].first);
    EXPECT_EQ(section.timeout_seconds, expected[i].second);
    EXPECT_EQ(std::string(section.query).find_first_of("\r\n"), std::string::npos) << section.key;
  }
}

TEST(InventoryCache, RefreshesOncePerDayCountedFromTheEnd) {
  TestCache cache;
  cache.now = 5;  // the first call refreshes whatever the clock reads
  cache.refresh_takes = 100;
  const ordered_json first = cache.get();
  EXPECT_EQ(cache.refreshes, 1);
  EXPECT_EQ(first["installed_software"][0]["name"], "refresh 1");
  EXPECT_EQ(cache.refreshed_at, 105);

  cache.now = 105 + ka::INVENTORY_REFRESH_SECONDS - 0.5;
  EXPECT_EQ(cache.get(), first);
  EXPECT_EQ(cache.refreshes, 1);

  cache.now = 105 + ka::INVENTORY_REFRESH_SECONDS;
  EXPECT_EQ(cache.get()["installed_software"][0]["name"], "refresh 2");
  EXPECT_EQ(cache.refreshes, 2);

  // A forced refresh within the day starts a new day.
  cache.now += 10;
  cache.refresh_takes = 0;
  const double forced_at = cache.now;
  EXPECT_EQ(cache.get(true)["installed_software"][0]["name"], "refresh 3");
  cache.now = forced_at + ka::INVENTORY_REFRESH_SECONDS - 1;
  cache.get();
  EXPECT_EQ(cache.refreshes, 3);
}

TEST(InventoryCache, HandsOutCopies) {
  TestCache cache;
  ordered_json mine = cache.get();
  mine["installed_software"].clear();
  mine["windows_info"]["Edition"] = "changed";
  const ordered_json again = cache.get();
  EXPECT_EQ(cache.refreshes, 1);
  EXPECT_EQ(again["installed_software"].size(), 1u);
  EXPECT_TRUE(again["windows_info"].empty());
}

TEST(InventoryCache, ConcurrentCallersShareOneRefresh) {
  std::mutex lock;
  ordered_json record = ordered_json::object();
  double refreshed_at = 0;
  std::atomic<int> refreshes{0};
  std::promise<void> started;
  const auto refresh = [&] {
    ++refreshes;
    started.set_value();
    // Long enough for the other caller to be waiting on the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ordered_json fresh = kd::empty_extended_inventory();
    fresh["local_users"].push_back({{"username", "fresh"}});
    return fresh;
  };
  const auto clock = [] { return 1000.0; };
  ordered_json first, second;
  std::thread a([&] { first = kd::cached_extended_inventory({lock, record, refreshed_at}, false, clock, refresh); });
  started.get_future().wait();
  std::thread b([&] { second = kd::cached_extended_inventory({lock, record, refreshed_at}, false, clock, refresh); });
  a.join();
  b.join();
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second["local_users"][0]["username"], "fresh");
}

// The process-wide cache with the real queries: on Windows four PowerShell
// runs on the first call, none within the day, four more when forced; off
// Windows the empty record and no process at all.
TEST(InventoryCache, ProcessWideCache) {
  DoubleDir doubles("inventory_process_cache");
  doubles.reply("powershell", reply_of(kProgram));
  fs::path path_dir;
  std::optional<std::string> old_path = kp::get_env("PATH");
  if (!kp::is_windows()) {
    // Where a "powershell.exe" would be found, to show none is started.
    path_dir = bin_dir().parent_path() / "test-tmp" / "inventory_path";
    fs::create_directories(path_dir);
    fs::copy_file(kp::to_path(double_program("powershell")), path_dir / "powershell.exe",
                  fs::copy_options::overwrite_existing);
    kp::set_env("PATH", kp::from_path(path_dir) + ":" + old_path.value_or(""));
  }
  const ordered_json first = ka::cached_extended_inventory();
  const ordered_json second = ka::cached_extended_inventory();
  EXPECT_EQ(second, first);
  const int runs_after_two = doubles.runs("powershell");
  const ordered_json forced = ka::cached_extended_inventory(true);
  if (kp::is_windows()) {
    EXPECT_EQ(runs_after_two, 4);
    EXPECT_EQ(doubles.runs("powershell"), 8);
    EXPECT_EQ(first["installed_software"], ordered_json::array({kProgram}));
    EXPECT_TRUE(first["windows_info"].is_object());
    EXPECT_EQ(forced, first);
  } else {
    EXPECT_EQ(first.dump(), kd::empty_extended_inventory().dump());
    EXPECT_EQ(forced["installed_software"].size(), 0u);
    EXPECT_EQ(doubles.runs("powershell"), 0);
    kp::run_captured({"powershell.exe"}, std::chrono::seconds(10));
    EXPECT_EQ(doubles.runs("powershell"), 1) << "the PATH set-up would have found it";
    old_path ? kp::set_env("PATH", *old_path) : kp::unset_env("PATH");
  }
}

// The inventory task forces a refresh and counts the programs it found.
TEST(InventoryCache, ScanInventoryTaskCountsThePrograms) {
  DoubleDir doubles("inventory_scan_task");
  const ordered_json programs = ordered_json::array({kProgram, kProgram, kProgram});
  std::ofstream(doubles.dir / "powershell.replies.json")
      << json::array({{{"match", "Uninstall"}, {"stdout", programs.dump()}}}).dump();
  ka::cached_extended_inventory();  // a fresh cache would not need forcing
  const ka::TaskResult result = ka::execute_agent_task({{"id", 5}, {"action", "scan_inventory"}});
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.stdout_text,
            kp::is_windows() ? "Inventory refreshed: 3 programs" : "Inventory refreshed: 0 programs");
  EXPECT_EQ(doubles.runs("powershell"), kp::is_windows() ? 8 : 0);
}
