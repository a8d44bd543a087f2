// The Windows Installer package's side of the set-up: which public
// properties it takes, how they become the set-up helper's parameters, the
// enrolment that a package run without enrolment properties carries over,
// and the data that its immediate step hands to its deferred steps. The
// custom actions themselves (msi_actions.cpp) are only the glue between a
// Windows Installer session and these rules.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/setup.hpp"

namespace kavrel::setup::msi {

// The enrolment file of the set-up, as a property: CONFIG=path.
inline constexpr const char* CONFIG_PROPERTY = "CONFIG";
// The properties that carry the device token: hidden from the installer's
// log and emptied once the immediate step has taken them.
inline constexpr const char* TOKEN_PROPERTY = "DEVICE_TOKEN";
// Where the package's parameters wait for the deferred steps: a protected
// folder of this name plus a random part, in the immediate step's temporary
// folder.
inline constexpr const char* WORK_FOLDER_PREFIX = "kavrel-setup-";
inline constexpr const char* PARAMETERS_FILE = "parameters.txt";
// The enrolment that stood before the run, as the helper's parameters: put
// back when the run fails.
inline constexpr const char* PREVIOUS_FILE = "previous.txt";
// A copy of the computer's CA bundle, kept for an enrolment carried over.
inline constexpr const char* KEPT_CA_BUNDLE_FILE = "portal-ca-bundle.pem";
// The bytes of the given CA bundle as the immediate step read and checked
// them: the deferred steps install these, never the given file read again.
inline constexpr const char* CHECKED_CA_BUNDLE_FILE = "checked-ca-bundle.pem";
// The most a parameters file or an action's data may hold.
inline constexpr std::size_t MAX_PARAMETERS_BYTES = 64 * 1024;

// The program name that heads the helper's parameters (a whole command line).
inline constexpr const char* PROGRAM_NAME = "kavrel-agent.msi";

// The package's public properties, in the order the helper gets them: the
// exe installer's enrolment parameters, then CONFIG.
const std::vector<std::string>& property_names();

// The helper's arguments ("/NAME=value") for the properties that are set.
// Windows Installer cannot tell an empty property from a missing one, so an
// empty property counts as not given.
std::vector<std::string> arguments_of(const std::function<std::string(const std::string&)>& property);

// The enrolment that stands on the computer, as the helper's arguments, from
// the agent's variables (name -> value, the token among them) and where a
// copy of the CA bundle was kept; nothing when a required variable is
// missing (then the helper is given nothing and keeps whatever stands).
std::vector<std::string> kept_enrolment_arguments(const std::map<std::string, std::string>& variables,
                                                  const std::optional<std::string>& kept_ca_bundle);

// A checked enrolment as the helper's arguments, each value as it was
// normalised (no CONFIG: the enrolment file's parameters stand among them),
// with the CA bundle (when the enrolment names one) at `ca_bundle`, the copy
// of the bytes that were checked.
std::vector<std::string> enrolment_arguments(const Enrolment& enrolment, const std::optional<std::string>& ca_bundle);

// The program folder of a package run, with its final "\": where Kavrel
// Agent is installed already (`installed`, what the package or the exe
// installer recorded; an update stays there, and an INSTALLDIR that names
// another folder is refused), else INSTALLDIR when given (`given`, by the
// rules of the exe installer's /D=: below `program_files`), else the default
// folder in `program_files`. A recorded folder that those rules would not
// take is refused too: the set-up would protect and fill a folder that it
// cannot vouch for. Throws Failure(ValidationError) naming INSTALLDIR.
std::string install_folder(const std::string& given, const std::string& program_files, const std::string& installed);

// The message for a first installation without an enrolment.
std::string not_enrolled_message();

// What the immediate step hands to the deferred steps, as the action data.
// It never holds the token: that waits in the parameters file of `work_dir`.
struct ActionData {
  std::string install_dir;     // the program folder, with its final "\"
  std::string version;         // the package's version
  std::string work_dir;        // the protected folder of the parameters file; may be empty
  bool first_install = false;  // the computer held no enrolment before this run
};
std::string action_data_text(const ActionData& data);
// Throws Failure(ValueError) on a text that is not such data.
ActionData parse_action_data(std::string_view text);

// Who started the run, as Windows Installer itself states it to the
// deferred steps: a property-setting action of the package puts
// "[AdminUser]|[Privileged]|[UserSID]|" before the immediate step's data, so
// that no part of it comes from the starting user's own process.
struct Starter {
  bool admin_user = false;  // AdminUser (with MSIUSEREALADMINDETECTION: a real administrator)
  bool privileged = false;  // Privileged: the run has elevated rights
  std::string user_sid;     // UserSID: who started it
};
inline constexpr const char* SYSTEM_SID = "S-1-5-18";
// The property that the immediate step puts its data into; the
// property-setting actions hand it on behind the starter's fields.
inline constexpr const char* SETUP_DATA_PROPERTY = "KavrelSetupData";
// Read by the deferred steps: when set to 1, the run counts as started by a
// standard user whatever Windows Installer says. It can only take rights
// away (tests use it where every program runs elevated).
inline constexpr const char* STANDARD_USER_VARIABLE = "KAVREL_SETUP_AS_STANDARD_USER";

struct DeferredData {
  Starter starter;
  ActionData data;
};
// Throws Failure(ValueError) on a text that is not such data.
DeferredData parse_deferred_data(std::string_view text);

// Whether a run may change the computer's enrolment: only one started with
// an administrator's rights (AdminUser and Privileged), or by SYSTEM (a
// deployment tool). `lowered` is the test's STANDARD_USER_VARIABLE.
bool may_change_enrolment(const Starter& starter, bool lowered);
// Why a run may not change it, for the log.
std::string enrolment_kept_message(const Starter& starter, bool lowered);

// Removes the work folder `work_dir` that the immediate step made and the
// files of it that the set-up put there, by name, never anything else: the
// folder stands in the client's temporary folder, and when it is a link,
// junction or other reparse point by now (swapped during the run), only the
// link itself goes and its target is left whole. Never fails.
void remove_work_folder(const std::filesystem::path& work_dir);

// A UTF-16LE text (with or without byte-order mark), such as the helper's
// answer file, as UTF-8 lines without their line ends.
std::vector<std::string> utf16le_lines(std::string_view bytes);

}  // namespace kavrel::setup::msi
