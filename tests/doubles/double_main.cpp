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
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"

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

// Runs the statements of a script the way PowerShell would for the few
// forms the agent's fire-and-forget scripts use: "Start-Sleep -Seconds N"
// and "PROGRAM ARGS... [| Out-Null]" with a blank-separated argument list,
// PROGRAM found beside this double when it is there. Anything else is
// refused with exit status 98, so that a script the double cannot follow
// shows in the test instead of passing unnoticed.
int perform(const std::string& script) {
  std::vector<std::string> statements;
  size_t start = 0;
  while (start <= script.size()) {
    const size_t end = std::min(script.find(';', start), script.size());
    statements.push_back(script.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& statement : statements) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < statement.size()) {
      while (i < statement.size() && statement[i] == ' ') ++i;
      size_t j = i;
      while (j < statement.size() && statement[j] != ' ') ++j;
      if (j > i) words.push_back(statement.substr(i, j - i));
      i = j;
    }
    if (words.size() >= 2 && words[words.size() - 2] == "|" && words.back() == "Out-Null") words.resize(words.size() - 2);
    if (words.size() == 3 && words[0] == "Start-Sleep" && words[1] == "-Seconds") {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoll(words[2])));
    } else if (!words.empty() && words[0].size() > 4 && words[0].ends_with(".exe")) {
      const fs::path beside = kavrel::platform::executable_path().parent_path() / to_path(words[0]);
      if (fs::exists(beside)) words[0] = from_path(beside);
      try {
        kavrel::platform::run_captured(words, std::chrono::seconds(60));
      } catch (const std::exception&) {
        return 97;
      }
    } else {
      return 98;
    }
  }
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
               {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()}};
  write_text(run_dir / "call.json", call.dump(-1, ' ', false, json::error_handler_t::replace));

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

  const std::uint64_t times = reply->value("repeat", 1u);
  const std::string out = repeated(stream_bytes(*reply, "stdout"), times);
  const std::string err = repeated(stream_bytes(*reply, "stderr"), times);
  if (const long long ms = reply->value("grandchild_ms", 0ll); ms > 0) {
    kavrel::platform::start_with_own_streams(
        {from_path(kavrel::platform::executable_path()), "--kavrel-double-linger", std::to_string(ms),
         name + "." + std::to_string(run)});
  }
  // The file one argument names, kept as it was at the call.
  if (const auto it = reply->find("keep_arg_file"); it != reply->end() && it->is_number_unsigned()) {
    const size_t arg = it->get<size_t>();
    if (arg < argv.size()) {
      std::ifstream in(to_path(argv[arg]), std::ios::binary);
      write_text(run_dir / "arg_file", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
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
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  if (const long long ms = reply->value("sleep_ms", 0ll); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  int status = static_cast<int>(reply->value("exit_code", 0u));
  if (reply->value("perform", false) && call["script"].is_string()) status = perform(call["script"].get<std::string>());
  write_text(run_dir / "finished", "");
  return status;
}
