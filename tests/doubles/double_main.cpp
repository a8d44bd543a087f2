// Stand-in for the outside programs the agent and the tray start
// (powershell.exe, rustdesk.exe, tasklist.exe, schtasks.exe). One source,
// built once under each name. Its behaviour comes from the control folder
// named by KAVREL_DOUBLE_DIR (see README.md beside this file); without it the
// double prints nothing and exits 0, as Wine's own stubs do.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doubles/authenticode.hpp"
#include "installer/setup.hpp"
#include "platform/command_line.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_detail.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using kavrel::platform::from_path;
using kavrel::platform::to_path;
using nlohmann::json;

namespace {

std::string program_name() {
  std::string name = from_path(kavrel::platform::executable_path().stem());
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::optional<json> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string stream_bytes(const json& reply, const std::string& key) {
  if (reply.contains(key + "_hex")) return hex_to_bytes(reply[key + "_hex"].get<std::string>());
  if (reply.contains(key)) return reply[key].get<std::string>();
  return {};
}

// The script a PowerShell command line carries: the argument after
// "-Command", or null.
json script_of(const std::vector<std::string>& argv) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "-Command") return argv[i + 1];
  return nullptr;
}

// The script cut at every ";" that is not inside a single-quoted string.
std::vector<std::string> statements_of(const std::string& script) {
  std::vector<std::string> statements(1);
  bool quoted = false;
  for (char c : script) {
    if (c == '\'') quoted = !quoted;
    if (c == ';' && !quoted) {
      statements.emplace_back();
    } else {
      statements.back() += c;
    }
  }
  return statements;
}

// One word of a statement as its comma-separated values, quotes taken off:
// 'a''b','c' is {a'b, c}. Empty when the word is not of that form.
std::optional<std::vector<std::string>> quoted_values(const std::string& word) {
  std::vector<std::string> values;
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] != '\'') return std::nullopt;
    std::string value;
    for (++i;; ++i) {
      if (i >= word.size()) return std::nullopt;
      if (word[i] == '\'') {
        if (i + 1 < word.size() && word[i + 1] == '\'') {
          value += '\'';
          ++i;
        } else {
          break;
        }
      } else {
        value += word[i];
      }
    }
    values.push_back(value);
    ++i;
    if (i < word.size() && word[i++] != ',') return std::nullopt;
    if (i == word.size() && word.back() == ',') return std::nullopt;
  }
  return values;
}

// The blank-separated words of a statement; blanks inside single quotes
// belong to their word.
std::vector<std::string> words_of(const std::string& statement) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : statement) {
    if (c == '\'') quoted = !quoted;
    if (c == ' ' && !quoted) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// "Start-Process -FilePath 'P' [-ArgumentList 'A','B'...] [-WindowStyle S]
// [-Wait]" as the program and its arguments and whether to wait; nothing
// for any other parameter or a value that is not quoted.
struct StartProcess {
  std::vector<std::string> argv;
  bool wait = false;
};
std::optional<StartProcess> start_process_of(const std::vector<std::string>& words) {
  StartProcess start;
  std::optional<std::string> file;
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& name = words[i];
    if (name == "-Wait") {
      start.wait = true;
      continue;
    }
    if (i + 1 >= words.size()) return std::nullopt;
    const std::string& value = words[++i];
    if (name == "-WindowStyle") continue;
    const auto values = quoted_values(value);
    if (!values || values->empty()) return std::nullopt;
    if (name == "-FilePath" && values->size() == 1) {
      file = values->front();
    } else if (name == "-ArgumentList") {
      // Start-Process joins these with blanks and quotes none of them; the
      // double quotes by the C-runtime rules, so an argument that would
      // come out differently is refused rather than passed on changed.
      for (const auto& arg : *values)
        if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) return std::nullopt;
      args = *values;
    } else {
      return std::nullopt;
    }
  }
  if (!file) return std::nullopt;
  start.argv.push_back(*file);
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  return start;
}

// Runs the statements of a script the way PowerShell would for the few
// forms the agent's fire-and-forget scripts use: "Start-Sleep -Seconds N",
// "Start-Process -FilePath 'P' -ArgumentList 'A',... [-WindowStyle S]
// [-Wait]" and "PROGRAM ARGS... [| Out-Null]" with a blank-separated
// argument list, PROGRAM found beside this double when it is there. What
// the started programs ended with goes to `performed` (one line each: the
// exit status, a tab, the argument list as JSON). Anything else is refused
// with exit status 98, so that a script the double cannot follow shows in
// the test instead of passing unnoticed.
int perform(const std::string& script, const fs::path& performed) {
  std::ofstream record(performed, std::ios::binary);
  auto run = [&](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    try {
      const auto result = kavrel::platform::run_captured(argv, limit);
      record << result.exit_code << '\t' << json(argv).dump() << '\n';
      record.flush();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const std::string& statement : statements_of(script)) {
    std::vector<std::string> words = words_of(statement);
    if (words.size() >= 2 && words[words.size() - 2] == "|" && words.back() == "Out-Null")
      words.resize(words.size() - 2);
    if (words.size() == 3 && words[0] == "Start-Sleep" && words[1] == "-Seconds") {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoll(words[2])));
    } else if (!words.empty() && words[0] == "Start-Process") {
      const auto start = start_process_of(words);
      if (!start) return 98;
      if (start->wait) {
        // An installer may take minutes under load.
        if (!run(start->argv, std::chrono::minutes(15))) return 97;
      } else {
        try {
          kavrel::platform::launch_detached(start->argv);
        } catch (const std::exception&) {
          return 97;
        }
      }
    } else if (!words.empty() && words[0].size() > 4 && words[0].ends_with(".exe")) {
      // A single-quoted argument reaches the program without its quotes.
      for (size_t i = 1; i < words.size(); ++i) {
        const auto values = quoted_values(words[i]);
        if (words[i].starts_with('\'') && values && values->size() == 1) words[i] = values->front();
      }
      // Beside the double, where the doubles carry no ".exe" too.
      const fs::path here = kavrel::platform::executable_path().parent_path();
      const fs::path beside = here / to_path(words[0]);
      const fs::path bare = here / to_path(words[0].substr(0, words[0].size() - 4));
      if (fs::exists(beside)) {
        words[0] = from_path(beside);
      } else if (fs::exists(bare)) {
        words[0] = from_path(bare);
      }
      if (!run(words, std::chrono::seconds(60))) return 97;
    } else {
      return 98;
    }
  }
  return 0;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The value after a schtasks flag (/TN, /XML), letter case aside.
std::optional<std::string> flag_value(const std::vector<std::string>& argv, const std::string& flag) {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (upper(argv[i]) == flag) return argv[i + 1];
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& argv, const std::string& flag) {
  return std::any_of(argv.begin() + 1, argv.end(), [&](const std::string& arg) { return upper(arg) == flag; });
}

// UTF-16LE text (after an optional byte-order mark) as UTF-8.
std::string utf16_to_utf8(const std::string& bytes) { return kavrel::text::utf8_from_utf16le(bytes); }

std::string xml_unescaped(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities)
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), plain);
  return text;
}

// The text of the first <tag> element after `from`, or nothing.
std::optional<std::string> element(const std::string& xml, const std::string& tag, size_t from, size_t until) {
  const size_t open = xml.find("<" + tag + ">", from);
  if (open == std::string::npos || open > until) return std::nullopt;
  const size_t start = open + tag.size() + 2;
  const size_t close = xml.find("</" + tag + ">", start);
  if (close == std::string::npos || close > until) return std::nullopt;
  return xml_unescaped(xml.substr(start, close - start));
}

// %NAME% references replaced by the variables' values, as the Task
// Scheduler expands an action's program.
std::string expanded(std::string text) {
  for (size_t at = text.find('%'); at != std::string::npos;) {
    const size_t end = text.find('%', at + 1);
    if (end == std::string::npos) break;
    const auto value = kavrel::platform::get_env(text.substr(at + 1, end - at - 1));
    if (!value) {
      at = text.find('%', end + 1);
      continue;
    }
    text.replace(at, end - at + 1, *value);
    at = text.find('%', at + value->size());
  }
  return text;
}

// Carries out the Exec actions of a task definition one after the other, as
// the Task Scheduler runs a task: each line of `performed` is an action's
// exit status, a tab and its argument list as JSON; `task-finished` follows.
int run_task(const fs::path& definition, const fs::path& run_dir) {
  std::ifstream in(definition, std::ios::binary);
  const std::string xml =
      utf16_to_utf8(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  std::ofstream record(run_dir / "task-performed", std::ios::binary);
  for (size_t at = xml.find("<Exec>"); at != std::string::npos; at = xml.find("<Exec>", at + 1)) {
    const size_t end = xml.find("</Exec>", at);
    const auto command = element(xml, "Command", at, end);
    if (!command) break;
    std::vector<std::string> argv = {expanded(*command)};
    const auto extra = kavrel::setup::split_command_line(element(xml, "Arguments", at, end).value_or(""));
    argv.insert(argv.end(), extra.begin(), extra.end());
    try {
      const auto result = kavrel::platform::run_captured(argv, std::chrono::minutes(15));
      record << result.exit_code << '\t' << json(argv).dump() << '\n';
    } catch (const std::exception& failure) {
      record << "failed\t" << json(argv).dump() << '\t' << failure.what() << '\n';
    }
    record.flush();
  }
  record.close();
  write_text(run_dir / "task-finished", "");
  return 0;
}

// The values that a script carries as FromBase64String('...'), decoded, in
// their order.
std::vector<std::string> base64_values(const std::string& script) {
  std::vector<std::string> values;
  const std::string opening = "FromBase64String('";
  for (size_t at = script.find(opening); at != std::string::npos; at = script.find(opening, at + 1)) {
    const size_t start = at + opening.size(), end = script.find('\'', start);
    if (end == std::string::npos) break;
    values.push_back(kavrel::platform::base64_decode(script.substr(start, end - start)));
  }
  return values;
}

// The update's signature check as PowerShell would run it on the file the
// script names: 21 unless its signature is valid (a chain to `trusted_ca`),
// 22 unless the signer's subject holds the script's subject text (ignoring
// case; any subject for "") and, when the script lists fingerprints, the
// signer certificate's is one of them; else 0. What it saw goes to
// `NAME.N/authenticode.json`.
int signature_check(const std::string& script, const fs::path& trusted_ca, const fs::path& run_dir) {
  const std::vector<std::string> values = base64_values(script);
  if (values.size() != 2) return 98;
  std::vector<std::string> pins;
  if (const size_t list = script.find("if(@("); list != std::string::npos) {
    const size_t end = script.find(") -notcontains", list);
    if (end == std::string::npos) return 98;
    const auto quoted = quoted_values(script.substr(list + 5, end - list - 5));
    if (!quoted) return 98;
    pins = *quoted;
  }
  const auto info = kavrel::test::authenticode_of(to_path(values[0]), trusted_ca);
  write_text(run_dir / "authenticode.json", json({{"file", values[0]},
                                                  {"valid", info.valid},
                                                  {"subject", info.subject},
                                                  {"fingerprint", info.fingerprint},
                                                  {"pins", pins}})
                                                .dump());
  if (!info.valid) return 21;
  const std::string subject = kavrel::text::ascii_lower(values[1]);
  if (kavrel::text::ascii_lower(info.subject).find(subject) == std::string::npos) return 22;
  if (!pins.empty() && std::find(pins.begin(), pins.end(), info.fingerprint) == pins.end()) return 22;
  return 0;
}

std::string repeated(const std::string& text, std::uint64_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::uint64_t i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

int main() {
  kavrel::platform::set_binary_stdio();
  const std::vector<std::string> argv = kavrel::platform::process_arguments();
  // A left-behind process: holds the inherited streams open for a while,
  // then marks in its parent's run folder that it was not ended early.
  if (argv.size() == 4 && argv[1] == "--kavrel-double-linger") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(argv[2])));
    if (const auto dir = kavrel::platform::get_env("KAVREL_DOUBLE_DIR"); dir && !dir->empty())
      write_text(to_path(*dir) / to_path(argv[3]) / "lingered", "");
    return 0;
  }
  // A task that a recorded /Run runs, apart from the schtasks call, as the
  // Task Scheduler does.
  if (argv.size() == 4 && argv[1] == "--kavrel-double-task") {
    const auto dir = kavrel::platform::get_env("KAVREL_DOUBLE_DIR");
    if (!dir || dir->empty()) return 97;
    return run_task(to_path(*dir) / "tasks" / to_path(argv[2] + ".xml"), to_path(*dir) / to_path(argv[3]));
  }
  const auto dir_text = kavrel::platform::get_env("KAVREL_DOUBLE_DIR");
  if (!dir_text || dir_text->empty()) return 0;
  const fs::path dir = to_path(*dir_text);
  const std::string name = program_name();

  // Claim the next run number: creating a folder is atomic, so runs that
  // start at the same moment still get numbers of their own.
  int run = 1;
  fs::path run_dir;
  for (;; ++run) {
    run_dir = dir / to_path(name + "." + std::to_string(run));
    std::error_code ec;
    if (fs::create_directory(run_dir, ec)) break;
    if (ec) return 97;
  }
  json call = {{"run", run},
               {"command_line", kavrel::platform::raw_command_line()},
               {"argv", argv},
               {"script", script_of(argv)},
               {"cwd", from_path(fs::current_path())},
               {"below_normal_priority", kavrel::platform::runs_below_normal_priority()},
               {"device_token", kavrel::platform::get_env("KAVREL_DEVICE_TOKEN").has_value()},
               {"probe_variable", kavrel::platform::get_env("KAVREL_DOUBLE_PROBE").value_or("(unset)")},
               {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()}};
  write_text(run_dir / "call.json", call.dump(-1, ' ', false, json::error_handler_t::replace));
  // A task definition handed over as a file (schtasks /Create /XML path) is
  // kept, as the file may be gone once the caller has finished; so are the
  // tasks defined, by name, until they are deleted.
  const auto task_name = flag_value(argv, "/TN");
  const fs::path task_file = dir / "tasks" / to_path(task_name.value_or("") + ".xml");
  if (const auto xml = flag_value(argv, "/XML")) {
    std::error_code ignored;
    fs::copy_file(to_path(*xml), run_dir / "task.xml", fs::copy_options::overwrite_existing, ignored);
    if (task_name && has_flag(argv, "/CREATE")) {
      fs::create_directories(dir / "tasks", ignored);
      fs::copy_file(to_path(*xml), task_file, fs::copy_options::overwrite_existing, ignored);
    }
  }
  if (task_name && has_flag(argv, "/DELETE")) {
    std::error_code ignored;
    fs::remove(task_file, ignored);
  }

  std::optional<json> reply = read_json(dir / to_path(name + "." + std::to_string(run) + ".reply.json"));
  if (!reply) {
    // Replies chosen by what the command line carries: the first whose
    // "match" text occurs in it.
    if (const auto choices = read_json(dir / to_path(name + ".replies.json")); choices && choices->is_array()) {
      const std::string line = kavrel::platform::raw_command_line();
      for (const auto& choice : *choices) {
        if (choice.is_object() && line.find(choice.value("match", std::string())) != std::string::npos) {
          reply = choice;
          break;
        }
      }
    }
  }
  if (!reply) reply = read_json(dir / to_path(name + ".reply.json"));
  if (!reply) reply = json::object();

  // The process ends from one moment to the next, whatever it is doing (a
  // program it waits for goes on), as a process that is ended from outside.
  if (const long long ms = reply->value("end_after_ms", 0ll); ms > 0) {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(96);
    }).detach();
  }
  // /Run of a defined task named in "run_tasks" starts it apart and returns.
  if (task_name && has_flag(argv, "/RUN") && fs::exists(task_file)) {
    const auto runs = reply->value("run_tasks", json::array());
    if (std::find(runs.begin(), runs.end(), *task_name) != runs.end())
      kavrel::platform::launch_detached({from_path(kavrel::platform::executable_path()), "--kavrel-double-task",
                                         *task_name, name + "." + std::to_string(run)});
  }
  const std::uint64_t times = reply->value("repeat", 1u);
  const std::string out = repeated(stream_bytes(*reply, "stdout"), times);
  const std::string err = repeated(stream_bytes(*reply, "stderr"), times);
  if (const long long ms = reply->value("grandchild_ms", 0ll); ms > 0) {
    kavrel::platform::start_with_own_streams({from_path(kavrel::platform::executable_path()), "--kavrel-double-linger",
                                              std::to_string(ms), name + "." + std::to_string(run)});
  }
  // The file one argument names, kept as it was at the call.
  if (const auto it = reply->find("keep_arg_file"); it != reply->end() && it->is_number_unsigned()) {
    const size_t arg = it->get<size_t>();
    if (arg < argv.size()) {
      std::ifstream in(to_path(argv[arg]), std::ios::binary);
      write_text(run_dir / "arg_file",
                 std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  }
  // A file beside one of its arguments, as a program that answers through a
  // file does.
  if (const auto it = reply->find("sibling_file"); it != reply->end() && it->is_object()) {
    const size_t arg = it->value("of_arg", 1u);
    if (arg < argv.size()) {
      const fs::path file = to_path(argv[arg]).parent_path() / to_path(it->value("name", std::string("out.txt")));
      write_text(file, it->value("text", std::string()));
      if (it->value("read_only", false)) {
        std::error_code ec;
        fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, ec);
      }
    }
  }
  // A file elsewhere given new content, as another user who changes a file
  // while the caller runs.
  if (const auto it = reply->find("replace_file"); it != reply->end() && it->is_object()) {
    const fs::path file = to_path(it->value("path", std::string()));
    std::error_code ignored;
    fs::remove(file, ignored);
    write_text(file, it->value("text", std::string()));
  }
  // A library planted under system names in a folder and every folder
  // below it (three levels at most), as a user who may create files there.
  if (const auto it = reply->find("plant"); it != reply->end() && it->is_object()) {
    const fs::path library = to_path(it->value("file", std::string()));
    const fs::path below = to_path(it->value("below", std::string()));
    std::vector<fs::path> folders = {below};
    std::error_code ec;
    for (auto walk = fs::recursive_directory_iterator(below, ec); !ec && walk != fs::recursive_directory_iterator();
         walk.increment(ec))
      if (walk.depth() < 3 && walk->is_directory(ec) && folders.size() < 200) folders.push_back(walk->path());
    for (const auto& folder : folders)
      for (const auto& planted : it->value("names", json::array()))
        if (planted.is_string())
          fs::copy_file(library, folder / to_path(planted.get<std::string>()), fs::copy_options::overwrite_existing,
                        ec);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  if (const long long ms = reply->value("sleep_ms", 0ll); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  int status = static_cast<int>(reply->value("exit_code", 0u));
  if (reply->value("perform", false) && call["script"].is_string())
    status = perform(call["script"].get<std::string>(), run_dir / "performed");
  if (const auto it = reply->find("authenticode"); it != reply->end() && it->is_object() && call["script"].is_string())
    status =
        signature_check(call["script"].get<std::string>(), to_path(it->value("trusted_ca", std::string())), run_dir);
  write_text(run_dir / "finished", "");
  return status;
}
