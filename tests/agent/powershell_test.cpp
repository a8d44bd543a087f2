#include "agent/powershell.hpp"
#include "agent/powershell_detail.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/actions/detail.hpp"
#include "agent/inventory_detail.hpp"
#include "agent/probes_detail.hpp"
#include "doubles/double_control.hpp"
#include "support/failure_of.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"

namespace ka = kavrel::agent;
namespace kd = kavrel::agent::detail;
namespace kp = kavrel::platform;
using kavrel::Failure;
using kavrel::test::double_program;
using kavrel::test::DoubleDir;
using kavrel::test::failure_kind_of;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string powershell() { return kavrel::test::powershell_program(); }

}  // namespace

// Whole lists are compared because order matters: PowerShell takes everything after -Command as
// script text, so each option has to come before it.
TEST(PowerShell, StandardPrefix) {
  EXPECT_EQ(ka::powershell_arguments("Get-Date", "AllSigned"),
            (std::vector<std::string>{"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                      "AllSigned", "-Command", "Get-Date"}));
  EXPECT_EQ(ka::powershell_arguments("x", "Bypass", true),
            (std::vector<std::string>{"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                      "Bypass", "-WindowStyle", "Hidden", "-Command", "x"}));
  // With the preference set to Stop, an error that a cmdlet would only report ends the script
  // instead, so a failed query does not pass for an empty answer.
  EXPECT_EQ(
      kd::json_query_script("$a=1;Get-Item x"),
      "$ErrorActionPreference='Stop';$a=1;Get-Item x|ConvertTo-Json -Compress -Depth 5|" + ka::ascii_json_stage());
  // The JSON texts a script writes come out ASCII whatever they hold.
  EXPECT_EQ(ka::ascii_json_stage(),
            R"ps(ForEach-Object{[regex]::Replace($_,'[^\x00-\x7F]',{param($m)'\u{0:x4}' -f [int][char]$m.Value})})ps");
}

// Every JSON text that a script writes goes through the ASCII escape before
// it is written: the identity, inventory, update and uninstall outputs.
TEST(PowerShell, EveryScriptWritesItsJsonAsAscii) {
  std::vector<std::pair<std::string, std::string>> scripts = {
      {"identity", kd::identity_script()},
      {"scan", kd::windows_update_scan_script()},
      {"install", kd::windows_update_install_script()},
      {"uninstall-entry", kd::uninstall_entry_script(kd::script_value("Actualizaci\xC3\xB3n"))},
      {"uninstall-run", kd::uninstall_run_script(kd::script_value("Actualizaci\xC3\xB3n"), kd::UninstallPlan{})},
  };
  for (const auto& section : kd::INVENTORY_SECTIONS)
    scripts.emplace_back(section.key, kd::json_query_script(section.query));
  for (const auto& [name, script] : scripts) {
    size_t converts = 0;
    for (size_t at = script.find("ConvertTo-Json"); at != std::string::npos;
         at = script.find("ConvertTo-Json", at + 1)) {
      ++converts;
      // Either the JSON text is the escape's argument, or the escape is the
      // next stage of the pipeline.
      const bool argument = at >= 18 && script.compare(at - 18, 18, "[regex]::Replace((") == 0;
      const size_t stage = script.find('|', at);
      const bool next_stage = stage != std::string::npos &&
                              script.compare(stage + 1, ka::ascii_json_stage().size(), ka::ascii_json_stage()) == 0;
      EXPECT_TRUE(argument || next_stage) << name << ": " << script.substr(at, 60);
    }
    EXPECT_GT(converts, 0u) << name;
    EXPECT_EQ(
        std::count(script.begin(), script.end(), '\x7F') +
            std::count_if(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
        0)
        << name << ": the script itself is ASCII";
  }
}

TEST(PowerShell, JsonResultAsParsed) {
  EXPECT_EQ(kd::parse_powershell_json(""), ordered_json::array());
  EXPECT_TRUE(kd::parse_powershell_json("null").is_null());
  EXPECT_EQ(kd::parse_powershell_json("42"), 42);
  EXPECT_EQ(kd::parse_powershell_json("\"x\""), "x");
  // An object stays an object, keys in the order written.
  const ordered_json one = kd::parse_powershell_json("{\"b\":1,\"a\":[true,null]}");
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one.dump(), "{\"b\":1,\"a\":[true,null]}");
  EXPECT_EQ(kd::parse_powershell_json("[{\"a\":1},{\"a\":2}]").size(), 2u);
  for (const char* bad : {"{", "WARNING: x", "{\"a\":1} trailing", "[1,]"}) {
    EXPECT_EQ(failure_kind_of([&] { kd::parse_powershell_json(bad); }), "JSONError") << bad;
  }
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_EQ(failure_kind_of([&] { kd::parse_powershell_json(deep); }), "JSONError");
}

// The queries: what PowerShell receives, and what each kind of answer gives.
TEST(PowerShell, QueriesThroughTheProgram) {
  DoubleDir doubles("powershell_queries");
  struct Case {
    json reply;
    bool as_json;
    std::string kind;     // the Failure's kind, or "" for success
    ordered_json result;  // text for run_powershell, the value for run_powershell_json
  };
  const std::vector<Case> cases = {
      {{{"stdout", "  \r\n hello world \r\n"}, {"stderr", "ignored"}}, false, "", "hello world"},
      {{{"stdout", " \r\n\t "}}, false, "", ""},
      {{{"stdout", " \r\n\t "}}, true, "", ordered_json::array()},
      {{{"stdout", "null\r\n"}}, true, "", nullptr},
      {{{"stdout", "{\"Name\":\"a\",\"Id\":1}\r\n"}}, true, "", {{"Name", "a"}, {"Id", 1}}},
      {{{"stdout", "[{\"Name\":\"a\"},{\"Name\":\"b\"}]"}},
       true,
       "",
       ordered_json::array({{{"Name", "a"}}, {{"Name", "b"}}})},
      {{{"stdout", "not json"}}, true, "JSONError", nullptr},
      // Output nested 50,000 deep is an ordinary failure, not a crash.
      {{{"stdout", "[{\"a\":"}, {"repeat", 50000}}, true, "JSONError", nullptr},
      {{{"stdout", "partial"}, {"exit_code", 20}}, false, "ProcessError", nullptr},
      {{{"stdout", "{}"}, {"exit_code", 1}}, true, "ProcessError", nullptr},
      {{{"stdout", "partial"}, {"sleep_ms", 60000}}, false, "TimeoutError", nullptr},
  };
  const std::string script = "$x = \"a \\\"b\\\" c\\\\\"; Get-Thing {$_.Name} | Where-Object ^ $x";
  int run = 0;
  for (const auto& c : cases) {
    doubles.reply("powershell", c.reply, ++run);
    std::string kind;
    ordered_json result;
    try {
      // Time-outs with a short limit; otherwise room for a slow start.
      const double limit = c.kind == "TimeoutError" ? 4 : 60;
      result = c.as_json ? ka::run_powershell_json(script, limit, powershell())
                         : ordered_json(ka::run_powershell(script, limit, powershell()));
    } catch (const Failure& failure) {
      kind = failure.kind_text();
    }
    EXPECT_EQ(kind, c.kind) << c.reply.dump();
    if (c.kind.empty()) {
      EXPECT_EQ(result, c.result) << c.reply.dump();
    }
    // A run ended by its limit may not have got as far as recording itself.
    if (c.kind == "TimeoutError") continue;
    const json call = doubles.call("powershell", run);
    ASSERT_TRUE(call.is_object());
    auto expected = ka::powershell_arguments(c.as_json ? kd::json_query_script(script) : script);
    expected[0] = call["argv"][0];
    EXPECT_EQ(call["argv"].get<std::vector<std::string>>(), expected);
  }
  EXPECT_EQ(failure_kind_of([] { ka::run_powershell("x", 5, "kavrel-no-such-powershell.exe"); }), "OSError");
  EXPECT_EQ(failure_kind_of([] { ka::run_powershell_json("x", 5, "kavrel-no-such-powershell.exe"); }), "OSError");
}

TEST(PowerShell, OutputInTheAnsiCodePage) {
  if (!kp::is_windows()) GTEST_SKIP() << "the ANSI code page is a Windows notion";
  DoubleDir doubles("powershell_codepage");
  // "Año: 5 €" in code page 1252, lines ended by CR LF and a lone CR.
  doubles.reply("powershell", {{"stdout_hex", "41f16f3a203520800d0a6c696e65320d6c696e65330d0a"}});
  EXPECT_EQ(ka::run_powershell("x", 10), "A\xC3\xB1o: 5 \xE2\x82\xAC\nline2\nline3");
}

TEST(PowerShell, TaskRunOutcomes) {
  DoubleDir doubles("powershell_tasks");
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "0123456789";
  long_text += "END";
  struct Case {
    json reply;
    ka::TaskResult expected;
  };
  const std::vector<Case> cases = {
      {{{"stdout", "done\r\n"}, {"stderr", "warn\r\n"}, {"exit_code", 20}}, {20, "done\n", "warn\n"}},
      {{{"stdout", long_text}, {"stderr", long_text}}, {0, long_text.substr(5003), long_text.substr(5003)}},
      {{{"stdout", "partial output"}, {"sleep_ms", 60000}}, {124, "", "Task exceeded the 4 second timeout"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    doubles.reply("powershell", c.reply, ++run);
    const ka::TaskResult result = ka::run_powershell_task("Remove-Thing \"x y\"", c.expected.exit_code == 124 ? 4 : 60,
                                                          "Task exceeded the 4 second timeout", powershell());
    EXPECT_EQ(result.exit_code, c.expected.exit_code) << c.reply.dump();
    EXPECT_EQ(result.stdout_text, c.expected.stdout_text) << c.reply.dump();
    EXPECT_EQ(result.stderr_text, c.expected.stderr_text) << c.reply.dump();
    if (result.exit_code != 124) {
      // The task's script, after the error trap that every task script
      // starts with.
      EXPECT_EQ(doubles.call("powershell", run)["script"], ka::task_error_trap() + "Remove-Thing \"x y\"");
    }
  }
  std::string system_text;
  try {
    kp::run_captured({"kavrel-no-such-powershell.exe"}, std::chrono::seconds(5));
  } catch (const Failure& failure) {
    system_text = failure.what();
  }
  const ka::TaskResult missing = ka::run_powershell_task("x", 5, "unused", "kavrel-no-such-powershell.exe");
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_EQ(missing.stderr_text, system_text);
  EXPECT_FALSE(system_text.empty());
}
