// Test side of the doubles' control protocol (README.md beside this file):
// a fresh control folder per test, the replies, and the recorded calls.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/powershell.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"

namespace kavrel::test {

// The build's bin/ folder, as the running test sees it (under Wine a drive
// path, which a Linux path given at build time is not).
inline std::filesystem::path bin_dir() { return platform::executable_path().parent_path(); }

// A double's file name in bin/ ("powershell" gives powershell.exe on Windows).
inline std::string double_program(const std::string& name) {
  return platform::from_path(bin_dir() / platform::to_path(name + (platform::is_windows() ? ".exe" : "")));
}

// The program the runner starts as PowerShell: on Windows the bare name,
// which must find the double beside the test in bin/ before the system's
// own PowerShell; elsewhere the double by its path.
inline std::string powershell_program() {
  return platform::is_windows() ? agent::POWERSHELL_PROGRAM : double_program("powershell");
}

// Bytes as the hexadecimal text of a reply's "stdout_hex" / "stderr_hex".
inline std::string hex(const std::string& bytes) {
  return platform::to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

struct DoubleDir {
  std::filesystem::path dir;

  // A new, empty control folder named after the test, made the doubles'
  // control folder for this process and its children.
  explicit DoubleDir(const std::string& name) {
    dir = bin_dir().parent_path() / "test-tmp" / "doubles" / platform::to_path(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    platform::set_env("KAVREL_DOUBLE_DIR", platform::from_path(dir));
  }
  DoubleDir(const DoubleDir&) = delete;
  DoubleDir& operator=(const DoubleDir&) = delete;
  ~DoubleDir() { platform::unset_env("KAVREL_DOUBLE_DIR"); }

  // The reply of every run of `program`, or (run > 0) of its run `run` only.
  void reply(const std::string& program, const nlohmann::json& value, int run = 0) const {
    const std::string file = program + (run > 0 ? "." + std::to_string(run) : "") + ".reply.json";
    std::ofstream(dir / platform::to_path(file), std::ios::binary) << value.dump();
  }

  // How many runs of `program` have started.
  int runs(const std::string& program) const {
    int n = 0;
    while (std::filesystem::exists(dir / platform::to_path(program + "." + std::to_string(n + 1)))) ++n;
    return n;
  }

  bool finished(const std::string& program, int run) const {
    return std::filesystem::exists(dir / platform::to_path(program + "." + std::to_string(run)) / "finished");
  }

  // The recorded call of run `run` of `program`; waits up to `wait` for a
  // run that is still being started.
  nlohmann::json call(const std::string& program, int run,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    const auto path = dir / platform::to_path(program + "." + std::to_string(run)) / "call.json";
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty()) {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
      }
      if (std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The argument lists (after the program name) of every run of `program`
  // so far, in order; waits up to `wait` for each run's record.
  std::vector<std::vector<std::string>> argument_lists(const std::string& program,
                                                       std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    std::vector<std::vector<std::string>> lists;
    for (int run = 1, n = runs(program); run <= n; ++run) {
      auto argv = call(program, run, wait)["argv"].get<std::vector<std::string>>();
      argv.erase(argv.begin());
      lists.push_back(argv);
    }
    return lists;
  }
};

}  // namespace kavrel::test
