// The installer's helper: the steps of the set-up that need the agent's own
// rules (checking the enrolment, the identity files, the variables, the
// protected folders and the task definition). The installer extracts it into
// its private temporary folder and runs it:
//
//   kavrel_setup_helper check ANSWER VERSION INSTALLER_PROCESS
//       reads the installer's whole command line (KAVREL_SETUP_PARAMETERS,
//       program name first, as the system gave it to the installer), the
//       program files folder (KAVREL_SETUP_PROGRAM_FILES) and the installed
//       product's folder and version (KAVREL_SETUP_INSTALLED_FOLDER,
//       KAVREL_SETUP_INSTALLED_VERSION, empty when not installed), checks
//       them and changes nothing but the log: the /LOG file is opened here,
//       never through a link (see setup::open_setup_log), and its handle is
//       given to the installer's process INSTALLER_PROCESS (its process id),
//       which writes through it and never opens the log by its name. ANSWER
//       (UTF-16LE) receives: "1" or "0" for silence (/S or /VERYSILENT in
//       any letter case), "1" or "0" for no message boxes, the /LOG path made
//       absolute, the install folder, the working folder against which
//       relative paths were taken, the log's handle in the installer's
//       process (empty without a log or when it could not be opened), the
//       digest of the checked enrolment (setup::checked_enrolment_digest),
//       then the lines for the log. Exit status 0, or 2 on bad input.
//   kavrel_setup_helper protect FOLDER
//       creates FOLDER (and its parents) and gives it the protected access
//       list of the program folder. Exit status 0, or 1 on a failure.
//   kavrel_setup_helper remove-after-exit PROGRAM FOLDER
//       waits until PROGRAM (the uninstaller, which cannot be removed while
//       it runs) can be deleted, up to 60 s, deletes it and then FOLDER if it
//       is empty. Exit status 0, or 1 when PROGRAM stayed.
//   kavrel_setup_helper apply INSTALL_DIR VERSION TASK_XML ANSWER WORKING_FOLDER
//       protects %PROGRAMDATA%\KavrelAgent, writes the enrolment (when one is
//       given) and the task definition. Exit status 0, or 1 on a failure.
//       When KAVREL_SETUP_CHECKED holds the check step's digest, an
//       enrolment read now (its files may have been changed since) that
//       does not have it is refused before anything is written.
//       Before it first changes the access rules of the SYSTEM account's
//       variables, it keeps the computer's own in the data folder.
//
// The uninstaller runs it once:
//
//   kavrel_setup_helper restore-rules ANSWER
//       puts the kept access rules back on the SYSTEM account's variables
//       and removes the kept copy. ANSWER receives the lines for the log.
//       Exit status 0, or 1 on a failure.
//
// The uninstaller, and the installer undoing a failed first install, run:
//
//   kavrel_setup_helper remove-data ANSWER
//       removes the identity, the downloaded installers and the left-over
//       backup jobs from %PROGRAMDATA%\KavrelAgent, and the folder when no
//       log is left in it, never through a link (setup::remove_agent_data).
//       ANSWER receives the lines for the log. Exit status 0, or 1 when
//       something had to stay.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/enrolment_store.hpp"
#include "installer/setup.hpp"
#include "platform/command_line.hpp"
#include "platform/dll_search.hpp"
#include "common/agent_folders.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/log_file.hpp"
#include "platform/protected_folder.hpp"
#include "platform/system.hpp"
#include "platform/system_env.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using namespace kavrel;
using platform::VariableScope;

namespace {

void write_answer(const fs::path& file, const std::vector<std::string>& lines) {
  std::string answer;
  for (const auto& line : lines) answer += line + "\r\n";
  // Nothing is written through a link planted under the answer's name; an
  // answer that cannot be written is missing, which the installer refuses.
  try {
    platform::write_file_replacing_at(platform::open_directory(file.parent_path()),
                                      platform::from_path(file.filename()), text::utf16le_with_bom(answer));
  } catch (const Failure&) {
  }
}

// The installer's command line, read once: it holds the token, so it leaves
// this process's environment at once and no program started later sees it.
std::vector<std::string> installer_arguments() {
  const std::string line = platform::get_env(setup::PARAMETERS_VARIABLE).value_or("");
  platform::unset_env(setup::PARAMETERS_VARIABLE);
  return setup::command_line_arguments(line);
}

std::string variable(const char* name) { return platform::get_env(name).value_or(""); }

fs::path agent_data_folder() { return common::agent_folder(common::AgentFolder::data); }

// The computer's own access rules of the SYSTEM account's variables, as they
// were before the first set-up made them ours; put back by the uninstaller.
fs::path kept_rules_file() { return agent_data_folder() / setup::KEPT_RULES_FILE; }

int restore_rules(const fs::path& answer) {
  try {
    write_answer(answer, {setup::restore_system_account_rules(kept_rules_file())});
    return 0;
  } catch (const std::exception& e) {
    write_answer(answer,
                 {std::string("Cannot put back the access rules of the SYSTEM account's variables: ") + e.what()});
    return 1;
  }
}

int remove_data(const fs::path& answer) {
  const auto lines = setup::remove_agent_data(agent_data_folder());
  write_answer(answer, lines);
  return lines.empty() ? 0 : 1;
}

// The log named by /LOG=, opened here and handed to the installer's
// process; empty when it cannot be opened (the installer then refuses the
// run as it refuses every unwritable log).
std::string open_log_for(const std::string& log_path, std::uint32_t installer_process) {
  try {
    const platform::File log = setup::open_setup_log(platform::to_path(log_path));
    return std::to_string(platform::share_log_file(log, installer_process));
  } catch (const Failure&) {
    return "";
  }
}

int check(const fs::path& answer, const std::string& version, std::uint32_t installer_process) {
  std::vector<std::string> args;
  std::vector<std::string> lines;
  int status = 0;
  try {
    args = installer_arguments();
  } catch (const Failure& f) {
    lines.push_back(f.what());
    status = 2;
  }
  const setup::Switches switches = setup::parse_switches(args);
  const fs::path working_folder = fs::current_path();
  std::string log_path;
  std::string install_folder;
  std::string checked;
  if (status == 0) {
    try {
      if (platform::from_path(working_folder).size() > setup::MAX_ENGINE_PATH)
        throw validation_error("The working folder's path is too long: run the set-up from another folder");
      if (!switches.log_path.empty()) {
        log_path = setup::absolute_path(switches.log_path, working_folder);
        if (log_path.size() > setup::MAX_ENGINE_PATH) {
          log_path.clear();
          throw validation_error("Invalid /LOG=: the path is too long");
        }
      }
      install_folder = setup::install_folder_for(switches, variable(setup::PROGRAM_FILES_VARIABLE),
                                                 variable(setup::INSTALLED_FOLDER_VARIABLE));
      // A new folder named by /D= gets our access list: it must not be
      // someone else's.
      if (switches.install_folder && variable(setup::INSTALLED_FOLDER_VARIABLE).empty())
        setup::check_folder_is_free(platform::to_path(install_folder));
      lines.push_back("Install folder: " + install_folder);
      lines.push_back(setup::version_change(variable(setup::INSTALLED_VERSION_VARIABLE), version));
      const auto [enrolment, ca_bundle] =
          setup::read_checked_enrolment(args, working_folder, setup::standing_variables());
      checked = setup::checked_enrolment_digest(enrolment, ca_bundle);
      if (enrolment) {
        lines.push_back("Enrolment given:");
        for (const auto& line : setup::enrolment_summary(*enrolment)) lines.push_back("  " + line);
      } else if (setup::enrolled_already()) {
        lines.push_back("No enrolment given: the computer keeps its enrolment");
      } else {
        throw validation_error("This computer is not enrolled yet: a first installation needs " +
                               setup::required_parameters() + " (on the command line or in a /CONFIG= file)");
      }
    } catch (const Failure& f) {
      lines.push_back(f.what());
      status = 2;
    }
  }
  const std::string log_handle = log_path.empty() ? "" : open_log_for(log_path, installer_process);
  std::vector<std::string> head = {switches.quiet() ? "1" : "0",
                                   switches.quiet() || switches.suppress_message_boxes ? "1" : "0",
                                   log_path,
                                   install_folder,
                                   platform::from_path(working_folder),
                                   log_handle,
                                   checked};
  head.insert(head.end(), lines.begin(), lines.end());
  write_answer(answer, head);
  return status;
}

int protect(const fs::path& folder) {
  try {
    fs::create_directories(folder.parent_path());
    platform::ensure_protected_folder(folder, platform::FolderReaders::users_too);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

int remove_after_exit(const fs::path& program, const fs::path& folder) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::error_code ec;
    fs::remove(program, ec);
    if (!ec && !fs::exists(program, ec)) break;
    if (std::chrono::steady_clock::now() > until) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ignored;
  fs::remove(folder, ignored);  // only when empty
  return 0;
}

int apply(const fs::path& install_dir, const std::string& version, const fs::path& task_xml, const fs::path& answer,
          const fs::path& working_folder) {
  std::vector<std::string> lines;
  try {
    // The same reading and the same folder as the check's; the CA bundle's
    // bytes read once here are what gets installed, and they are what the
    // check step checked and logged (the exe's digest; the package hands
    // the checked bytes themselves).
    const auto checked = platform::get_env(setup::CHECKED_VARIABLE);
    platform::unset_env(setup::CHECKED_VARIABLE);
    const auto [enrolment, ca_bundle] =
        setup::read_checked_enrolment(installer_arguments(), working_folder, setup::standing_variables(), checked);
    const fs::path data = agent_data_folder();
    platform::ensure_protected_folder(data, common::AGENT_FOLDER_READERS);
    const fs::path public_identity = common::agent_folder(common::AgentFolder::public_identity);
    platform::ensure_protected_folder(public_identity, platform::FolderReaders::users_too);
    lines.push_back("Protected " + platform::from_path(data));
    if (enrolment) {
      setup::write_enrolment(*enrolment, ca_bundle, install_dir, lines);
    } else {
      lines.push_back("Kept the computer's enrolment");
    }
    const std::string agent = platform::from_path(install_dir / "kavrel_agent.exe");
    platform::write_file_replacing_at(platform::open_directory(task_xml.parent_path()),
                                      platform::from_path(task_xml.filename()),
                                      text::utf16le_with_bom(setup::task_definition_xml(agent, version)));
    write_answer(answer, lines);
    return 0;
  } catch (const std::exception& e) {
    lines.push_back(std::string("Set-up failed: ") + e.what());
    write_answer(answer, lines);
    return 1;
  }
}

}  // namespace

int main() {
  // Started from the installer's temporary folder: no library is ever
  // taken from there.
  platform::restrict_library_search();
  const auto argv = platform::process_arguments();
  if (argv.size() == 5 && argv[1] == "check") {
    const std::string& process = argv[4];
    if (process.empty() || process.size() > 10 || process.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(process) > 0xFFFFFFFFull)
      return 64;
    return check(platform::to_path(argv[2]), argv[3], static_cast<std::uint32_t>(std::stoull(process)));
  }
  if (argv.size() == 3 && argv[1] == "restore-rules") return restore_rules(platform::to_path(argv[2]));
  if (argv.size() == 3 && argv[1] == "remove-data") return remove_data(platform::to_path(argv[2]));
  if (argv.size() == 3 && argv[1] == "protect") return protect(platform::to_path(argv[2]));
  if (argv.size() == 4 && argv[1] == "remove-after-exit")
    return remove_after_exit(platform::to_path(argv[2]), platform::to_path(argv[3]));
  if (argv.size() == 7 && argv[1] == "apply")
    return apply(platform::to_path(argv[2]), argv[3], platform::to_path(argv[4]), platform::to_path(argv[5]),
                 platform::to_path(argv[6]));
  return 64;
}
