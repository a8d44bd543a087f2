// Starting the agent's programs from Linux tests: natively, or a Windows
// build's program under Wine through its tree's wine-run. POSIX only (the
// end-to-end tests build only in the Linux build).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kavrel::test {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The current environment with `changes` applied (nullopt removes).
inline std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Every process that carries `marker` in its environment: the child and
// whatever it started (under Wine, the Windows programs are such processes).
inline std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  const std::string needle = "KAVREL_TEST_CHILD=" + marker;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The wineserver inherits the environment of whichever program started
    // it, but serves every Wine program of the prefix: it is never ours.
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.starts_with("wineserver")) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos < env.size()) {
      const size_t end = env.find('\0', pos);
      if (env.compare(pos, (end == std::string::npos ? env.size() : end) - pos, needle) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  return found;
}

struct Child {
  pid_t pid = -1;
  std::string marker;
  // Waits up to `timeout`; the exit status, or nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // Ends the child and every process it started.
  void kill() {
    if (!marker.empty()) {
      for (pid_t p : processes_marked(marker))
        if (p != ::getpid()) ::kill(p, SIGKILL);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  ~Child() { kill(); }
};

inline Child spawn(const std::vector<std::string>& argv, const EnvChanges& changes,
                   const std::filesystem::path& cwd = {}) {
  static std::atomic<int> counter{0};  // cases may start children from several threads
  Child child;
  child.marker = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  EnvChanges marked = changes;
  marked["KAVREL_TEST_CHILD"] = child.marker;
  std::vector<std::string> env = environment_with(marked);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const int rc = ::posix_spawn(&child.pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return child;
}

// Whether `program` starts a Windows program under Wine: a Windows build
// tree's wine-run, or wine itself in a prefix that a test's script made.
inline bool starts_under_wine(const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string();
  return name == "wine-run" || name == "wine" || name == "wine64";
}

// Runs to the end (killed after `timeout`) and returns the exit status.
// Whatever the child started and left running is ended with it, unless
// `keep_detached` (a program that hands work to a detached process).
// `attempts`, when given, receives how many times the program was started.
inline int run(const std::vector<std::string>& argv, const EnvChanges& changes,
               std::chrono::milliseconds timeout = std::chrono::seconds(60), bool keep_detached = false,
               int* attempts = nullptr) {
  for (int attempt = 1;; ++attempt) {
    if (attempts) *attempts = attempt;
    Child child = spawn(argv, changes);
    auto status = child.wait(timeout);
    if (!status) {
      child.kill();
      throw std::runtime_error("timed out: " + argv[0]);
    }
    if (keep_detached) child.marker.clear();
    // Wine's own loader now and then dies of a signal before the Windows
    // program runs; that says nothing about the program, so it runs again.
    if (starts_under_wine(argv[0]) && *status > 128 && attempt == 1) {
      std::fprintf(stderr, "note: Wine ended by signal %d; running once more\n", *status - 128);
      continue;
    }
    return *status;
  }
}

// Z:\ path of a Linux path, as Windows programs under Wine see it.
inline std::string wine_path(const std::filesystem::path& path) {
  std::string p = std::filesystem::absolute(path).string();
  for (char& c : p)
    if (c == '/') c = '\\';
  return "Z:" + p;
}

}  // namespace kavrel::test
