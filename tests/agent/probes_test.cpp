/*
 * Tests two probes: one asks PowerShell for a computer's serial number, brand and model, the other
 * asks RustDesk for its id. The parsing of raw output is tested by itself, then doubles give
 * prepared replies and the tests check the value, the warnings and how often a program was
 * started. A failed identity query gives UNKNOWN in all three fields and one warning, and a failed
 * id query gives nullopt. Replies and environment variables have to be set before the probe is
 * called.
 */
#include "agent/probes.hpp"
#include "agent/probes_detail.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "doubles/double_control.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace ka = kavrel::agent;
namespace kd = kavrel::agent::detail;
namespace kp = kavrel::platform;
using kavrel::Failure;
using kavrel::test::bin_dir;
using kavrel::test::double_program;
using kavrel::test::DoubleDir;
using nlohmann::json;
using nlohmann::ordered_json;

using kavrel::test::ScopedEnv;

namespace {

// The keys keep this order in ordered_json, and the tests compare dumped text, so a record with
// the same values in another order would fail.
ordered_json identity(const char* serial, const char* brand, const char* model) {
  return {{"serial_number", serial}, {"brand", brand}, {"model", model}};
}

std::string powershell() { return kavrel::test::powershell_program(); }

// A copy of the RustDesk double at FOLDER/RustDesk/rustdesk.exe; its path.
std::string install_rustdesk(const fs::path& folder) {
  fs::create_directories(folder / "RustDesk");
  const fs::path target = folder / "RustDesk" / "rustdesk.exe";
  fs::copy_file(kp::to_path(double_program("rustdesk")), target, fs::copy_options::overwrite_existing);
  return kp::from_path(target);
}

// Whatever an earlier run left is removed first, so a test cannot find an old copy of a program.
// Two tests must not share a name, or one would delete the other's files.
fs::path scratch(const std::string& name) {
  const fs::path dir = bin_dir().parent_path() / "test-tmp" / "probes" / kp::to_path(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(Identity, LineIntoRecord) {
  // Only the first two bars separate fields, so "SN-1|Acme|Model X|Rev 2" gives the model "Model
  // X|Rev 2". Each field is trimmed, and one that is then empty becomes UNKNOWN.
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"SN-1|Dell Inc.|Latitude 5440", identity("SN-1", "Dell Inc.", "Latitude 5440")},
      {"  SN-1 \t|  Dell Inc. | Latitude 5440  ", identity("SN-1", "Dell Inc.", "Latitude 5440")},
      {"SN-1||Latitude", identity("SN-1", "UNKNOWN", "Latitude")},
      {"SN-1|Acme|Model X|Rev 2", identity("SN-1", "Acme", "Model X|Rev 2")},
      {"| |", identity("UNKNOWN", "UNKNOWN", "UNKNOWN")},
  };
  for (const auto& [line, expected] : cases) {
    const ordered_json record = kd::identity_from_line(line);
    EXPECT_EQ(record.dump(), expected.dump()) << line;
  }
  // Fewer than two bars cannot fill three fields, so the line is refused outright instead of
  // giving a partly filled record.
  for (const char* bad : {"", "SN-1|Acme", "no bars at all"}) {
    EXPECT_THROW(kd::identity_from_line(bad), Failure) << bad;
  }
}

TEST(Identity, QueryAndItsFailures) {
  DoubleDir doubles("identity_query");
  struct Case {
    json reply;
    ordered_json expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{{"stdout", "\"5CG1234XYZ|HP|EliteBook 840 G8\"\r\n"}}, identity("5CG1234XYZ", "HP", "EliteBook 840 G8"), false},
      {{{"stdout", "\"SN||Model\"\r\n"}}, identity("SN", "UNKNOWN", "Model"), false},
      {{{"stdout", "\"A|B|C|D\"\r\n"}}, identity("A", "B", "C|D"), false},
      // Makers' names outside ASCII arrive escaped, as the query writes them.
      {{{"stdout",
         "\"N\\u00ba 7|M\\u00fcller Ger\\u00e4tebau|Zak\\u0142ad \\u017b\\u00f3\\u0142ty \\ud83d\\udcbb\"\r\n"}},
       identity("N\xC2\xBA 7", "M\xC3\xBCller Ger\xC3\xA4tebau",
                "Zak\xC5\x82"
                "ad \xC5\xBB\xC3\xB3\xC5\x82ty \xF0\x9F\x92\xBB"),
       false},
      {{{"stdout", "\"only|one\"\r\n"}}, identity("UNKNOWN", "UNKNOWN", "UNKNOWN"), true},
      {{{"stdout", ""}}, identity("UNKNOWN", "UNKNOWN", "UNKNOWN"), true},
      // A bare line, or JSON that is no text, is no identity reply.
      {{{"stdout", "5CG1234XYZ|HP|EliteBook\r\n"}}, identity("UNKNOWN", "UNKNOWN", "UNKNOWN"), true},
      {{{"stdout", "[\"a|b|c\"]\r\n"}}, identity("UNKNOWN", "UNKNOWN", "UNKNOWN"), true},
      {{{"stdout", "|HP|x\r\n"}, {"stderr", "You cannot call a method on a null-valued expression."}, {"exit_code", 1}},
       identity("UNKNOWN", "UNKNOWN", "UNKNOWN"),
       true},
  };
  int run = 0;
  for (const auto& c : cases) {
    doubles.reply("powershell", c.reply, ++run);
    std::vector<std::string> warnings;
    const ordered_json record =
        kd::collect_windows_identity([&](const std::string& w) { warnings.push_back(w); }, powershell());
    EXPECT_EQ(record.dump(), c.expected.dump()) << c.reply.dump();
    // This has to stop the test on a mismatch, since warnings[0] is read next.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.reply.dump();
    if (c.warns) {
      // Only the start is compared, as the rest of the warning depends on what went wrong.
      EXPECT_EQ(warnings[0].rfind("Unable to collect Windows identity: ", 0), 0u) << warnings[0];
    }
    const json call = doubles.call("powershell", run);
    EXPECT_EQ(call["script"], kd::identity_script());
    // Element 0 is the program, 1 to 3 are -NoLogo, -NoProfile and -NonInteractive, and 4 is
    // -ExecutionPolicy, which makes 5 the policy.
    EXPECT_EQ(call["argv"][5], "Bypass");
  }
  std::vector<std::string> warnings;
  // A program that cannot be started is handled like a bad reply: the fallback record and one
  // warning, with no exception reaching the caller.
  EXPECT_EQ(kd::collect_windows_identity([&](const std::string& w) { warnings.push_back(w); },
                                         "kavrel-no-such-powershell.exe")
                .dump(),
            identity("UNKNOWN", "UNKNOWN", "UNKNOWN").dump());
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(RustDesk, IdFromOutput) {
  const std::string seventy(70, '7');
  // Spaces between digits are dropped, and so are line ends after them, but a tab, letter or sign
  // anywhere rejects the whole output instead of being skipped. Seventy digits are cut to the
  // first 64.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"123456789", "123456789"}, {"123 456 789\r\n", "123456789"},
      {"  1 2  3\n", "123"},      {seventy + "\n", seventy.substr(0, 64)},
      {"12a34", std::nullopt},    {"ID: 123", std::nullopt},
      {"12\t34", std::nullopt},   {"-123", std::nullopt},
      {"", std::nullopt},         {" \r\n", std::nullopt},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(kd::rustdesk_id_from_output(output), expected) << output;
  }
}

TEST(RustDesk, CandidatesFromTheProgramFolders) {
  struct Case {
    std::optional<std::string> program_files, program_files_x86;
    std::vector<std::string> expected;
  };
  // Each variable falls back to its own default, so setting one does not affect the other. The
  // 64-bit folder comes first in the list, which is also the order of asking.
  const std::vector<Case> cases = {
      {"D:\\Apps", "E:\\Apps32", {"D:\\Apps\\RustDesk\\rustdesk.exe", "E:\\Apps32\\RustDesk\\rustdesk.exe"}},
      {std::nullopt,
       std::nullopt,
       {"C:\\Program Files\\RustDesk\\rustdesk.exe", "C:\\Program Files (x86)\\RustDesk\\rustdesk.exe"}},
      {"D:\\Apps",
       std::nullopt,
       {"D:\\Apps\\RustDesk\\rustdesk.exe", "C:\\Program Files (x86)\\RustDesk\\rustdesk.exe"}},
  };
  for (const auto& c : cases) {
    ScopedEnv pf{{"ProgramFiles", c.program_files}};
    ScopedEnv pf86{{"ProgramFiles(x86)", c.program_files_x86}};
    EXPECT_EQ(kd::rustdesk_candidates(), c.expected);
  }
}

TEST(RustDesk, AsksEachCandidateInTurn) {
  const fs::path dir = scratch("rustdesk_candidates");
  const std::string first = install_rustdesk(dir / "alpha");
  const std::string second = install_rustdesk(dir / "omega");
  const std::string missing = kp::from_path(dir / "none" / "RustDesk" / "rustdesk.exe");
  // Creates a folder that bears the program's name, so the path exists but is no file that could
  // be started.
  fs::create_directories(dir / "folder" / "RustDesk" / "rustdesk.exe");
  const std::string not_a_file = kp::from_path(dir / "folder" / "RustDesk" / "rustdesk.exe");
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    json first_reply, second_reply;
    std::optional<std::string> expected;
    int runs;
  };
  const json id_reply = {{"stdout", "987 654 321\r\n"}};
  // The output decides, not the exit code: "111 222" counts although the double exits with 3.
  // Digits from a run that hits the limit do not count, so "123" is dropped and the second
  // candidate is asked. Candidates that are not files are passed over without a start, which keeps
  // their run count at 1.
  const std::vector<Case> cases = {
      {"first_answers", {first, second}, {{"stdout", "111 222\r\n"}, {"exit_code", 3}}, id_reply, "111222", 1},
      {"letters_then_second", {first, second}, {{"stdout", "not installed\r\n"}}, id_reply, "987654321", 2},
      {"empty_then_second", {first, second}, {{"stdout", ""}}, id_reply, "987654321", 2},
      {"hangs_then_second", {first, second}, {{"stdout", "123"}, {"sleep_ms", 60000}}, id_reply, "987654321", 2},
      {"only_second_exists", {missing, second}, json::object(), id_reply, "987654321", 1},
      {"folder_is_skipped", {not_a_file, second}, json::object(), id_reply, "987654321", 1},
      {"none_answers", {first, second}, {{"stdout", "x"}}, {{"stdout", " "}}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // Each case has its own folder of replies and records, so its run count starts from zero.
    DoubleDir doubles("rustdesk_" + c.name);
    // Replies by program folder: a run ended before it got going must not
    // hand its reply on to the next candidate.
    json first_reply = c.first_reply, second_reply = c.second_reply;
    first_reply["match"] = "alpha";
    second_reply["match"] = "omega";
    // The temporary stream is closed at the end of this statement, so the replies are fully on
    // disk before the query starts a double.
    std::ofstream(doubles.dir / "rustdesk.replies.json") << json::array({first_reply, second_reply}).dump();
    // A short limit only where a run must pass it.
    const double limit = c.name == "hangs_then_second" ? 6 : 60;
    EXPECT_EQ(kd::query_rustdesk(c.candidates, limit), c.expected) << c.name;
    // A run ended by its limit may not have recorded itself, so the number of records is not
    // certain in that case.
    if (c.name != "hangs_then_second") {
      EXPECT_EQ(doubles.runs("rustdesk"), c.runs) << c.name;
    }
    // Looks at the last recorded run, which exists in every case because at least one candidate
    // can be started.
    const json call = doubles.call("rustdesk", doubles.runs("rustdesk"));
    ASSERT_TRUE(call.is_object()) << c.name;
    // The program's own name and the one option, with nothing added.
    EXPECT_EQ(call["argv"].size(), 2u) << c.name;
    EXPECT_EQ(call["argv"][1], "--get-id") << c.name;
  }
}

TEST(RustDesk, FindsTheProgramUnderTheX86Folder) {
  if (!kp::is_windows()) GTEST_SKIP() << "RustDesk is asked on Windows only";
  const fs::path dir = scratch("rustdesk_x86");
  install_rustdesk(dir / "x86");
  // This folder exists but holds no RustDesk, so the first candidate is missing and the search has
  // to go on to the x86 folder.
  fs::create_directories(dir / "empty");
  ScopedEnv pf{{"ProgramFiles", kp::from_path(dir / "empty")}};
  ScopedEnv pf86{{"ProgramFiles(x86)", kp::from_path(dir / "x86")}};
  DoubleDir doubles("rustdesk_x86");
  doubles.reply("rustdesk", {{"stdout", "1 234 567 890\r\n"}});
  EXPECT_EQ(ka::rustdesk_id(), "1234567890");
  // One start shows that the missing first candidate was passed over and that the answer was not
  // asked for twice.
  EXPECT_EQ(doubles.runs("rustdesk"), 1);
}

// Off Windows both probes give their fallbacks without starting anything,
// even where programs of those names could be found.
TEST(Probes, FallbacksOffWindowsStartNothing) {
  if (kp::is_windows()) GTEST_SKIP() << "the fallbacks are for other systems";
  const fs::path dir = scratch("fallbacks");
  fs::create_directories(dir / "path");
  // The double is copied under the plain name "powershell.exe", because that is the name a search
  // of PATH would look for.
  fs::copy_file(kp::to_path(double_program("powershell")), dir / "path" / "powershell.exe");
  install_rustdesk(dir / "pf");
  install_rustdesk(dir / "pf86");
  // The folder goes in front so that the double is found before any other program of that name.
  // The colon separates PATH entries on these systems, and the old entries stay available.
  ScopedEnv path{{"PATH", kp::from_path(dir / "path") + ":" + kp::get_env("PATH").value_or("")}};
  ScopedEnv pf{{"ProgramFiles", kp::from_path(dir / "pf")}};
  ScopedEnv pf86{{"ProgramFiles(x86)", kp::from_path(dir / "pf86")}};
  DoubleDir doubles("probes_fallbacks");
  EXPECT_EQ(ka::windows_identity().dump(), identity("UNKNOWN", "UNKNOWN", "UNKNOWN").dump());
  EXPECT_EQ(ka::rustdesk_id(), std::nullopt);
  // Fallback values alone would not show this, since a probe could start a program, fail and still
  // return them.
  EXPECT_EQ(doubles.runs("powershell") + doubles.runs("rustdesk"), 0);
  // The set-up would have been found: the same name does start the double.
  kp::run_captured({"powershell.exe"}, std::chrono::seconds(10));
  EXPECT_EQ(doubles.runs("powershell"), 1);
}
