// What the installer tests under Wine share: where the set-up puts things,
// the test enrolment, and the checks of the state that a set-up leaves, one
// for both the exe installer and the Windows Installer package, so that
// both are held to the same state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "doubles/double_control.hpp"
#include "platform/process.hpp"

namespace kavrel::test::installed {

inline const std::string TOKEN = "dev-token-7Qx2-never-logged";
inline const std::string LABEL = "Sala de juntas \xC3\xB1 & co";
inline const std::string RUN_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::string EXE_UNINSTALL_KEY =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KavrelAgent";

// A setting that the test's script passes in the environment.
std::string setting(const char* name);

std::filesystem::path program_folder();
std::filesystem::path data_folder();
std::filesystem::path public_folder();
// A folder below the run's scratch folder, made when missing.
std::filesystem::path scratch(const std::string& name);
// A CA bundle that holds one certificate.
std::filesystem::path pem_file();

// Runs a set-up program (an installer, msiexec.exe) with `args`, as an
// administrator's deployment tool would, within three minutes: its exit
// status and output.
platform::CapturedRun run_setup(const std::string& program, const std::vector<std::string>& args);

// A UTF-16LE file (with or without byte-order mark) as UTF-8.
std::string utf16_file_as_utf8(const std::filesystem::path& path);
bool registry_value_exists(const std::string& key, const std::string& value);
// Whether any file below `dir` (or `dir` itself, a file) holds `needle` in
// UTF-8 or in UTF-16.
bool some_file_holds(const std::filesystem::path& dir, const std::string& needle);

// The test enrolment as (NAME, value): /NAME=value for the exe, NAME=value
// for the package.
std::vector<std::pair<std::string, std::string>> enrolment(const std::filesystem::path& ca_bundle);
std::vector<std::string> as_switches(const std::vector<std::pair<std::string, std::string>>& enrolment);
std::vector<std::string> as_properties(const std::vector<std::pair<std::string, std::string>>& enrolment);

// The state of a computer that a first install of `version` with
// enrolment(ca_bundle) left: the program files and their version records,
// the agent's variables, the identity files, the token in no file, the
// scheduled task ended, defined and run (the calls that `doubles` saw), and
// the tray at sign-in.
void expect_enrolled_install(const DoubleDir& doubles, const std::filesystem::path& ca_bundle,
                             const std::string& version);

// Nothing of the set-up is left but, when the agent ever ran, its logs.
void expect_nothing_left();

// A first install that fails (its task cannot be defined) on a computer
// where a user planted, before any set-up ran, a link where the set-up makes
// its data folder or one of the folders in it, leading to a folder of the
// user's files. For each place `first_install(log)` runs the set-up with
// its enrolment and gives the exit status, which must be `failure`: the
// refused or failed run's clean-up leaves what the link leads to whole
// (and the link's place is cleared for the next case).
void expect_planted_links_untouched(const DoubleDir& doubles,
                                    const std::function<std::uint32_t(const std::filesystem::path& log)>& first_install,
                                    std::uint32_t failure);

}  // namespace kavrel::test::installed
