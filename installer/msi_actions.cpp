// The custom actions of the Windows Installer package (a DLL in its Binary
// table). The set-up helper, installed with the programs, does the
// enrolment's work exactly as it does for the exe installer; these actions
// check the properties, carry them to the helper without a command line and
// do the steps that the exe installer's script does around the helper.
//
//   KavrelFindFolder    immediate, before the folders are resolved: sets
//                       INSTALLDIR to where Kavrel Agent is installed
//                       already (as the registry records it, read here:
//                       no property can name it), or checks a given
//                       INSTALLDIR by the exe installer's /D= rules.
//   KavrelPrepareSetup  immediate, before InstallInitialize: checks the
//                       properties as the exe checks its parameters (bad
//                       input ends the run before anything changes), hands
//                       the deferred actions the checked enrolment, bytes
//                       and all, in a hidden property, and empties the
//                       token's property, so that no log can show it.
//   KavrelStopAgent     deferred: ends the task and the running programs
//                       before their files are replaced or removed.
//   KavrelProtectFolder deferred, before any file is installed: gives the
//                       program folder the protected access list, wherever
//                       it stands (SYSTEM runs what it holds).
//   KavrelUndoSetup     rollback: after a failed first install, removes what
//                       the set-up made; after a failed update, runs the
//                       task again so that an agent comes back.
//   KavrelApplySetup    deferred, as SYSTEM: the helper's apply step, the
//                       exe installer's registration taken over, the task
//                       defined and run.
//   KavrelRemoveSetup   deferred, on removal (not on an upgrade): the task,
//                       the variables, the identity and the agent's working
//                       folders go; the logs stay.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_folders.hpp"
#include "common/names.hpp"
#include "installer/enrolment_store.hpp"
#include "installer/msi_setup.hpp"
#include "installer/setup.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/installer_session.hpp"
#include "platform/machine_registry.hpp"
#include "platform/process.hpp"
#include "platform/protected_folder.hpp"
#include "platform/system_env.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using namespace kavrel;
using platform::InstallerSession;
using platform::VariableScope;

namespace {

constexpr unsigned SUCCESS = 0;
constexpr unsigned INSTALL_FAILURE = 1603;
constexpr const char* EXE_UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KavrelAgent";
constexpr const char* EXE_UNINSTALLER = "uninstall.exe";
constexpr std::size_t MAX_LOGGED_OUTPUT = 400;

fs::path system_program(const char* name) {
  const auto root = platform::get_env("SystemRoot");
  return (root && !root->empty() ? platform::to_path(*root) : fs::path("C:\\Windows")) / "System32" / name;
}

// The set-up's lock, the file that the exe installer holds for its whole
// run: each deferred step that changes the computer holds it too, so that
// the exe installer and the package never change it side by side.
constexpr const char* SETUP_LOCK_FILE = common::SETUP_LOCK_NAME;
constexpr auto SETUP_LOCK_PATIENCE = std::chrono::minutes(10);

fs::path setup_lock_file() {
  std::optional<std::string> program_files = platform::get_env("ProgramW6432");
  if (!program_files || program_files->empty()) program_files = platform::get_env("ProgramFiles");
  const fs::path folder =
      program_files && !program_files->empty() ? platform::to_path(*program_files) : fs::path("C:\\Program Files");
  return folder / SETUP_LOCK_FILE;
}

void note_wait(InstallerSession session, const platform::SetupLock& lock) {
  if (lock.waited()) platform::installer_log(session, "Waited for another Kavrel Agent setup to end");
}

fs::path agent_data_folder() { return common::agent_folder(common::AgentFolder::data); }

// Runs a system program without a window; its exit status and the start of
// its output go to the log.
std::uint32_t run_logged(InstallerSession session, const std::vector<std::string>& argv) {
  try {
    const auto run = platform::run_captured(argv, std::chrono::minutes(2));
    std::string output = text::trim(run.stdout_text + " " + run.stderr_text);
    for (char& c : output)
      if (c == '\r' || c == '\n') c = ' ';
    if (output.size() > MAX_LOGGED_OUTPUT) output = output.substr(0, MAX_LOGGED_OUTPUT) + "...";
    platform::installer_log(session, "  exit status " + std::to_string(run.exit_code) + " " + output);
    return run.exit_code;
  } catch (const std::exception& e) {
    platform::installer_log(session, std::string("  could not run: ") + e.what());
    return 0xFFFFFFFFu;
  }
}

std::uint32_t schtasks(InstallerSession session, std::vector<std::string> args) {
  args.insert(args.begin(), platform::from_path(system_program("schtasks.exe")));
  return run_logged(session, args);
}

std::string read_bounded(const fs::path& path) {
  try {
    return platform::read_file_bounded(path, setup::msi::MAX_PARAMETERS_BYTES, platform::FinalLink::refused);
  } catch (const platform::ReadRefused& refused) {
    if (refused.reason == platform::ReadRefusal::too_large)
      throw Failure(FailureKind::ValueError, platform::from_path(path) + " is too long");
    throw Failure(FailureKind::OSError, "Cannot read " + platform::from_path(path));
  }
}

// Where the package and the exe installer record the program folder.
constexpr const char* PACKAGE_RECORD_KEY = "Software\\Kavrel\\Kavrel Agent";
constexpr const char* EXE_RECORD_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KavrelAgent";
constexpr std::size_t MAX_RECORDED_FOLDER = 32767;

// What the exe's uninstaller removes, less the program files (Windows
// Installer removes its own) and the logs (they stay).
void remove_setup(InstallerSession session, const fs::path& install_dir) {
  // The agent's one-shot tasks of an update or a restart that it defined
  // (the removal's own task deletes itself once the removal is done).
  platform::installer_log(session, std::string("Removing the scheduled tasks ") + common::UPDATE_TASK_NAME + " and " +
                                       common::RESTART_TASK_NAME);
  for (const char* one_shot : {common::UPDATE_TASK_NAME, common::RESTART_TASK_NAME})
    schtasks(session, {"/Delete", "/TN", one_shot, "/F"});
  platform::installer_log(session, "Ending and removing the scheduled task KavrelAgent");
  schtasks(session, {"/End", "/TN", setup::TASK_NAME});
  schtasks(session, {"/Delete", "/TN", setup::TASK_NAME, "/F"});
  platform::installer_log(session, "Removing the agent's variables");
  for (const auto& name : setup::all_variable_names()) {
    for (const auto scope : {VariableScope::machine, VariableScope::system_account}) {
      try {
        platform::remove_system_variable(scope, name);
      } catch (const std::exception& e) {
        platform::installer_log(session, std::string("  ") + e.what());
      }
    }
  }
  platform::announce_environment_change();
  // The SYSTEM account's variables get back the access rules they had
  // before the first set-up.
  try {
    platform::installer_log(session, setup::restore_system_account_rules(agent_data_folder() / setup::KEPT_RULES_FILE));
  } catch (const std::exception& e) {
    platform::installer_log(
        session, std::string("Cannot put back the access rules of the SYSTEM account's variables: ") + e.what());
  }
  std::error_code ignored;
  fs::remove(install_dir / setup::INSTALLED_CA_BUNDLE, ignored);
  // After a rolled-back first install the program folders are empty, and
  // Windows Installer's own rollback could not remove them while the copy
  // of the CA bundle was still there; on removal they still hold the files.
  fs::remove(install_dir / "assets", ignored);
  fs::remove(install_dir, ignored);
  const fs::path data = agent_data_folder();
  platform::installer_log(
      session, "Removing the identity, the downloaded installers and the backup jobs in " + platform::from_path(data));
  for (const auto& line : setup::remove_agent_data(data)) platform::installer_log(session, "  " + line);
}

// The deferred steps' data, behind who started the run as Windows
// Installer states it.
setup::msi::DeferredData deferred_data(InstallerSession session) {
  return setup::msi::parse_deferred_data(
      platform::installer_property(session, "CustomActionData", setup::msi::MAX_DEFERRED_DATA_BYTES));
}

bool lowered_by_test() { return platform::get_env(setup::msi::STANDARD_USER_VARIABLE).value_or("") == "1"; }

template <class Step>
unsigned guarded(InstallerSession session, Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    // The set-up's messages name the exe's parameters; the package's are
    // its properties.
    const std::string message = setup::in_package_words(e.what());
    platform::installer_log(session, "Setup failed: " + message);
    platform::installer_error(session, "Kavrel Agent setup failed: " + message);
    return INSTALL_FAILURE;
  }
}

// The folder that relative paths of the properties are taken from: the
// package's own.
fs::path package_folder(InstallerSession session) {
  const std::string source = platform::installer_property(session, "SourceDir");
  if (!source.empty()) return platform::to_path(source);
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path without_final_separator(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return platform::to_path(path);
}

// Where Kavrel Agent is installed already: the package's own record first,
// else the exe installer's; empty when neither is there.
std::string recorded_folder() {
  for (const char* key : {PACKAGE_RECORD_KEY, EXE_RECORD_KEY}) {
    const auto value = platform::machine_registry_text(key, "InstallLocation", MAX_RECORDED_FOLDER);
    if (value && !value->text.empty()) return value->text;
  }
  return "";
}

unsigned find_folder(InstallerSession session) {
  const std::string program_files = platform::installer_property(session, "ProgramFiles64Folder");
  if (platform::installer_property(session, "REMOVE") == "ALL") {
    // A removal takes away what is installed, where it is.
    try {
      const std::string folder = setup::msi::install_folder("", program_files, recorded_folder());
      platform::set_installer_property(session, "INSTALLDIR", folder);
    } catch (const Failure&) {
    }
    return SUCCESS;
  }
  const std::string installed = recorded_folder();
  // Before the folders are resolved, INSTALLDIR holds only what the command
  // line (or the interface's sequence) gave.
  const std::string given = platform::installer_property(session, "INSTALLDIR");
  const std::string folder = setup::msi::install_folder(given, program_files, installed);
  // A new folder gets our access list: it must not be someone else's.
  if (installed.empty() && !given.empty()) {
    try {
      setup::check_folder_is_free(without_final_separator(folder));
    } catch (const Failure& f) {
      throw validation_error(f.what());  // in the package's words (guarded)
    }
  }
  platform::installer_log(session, "Install folder: " + folder);
  platform::set_installer_property(session, "INSTALLDIR", folder);
  return SUCCESS;
}

unsigned protect_folder(InstallerSession session) {
  // The action data is the program folder.
  const fs::path folder = without_final_separator(platform::installer_property(session, "CustomActionData"));
  platform::installer_log(session, "Protecting the program folder " + platform::from_path(folder));
  fs::create_directories(folder.parent_path());
  platform::ensure_protected_folder(folder, platform::FolderReaders::users_too);
  return SUCCESS;
}

// The enrolment file that the computer's policy names, as the helper's
// argument; nothing when no policy names one.
std::vector<std::string> policy_enrolment(InstallerSession session) {
  const std::string where = std::string("HKLM\\") + setup::msi::POLICY_KEY + "\\" + setup::msi::POLICY_VALUE;
  std::optional<platform::RegistryText> value;
  try {
    value = platform::machine_registry_text(setup::msi::POLICY_KEY, setup::msi::POLICY_VALUE, setup::MAX_ENGINE_PATH);
  } catch (const Failure& f) {
    throw validation_error("The policy value " + where + " cannot be used: " + f.what());
  }
  if (!value || text::trim(value->text).empty()) return {};
  if (text::has_ascii_control(value->text))
    throw validation_error("The policy value " + where + " holds control characters");
  platform::installer_log(session, "Enrolment file named by the policy value " + where + ": " + value->text);
  return {"/" + std::string(setup::msi::CONFIG_PROPERTY) + "=" + value->text};
}

unsigned prepare(InstallerSession session) {
  const fs::path working_folder = package_folder(session);
  auto given =
      setup::msi::arguments_of([&](const std::string& name) { return platform::installer_property(session, name); });
  // The token leaves the session's properties whatever happens next.
  platform::set_installer_property(session, setup::msi::TOKEN_PROPERTY, "");
  // Where the enrolment comes from: the run's properties, else the policy.
  if (!given.empty())
    platform::installer_log(session, "Enrolment taken from the package's properties");
  else
    given = policy_enrolment(session);
  const bool enrolled = setup::enrolled_already();
  if (given.empty() && !enrolled) throw validation_error(setup::msi::not_enrolled_message());
  // The enrolment file and the CA bundle are each read once, here: the
  // deferred steps get the values and the bytes that were checked, never the
  // given files to read again, nor any file or folder of this process.
  setup::CheckedEnrolment checked;
  if (!given.empty()) checked = setup::read_checked_enrolment(given, working_folder, setup::standing_variables());
  const auto& [enrolment, ca_bundle] = checked;

  setup::msi::ActionData data;
  data.install_dir = platform::installer_property(session, "INSTALLDIR");
  data.version = platform::installer_property(session, "ProductVersion");
  data.first_install = !enrolled;
  // The enrolment that stands, whole: a run without enrolment properties
  // carries it over, so that it survives the old version's removal wherever
  // Windows Installer does not say that the removal is part of an upgrade;
  // a failed run puts it back (rollback).
  if (enrolled) {
    const auto variables = setup::standing_variables();
    const auto ca = variables.find(std::string(common::variable_of("CA_BUNDLE")));
    if (ca != variables.end()) {
      // Read once; without a readable copy the enrolment is not carried over
      // whole, and the helper keeps what stands.
      try {
        data.previous_ca_bundle = setup::check_ca_bundle(platform::to_path(ca->second));
      } catch (const Failure&) {
      }
    }
    // Without the CA bundle: the deferred step names the copy that it writes.
    data.previous = setup::msi::kept_enrolment_arguments(variables, std::nullopt);
    try {
      setup::parse_enrolment(data.previous);
    } catch (const Failure&) {
      data.previous.clear();  // not a whole enrolment: the helper keeps what stands
    }
    if (data.previous.empty()) data.previous_ca_bundle.reset();
  }
  data.parameters = data.previous;
  data.ca_bundle = data.previous_ca_bundle;
  if (!enrolment) {
    platform::installer_log(session, data.parameters.empty() ? "No enrolment given: the computer keeps its enrolment"
                                                             : "No enrolment given: the computer's enrolment is kept");
  } else {
    data.parameters = setup::msi::enrolment_arguments(*enrolment, std::nullopt);
    data.ca_bundle = ca_bundle;
    platform::installer_log(session, "Enrolment given:");
    for (const auto& line : setup::enrolment_summary(*enrolment)) platform::installer_log(session, "  " + line);
  }
  // The property-setting actions of the package hand it on to the deferred
  // steps behind who started the run; it is hidden from the log, as are
  // theirs.
  platform::set_installer_property(session, setup::msi::SETUP_DATA_PROPERTY, setup::msi::action_data_text(data));
  return SUCCESS;
}

// Whether `path` can be opened for writing, that is no running program
// holds it (or it does not exist).
bool free_to_replace(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  std::fstream probe(path, std::ios::in | std::ios::out | std::ios::binary);
  return probe.is_open();
}

unsigned stop_agent(InstallerSession session) {
  // The action data is the program folder.
  const fs::path install_dir = platform::to_path(platform::installer_property(session, "CustomActionData"));
  const platform::SetupLock lock(setup_lock_file(), SETUP_LOCK_PATIENCE);
  note_wait(session, lock);
  platform::installer_log(session, "Ending the scheduled task KavrelAgent");
  schtasks(session, {"/End", "/TN", setup::TASK_NAME});
  platform::installer_log(session, "Closing kavrel_agent.exe and kavrel_tray.exe");
  const std::string taskkill = platform::from_path(system_program("taskkill.exe"));
  run_logged(session, {taskkill, "/F", "/IM", "kavrel_agent.exe"});
  run_logged(session, {taskkill, "/F", "/IM", "kavrel_tray.exe"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!(free_to_replace(install_dir / "kavrel_agent.exe") && free_to_replace(install_dir / "kavrel_tray.exe")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return SUCCESS;
}

// A folder of SYSTEM and administrators below the agent's data folder, for
// the time of one step; removed with what it holds when the step ends.
constexpr const char* OWN_FOLDER_PREFIX = "setup-";
struct OwnFolder {
  explicit OwnFolder(fs::path folder) : path(std::move(folder)) {
    platform::ensure_protected_folder(path.parent_path(), common::AGENT_FOLDER_READERS);
    platform::ensure_protected_folder(path, platform::FolderReaders::owners_only);
  }
  ~OwnFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  fs::path path;
};

OwnFolder own_folder() {
  return OwnFolder(agent_data_folder() /
                   platform::to_path(OWN_FOLDER_PREFIX + platform::to_hex(platform::secure_random_bytes(8))));
}

// The CA bundle's bytes from the action data, written under `name` in the
// step's own folder; its path, or nothing without bytes.
std::optional<std::string> written_ca_bundle(const OwnFolder& own, const char* name,
                                             const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  const fs::path copy = own.path / name;
  platform::write_new_file(copy, *bytes);
  return platform::from_path(copy);
}

unsigned apply(InstallerSession session) {
  const auto [starter, data] = deferred_data(session);
  const platform::SetupLock lock(setup_lock_file(), SETUP_LOCK_PATIENCE);
  note_wait(session, lock);
  const fs::path install_dir = platform::to_path(data.install_dir);
  // A run that a standard user started (a repair of the installed product)
  // takes nothing from the immediate step, which ran in that user's
  // process and could have named any program folder or enrolment: no
  // helper runs, no folder is touched, what stands is kept, and the agent
  // that the run ended runs again. Windows Installer alone lays the files.
  if (!setup::msi::may_change_enrolment(starter, lowered_by_test())) {
    platform::installer_log(session, setup::msi::enrolment_kept_message(starter, lowered_by_test()));
    if (!setup::enrolled_already())
      throw validation_error("This computer is not enrolled yet, and only an administrator can enrol it");
    platform::installer_log(session, "Running the scheduled task KavrelAgent again");
    schtasks(session, {"/Run", "/TN", setup::TASK_NAME});
    platform::installer_log(session, "Kavrel Agent " + data.version + " is installed");
    return SUCCESS;
  }

  platform::installer_log(session, "Writing the enrolment and the task definition");
  // The CA bundle's checked bytes, the task's definition and the helper's
  // answer go to a folder that only SYSTEM and administrators control.
  const OwnFolder own = own_folder();
  const std::optional<std::string> ca_copy = written_ca_bundle(own, setup::msi::CHECKED_CA_BUNDLE_FILE, data.ca_bundle);
  // Checked again: the helper gets an enrolment or nothing.
  auto parameters = setup::msi::arguments_with_ca_bundle(data.parameters, ca_copy);
  parameters.insert(parameters.begin(), setup::msi::PROGRAM_NAME);
  const fs::path task_xml = own.path / (std::string(setup::TASK_NAME) + ".xml");
  const fs::path answer = own.path / "answer.txt";
  // The helper reads the parameters from its environment, as it does under
  // the exe installer: no command line shows them. Only the helper's
  // environment gets them; this process's stays as it is.
  platform::RunOptions options;
  options.extra_environment = {{setup::PARAMETERS_VARIABLE, platform::join_command_line(parameters)}};
  const platform::CapturedRun run = platform::run_captured(
      {platform::from_path(install_dir / "kavrel_setup_helper.exe"), "apply", platform::from_path(install_dir),
       data.version, platform::from_path(task_xml), platform::from_path(answer), platform::from_path(own.path)},
      std::chrono::minutes(2), options);
  std::vector<std::string> lines;
  std::error_code ec;
  if (fs::exists(answer, ec)) lines = setup::msi::utf16le_lines(read_bounded(answer));
  if (run.exit_code != 0) {
    for (size_t i = 0; i + 1 < lines.size(); ++i) platform::installer_log(session, lines[i]);
    throw Failure(FailureKind::OSError, lines.empty()
                                            ? "the set-up helper ended with status " + std::to_string(run.exit_code)
                                            : lines.back());
  }
  for (const auto& line : lines) platform::installer_log(session, line);

  platform::installer_log(session, "Creating the scheduled task KavrelAgent");
  const auto created =
      schtasks(session, {"/Create", "/TN", setup::TASK_NAME, "/XML", platform::from_path(task_xml), "/F"});
  if (created != 0)
    throw Failure(FailureKind::OSError, "schtasks.exe could not create the scheduled task KavrelAgent (exit status " +
                                            std::to_string(created) + ")");
  platform::installer_log(session, "Running the scheduled task KavrelAgent");
  const auto started = schtasks(session, {"/Run", "/TN", setup::TASK_NAME});
  if (started != 0)
    throw Failure(FailureKind::OSError, "schtasks.exe could not run the scheduled task KavrelAgent (exit status " +
                                            std::to_string(started) + ")");
  // One product on the computer: the exe installer's registration, if any,
  // gives way to this package's, once nothing can fail any more (a failed
  // run leaves the exe's installation as it was).
  if (fs::exists(install_dir / EXE_UNINSTALLER, ec)) {
    platform::installer_log(session, "Taking over the installation made by the exe installer");
    fs::remove(install_dir / EXE_UNINSTALLER, ec);
    run_logged(session, {platform::from_path(system_program("reg.exe")), "delete", EXE_UNINSTALL_KEY, "/f"});
  }
  platform::installer_log(session, "Kavrel Agent " + data.version + " is installed");
  return SUCCESS;
}

// After a failed run on an enrolled computer: the enrolment that stood
// before it (kept by the immediate step) is written back, whatever the
// failed run wrote.
void restore_previous(InstallerSession session, const setup::msi::ActionData& data) {
  if (data.previous.empty()) return;
  try {
    const OwnFolder own = own_folder();
    const auto ca_copy = written_ca_bundle(own, setup::msi::KEPT_CA_BUNDLE_FILE, data.previous_ca_bundle);
    const auto [enrolment, ca_bundle] =
        setup::read_checked_enrolment(setup::msi::arguments_with_ca_bundle(data.previous, ca_copy));
    if (!enrolment) return;
    platform::installer_log(session, "Putting back the enrolment that stood before this run");
    const fs::path install_dir = without_final_separator(data.install_dir);
    if (enrolment->ca_bundle) {
      fs::create_directories(install_dir.parent_path());
      platform::ensure_protected_folder(install_dir, platform::FolderReaders::users_too);
    }
    std::vector<std::string> lines;
    setup::write_enrolment(*enrolment, ca_bundle, install_dir, lines);
    for (const auto& line : lines) platform::installer_log(session, "  " + line);
  } catch (const std::exception& e) {
    platform::installer_log(session, std::string("Cannot put back the enrolment: ") + e.what());
  }
}

unsigned undo(InstallerSession session) {
  const auto [starter, data] = deferred_data(session);
  if (!setup::msi::may_change_enrolment(starter, lowered_by_test())) {
    // Such a run changed no enrolment; what its immediate step handed on is
    // not to be trusted, and nothing of the set-up is removed for it.
    platform::installer_log(session, "Running the scheduled task KavrelAgent again");
    schtasks(session, {"/Run", "/TN", setup::TASK_NAME});
  } else if (data.first_install) {
    remove_setup(session, platform::to_path(data.install_dir));
  } else {
    restore_previous(session, data);
    // An agent that was ended for the update comes back, whatever version
    // of it is now in place.
    platform::installer_log(session, "Running the scheduled task KavrelAgent again");
    schtasks(session, {"/Run", "/TN", setup::TASK_NAME});
  }
  return SUCCESS;
}

unsigned remove(InstallerSession session) {
  const platform::SetupLock lock(setup_lock_file(), SETUP_LOCK_PATIENCE);
  note_wait(session, lock);
  remove_setup(session, platform::to_path(platform::installer_property(session, "CustomActionData")));
  return SUCCESS;
}

}  // namespace

#define KAVREL_ACTION extern "C" __declspec(dllexport) unsigned __stdcall

KAVREL_ACTION KavrelFindFolder(InstallerSession session) {
  const unsigned status = guarded(session, [&] { return find_folder(session); });
  // A refused run ends here, before the step that takes the token: it
  // leaves the properties now, so that no log of the ended session shows it.
  if (status != SUCCESS) {
    try {
      platform::set_installer_property(session, setup::msi::TOKEN_PROPERTY, "");
    } catch (const std::exception&) {
    }
  }
  return status;
}
KAVREL_ACTION KavrelProtectFolder(InstallerSession session) {
  return guarded(session, [&] { return protect_folder(session); });
}
KAVREL_ACTION KavrelPrepareSetup(InstallerSession session) {
  return guarded(session, [&] { return prepare(session); });
}
KAVREL_ACTION KavrelStopAgent(InstallerSession session) {
  return guarded(session, [&] { return stop_agent(session); });
}
KAVREL_ACTION KavrelApplySetup(InstallerSession session) {
  return guarded(session, [&] { return apply(session); });
}
KAVREL_ACTION KavrelUndoSetup(InstallerSession session) {
  return guarded(session, [&] { return undo(session); });
}
KAVREL_ACTION KavrelRemoveSetup(InstallerSession session) {
  return guarded(session, [&] { return remove(session); });
}
