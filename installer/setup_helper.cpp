// The installer's helper: the steps of the set-up that need the agent's own
// rules (checking the enrolment, the identity files, the variables, the
// protected folders and the task definition). The installer extracts it into
// its private temporary folder and runs it twice:
//
//   kavrel_setup_helper check ANSWER
//       reads the installer's parameters (from KAVREL_SETUP_PARAMETERS),
//       checks them and changes nothing. ANSWER (UTF-16LE) receives: "1" or
//       "0" for /VERYSILENT, "1" or "0" for /SUPPRESSMSGBOXES, the /LOG path,
//       then the lines for the log. Exit status 0, or 2 on bad input.
//   kavrel_setup_helper apply INSTALL_DIR VERSION TASK_XML ANSWER
//       protects %PROGRAMDATA%\KavrelAgent, writes the enrolment (when one is
//       given) and the task definition. Exit status 0, or 1 on a failure.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/setup.hpp"
#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/protected_folder.hpp"
#include "platform/system.hpp"
#include "platform/system_env.hpp"

namespace fs = std::filesystem;
using namespace kavrel;
using platform::VariableScope;

namespace {

void write_answer(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << setup::utf16le_with_bom(text);
}

// Writes `text` beside `path` first, then puts it in place, so that a reader
// never sees half a file.
void write_file_whole(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".new";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw Failure(FailureKind::OSError, "Cannot write " + platform::from_path(part));
  }
  fs::rename(part, path);
}

std::vector<std::string> installer_arguments() {
  return setup::split_command_line(platform::get_env(setup::PARAMETERS_VARIABLE).value_or(""));
}

bool enrolled_already() {
  return platform::system_variable(VariableScope::system_account, "KAVREL_DEVICE_TOKEN").has_value() ||
         platform::system_variable(VariableScope::machine, "KAVREL_API_URL").has_value();
}

fs::path agent_data_folder() {
  const auto programdata = platform::get_env("PROGRAMDATA");
  return (programdata && !programdata->empty() ? platform::to_path(*programdata) : fs::path("C:\\ProgramData")) /
         "KavrelAgent";
}

int check(const fs::path& answer) {
  const auto args = installer_arguments();
  const setup::Switches switches = setup::parse_switches(args);
  std::vector<std::string> lines = {switches.very_silent ? "1" : "0", switches.suppress_message_boxes ? "1" : "0",
                                    switches.log_path};
  int status = 0;
  try {
    const auto enrolment = setup::parse_enrolment(args);
    if (enrolment) {
      if (enrolment->ca_bundle) setup::check_ca_bundle(platform::to_path(*enrolment->ca_bundle));
      lines.push_back("Enrolment given:");
      for (const auto& line : setup::enrolment_summary(*enrolment)) lines.push_back("  " + line);
    } else if (enrolled_already()) {
      lines.push_back("No enrolment given: the computer keeps its enrolment");
    } else {
      std::string needed;
      for (const auto& p : setup::enrolment_parameters())
        if (p.required) needed += (needed.empty() ? "/" : ", /") + std::string(p.name) + "=";
      throw validation_error("This computer is not enrolled yet: a first installation needs " + needed);
    }
  } catch (const Failure& f) {
    lines.push_back(f.what());
    status = 2;
  }
  write_answer(answer, lines);
  return status;
}

int apply(const fs::path& install_dir, const std::string& version, const fs::path& task_xml, const fs::path& answer) {
  std::vector<std::string> lines;
  try {
    const auto enrolment = setup::parse_enrolment(installer_arguments());
    const fs::path data = agent_data_folder();
    platform::ensure_protected_folder(data, platform::FolderReaders::owners_only);
    platform::ensure_protected_folder(data / "public", platform::FolderReaders::users_too);
    lines.push_back("Protected " + platform::from_path(data));
    if (enrolment) {
      const fs::path ca_target = install_dir / setup::INSTALLED_CA_BUNDLE;
      if (enrolment->ca_bundle) {
        // The copy replaces the one of an earlier enrolment (the runtime's
        // copy_file refuses to overwrite an existing file on Windows).
        std::error_code gone;
        fs::remove(ca_target, gone);
        fs::copy_file(platform::to_path(*enrolment->ca_bundle), ca_target);
        lines.push_back("Copied the CA bundle to " + platform::from_path(ca_target));
      } else {
        std::error_code ignored;
        fs::remove(ca_target, ignored);
      }
      for (const auto& [name, value] : setup::machine_variables(*enrolment, platform::from_path(ca_target))) {
        if (value)
          platform::set_system_variable(VariableScope::machine, name, *value);
        else
          platform::remove_system_variable(VariableScope::machine, name);
      }
      for (const auto& [name, value] : setup::system_account_variables(*enrolment))
        platform::set_system_variable(VariableScope::system_account, name, value);
      platform::announce_environment_change();
      lines.push_back("Wrote the agent's variables");
      write_file_whole(data / "public" / "identity.json", setup::identity_json(*enrolment));
      write_file_whole(data / "public" / "identity.txt", setup::identity_text(*enrolment, platform::line_ending()));
      lines.push_back("Wrote the identity files in " + platform::from_path(data / "public"));
    } else {
      lines.push_back("Kept the computer's enrolment");
    }
    const std::string agent = platform::from_path(install_dir / "kavrel_agent.exe");
    std::ofstream(task_xml, std::ios::binary | std::ios::trunc)
        << setup::utf16le_with_bom(setup::task_definition_xml(agent, version));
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
  const auto argv = platform::process_arguments();
  if (argv.size() == 3 && argv[1] == "check") return check(platform::to_path(argv[2]));
  if (argv.size() == 6 && argv[1] == "apply")
    return apply(platform::to_path(argv[2]), argv[3], platform::to_path(argv[4]), platform::to_path(argv[5]));
  return 64;
}
