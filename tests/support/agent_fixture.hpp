// The real agent program against the in-process test portal: its
// environment, where its log lands, and how to run it natively or, for the
// Windows build, under Wine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/windows_build.hpp"
#include "tools/dev_portal/portal.hpp"

namespace kavrel::test {

namespace fs = std::filesystem;

inline const devportal::Certificates& portal_certificates() {
  static const devportal::Certificates certs =
      devportal::ensure_certificates(fs::path(KAVREL_TEST_TMP) / "portal-certs");
  return certs;
}

// Which build's agent a test runs.
enum class Build { Linux, Windows };

inline fs::path windows_build_dir() { return fs::path(KAVREL_WINDOWS_BUILD_DIR); }

// Which program: the agent itself, or the same agent with one-second loop
// intervals (tests/support/quick_agent_main.cpp) for cases that watch several
// cycles of the service.
enum class Program { agent, quick_agent };

inline fs::path agent_program(Build build, Program program = Program::agent) {
  const std::string name = program == Program::agent ? "kavrel_agent" : "kavrel_agent_quick";
  if (build == Build::Linux) return fs::path(KAVREL_BIN_DIR) / name;
  return windows_build_dir() / "bin" / (name + ".exe");
}

// argv that starts the agent of `build` with `args`; `home` receives its log.
// Wine gives every program it starts from Linux its own PROGRAMDATA, so the
// Windows agent is started through with_env.exe, which sets it for its child.
inline std::vector<std::string> agent_argv(Build build, const std::vector<std::string>& args, const fs::path& home,
                                           Program program = Program::agent) {
  std::vector<std::string> argv;
  if (build == Build::Linux) {
    argv.push_back(agent_program(build, program).string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  argv = {(windows_build_dir() / "wine-run").string(), (windows_build_dir() / "bin" / "with_env.exe").string(),
          "PROGRAMDATA=" + wine_path(home), "--", wine_path(agent_program(build, program))};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A path as the agent of `build` names it.
inline std::string agent_path(Build build, const fs::path& path) {
  return build == Build::Windows ? wine_path(path) : path.string();
}

// Wine matches no IP-address names, so the Windows agent calls "localhost".
inline std::string portal_host(Build build) { return build == Build::Windows ? "localhost" : "127.0.0.1"; }

// A complete, valid configuration; `home` receives the agent's log.
inline EnvChanges agent_env(Build build, const devportal::Portal& portal, const fs::path& home) {
  EnvChanges env = {
      {"KAVREL_API_URL", portal.telemetry_url(portal_host(build))},
      {"KAVREL_DEVICE_TOKEN", " tok-123 "},
      {"KAVREL_ORGANIZATION_CODE", "acme"},
      {"KAVREL_DEVICE_NUMBER", "pc-001"},
      {"KAVREL_DEVICE_LABEL", std::nullopt},
      {"KAVREL_CA_BUNDLE", agent_path(build, portal_certificates().ca.cert)},
      {"KAVREL_HEARTBEAT_INTERVAL", std::nullopt},
      {"HOME", home.string()},
      {"KAVREL_DOUBLE_DIR", std::nullopt},
  };
  return env;
}

inline fs::path agent_log(Build build, const fs::path& home) {
  if (build == Build::Windows) return home / "KavrelAgent" / "logs" / "agent.log";
  return home / ".local" / "share" / "KavrelAgent" / "logs" / "agent.log";
}

inline std::string build_name(Build build) { return build == Build::Windows ? "Windows" : "Linux"; }
inline void PrintTo(Build build, std::ostream* os) { *os << build_name(build); }

// Skips a Windows case when there is no Windows build beside this tree
// (see windows_build.hpp); test.sh always builds it, so CI runs them.
#define KAVREL_REQUIRE_BUILD(build)                                              \
  do {                                                                           \
    if ((build) == ::kavrel::test::Build::Windows) {                             \
      KAVREL_SKIP_WITHOUT_WINDOWS_BUILD();                                       \
      ASSERT_TRUE(std::filesystem::exists(::kavrel::test::agent_program(build))) \
          << ::kavrel::test::agent_program(build);                               \
    }                                                                            \
  } while (0)

}  // namespace kavrel::test
