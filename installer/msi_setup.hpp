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
// The copies of the CA bundles that a deferred step writes, from the bytes
// of its action data, into a folder of its own (SYSTEM's and the
// administrators'), for the helper to install: the one of the enrolment it
// applies, and the one of the enrolment that stood before the run.
inline constexpr const char* CHECKED_CA_BUNDLE_FILE = "checked-ca-bundle.pem";
inline constexpr const char* KEPT_CA_BUNDLE_FILE = "portal-ca-bundle.pem";
// The most that the helper's parameters (one enrolment's arguments joined as
// a command line) may hold.
inline constexpr std::size_t MAX_PARAMETERS_BYTES = 64 * 1024;
// The most that the deferred steps' data may hold: two enrolments with
// their CA bundles (in base64) and the rest.
inline constexpr std::size_t MAX_ACTION_DATA_BYTES =
    2 * (MAX_PARAMETERS_BYTES + (MAX_CA_BUNDLE + 2) / 3 * 4) + 64 * 1024;
// The most that the starter's fields before that data may hold, and so the
// most that a deferred step's action data may hold.
inline constexpr std::size_t MAX_STARTER_BYTES = 1024;
inline constexpr std::size_t MAX_DEFERRED_DATA_BYTES = MAX_ACTION_DATA_BYTES + MAX_STARTER_BYTES;

// Group Policy's software installation passes no properties: a computer
// policy value (HKLM, which only administrators write; REG_SZ or
// REG_EXPAND_SZ, the computer-name placeholder allowed, no other variable
// expanded) names the enrolment file instead, taken as CONFIG is when the
// run gives no enrolment property at all. The ADMX template of
// installer/policy sets it.
inline constexpr const char* POLICY_KEY = "SOFTWARE\\Policies\\Kavrel\\Agent";
inline constexpr const char* POLICY_VALUE = "EnrolmentFile";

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

// What the immediate step hands to the deferred steps, as the action data:
// the enrolment as it was read and checked, bytes and all, so that the
// deferred steps (SYSTEM) read no file and no folder that the person who
// started the run could have named or changed. It holds the token: it is
// the value of a hidden property only (installer/kavrel-agent.wxs), which
// no log shows.
struct ActionData {
  std::string install_dir;     // the program folder, with its final "\"
  std::string version;         // the package's version
  bool first_install = false;  // the computer held no enrolment before this run
  // The helper's arguments ("/NAME=value", no CA bundle among them): the
  // enrolment given, or the one that stands carried over; empty when the
  // computer keeps what stands. With the checked bytes of its CA bundle.
  std::vector<std::string> parameters;
  std::optional<std::string> ca_bundle;
  // The enrolment that stood before the run, put back when it fails; empty
  // when there was none, or none whole.
  std::vector<std::string> previous;
  std::optional<std::string> previous_ca_bundle;
};
// Throws Failure(ValueError) when the text would be longer than
// MAX_ACTION_DATA_BYTES, or one enrolment longer than MAX_PARAMETERS_BYTES.
std::string action_data_text(const ActionData& data);
// Throws Failure(ValueError) on a text that is not such data.
ActionData parse_action_data(std::string_view text);

// The arguments `parameters` with "/CA_BUNDLE=" naming `ca_bundle_copy`
// (where a deferred step wrote the checked bytes), as the helper reads them,
// and checked again as an enrolment: Throws Failure(ValidationError) when
// they are not one.
std::vector<std::string> arguments_with_ca_bundle(const std::vector<std::string>& parameters,
                                                  const std::optional<std::string>& ca_bundle_copy);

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

// A UTF-16LE text (with or without byte-order mark), such as the helper's
// answer file, as UTF-8 lines without their line ends.
std::vector<std::string> utf16le_lines(std::string_view bytes);

}  // namespace kavrel::setup::msi
