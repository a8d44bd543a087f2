// The rules of the computer's set-up that are not the installer's scripting:
// reading its command line, checking the enrolment as the agent checks its
// configuration, and the texts it leaves on the computer (the identity files
// that the tray reads and the scheduled task's definition).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::setup {

inline constexpr const char* TASK_NAME = "KavrelAgent";
// The variable through which the installer hands its own parameters to the
// set-up helper: an environment variable, unlike a command line, cannot be
// read by other users while the helper runs.
inline constexpr const char* PARAMETERS_VARIABLE = "KAVREL_SETUP_PARAMETERS";
// Where a CA bundle given on the command line is kept, in the program folder:
// the agent must not trust a file that ordinary users could replace.
inline constexpr const char* INSTALLED_CA_BUNDLE = "portal-ca-bundle.pem";

// The enrolment of a computer as the installer takes it, normalised as the
// agent normalises its variables.
struct Enrolment {
  std::string api_url;                            // trimmed
  std::string device_token;                       // trimmed; a secret, never logged
  std::string organization_code;                  // trimmed, upper-cased
  std::string device_number;                      // trimmed, upper-cased
  std::string device_label;                       // trimmed
  std::optional<std::string> ca_bundle;           // the file given, verbatim
  std::optional<std::string> heartbeat_interval;  // whole seconds, trimmed
};

// The switches of the command line. They are never refused: a bad
// enrolment must still be reported in the log and in the chosen silence.
struct Switches {
  bool very_silent = false;             // /VERYSILENT
  bool silent = false;                  // /S
  bool suppress_message_boxes = false;  // /SUPPRESSMSGBOXES
  bool no_restart = false;              // /NORESTART
  bool close_applications = false;      // /CLOSEAPPLICATIONS
  std::string log_path;                 // /LOG=path; empty: no log
};

// One enrolment parameter: its name on the command line, the variable it
// sets, and whether an enrolment needs it.
struct Parameter {
  const char* name;      // "API_URL": given as /API_URL=value
  const char* variable;  // "KAVREL_API_URL"
  bool required;
};
const std::vector<Parameter>& enrolment_parameters();

// A command line split into arguments by the Microsoft C-runtime rules (the
// inverse of platform::join_command_line).
std::vector<std::string> split_command_line(std::string_view line);

Switches parse_switches(const std::vector<std::string>& args);

// The enrolment that the arguments give, or nothing when they give none (an
// update that keeps the computer's enrolment). Throws
// Failure(ValidationError) with a message for people on any bad input; a
// message never repeats the device token.
std::optional<Enrolment> parse_enrolment(const std::vector<std::string>& args);

// Throws Failure(ValidationError) unless `path` is a readable file holding at
// least one PEM certificate.
void check_ca_bundle(const std::filesystem::path& path);

// The machine variables of an enrolment, in order; a value of nothing means
// that the variable is removed. `installed_ca_bundle` is where the given CA
// bundle was copied. The device token is not among them (see
// system_account_variables).
std::vector<std::pair<std::string, std::optional<std::string>>> machine_variables(
    const Enrolment& enrolment, const std::string& installed_ca_bundle);
// The variables only the SYSTEM account's processes get: the device token.
std::vector<std::pair<std::string, std::string>> system_account_variables(const Enrolment& enrolment);
// Every variable the set-up may leave (what the uninstaller removes).
std::vector<std::string> all_variable_names();

// "identity.json": one line of ASCII JSON with organization_code,
// device_number and device_label, in this order.
std::string identity_json(const Enrolment& enrolment);
// "identity.txt": the same for people, in the tray's language, lines ended by
// `line_end`.
std::string identity_text(const Enrolment& enrolment, const std::string& line_end);
// A summary of the enrolment for the installer's log; the token is only said
// to be there.
std::vector<std::string> enrolment_summary(const Enrolment& enrolment);

// The scheduled task "KavrelAgent": runs `agent_program` as SYSTEM at
// start-up and every 5 minutes when it is not running (a second instance is
// never started), restarted after a failure, without a run-time limit.
std::string task_definition_xml(const std::string& agent_program, const std::string& version);

// UTF-8 text as UTF-16LE bytes with a byte-order mark (what schtasks and the
// installer's script read).
std::string utf16le_with_bom(std::string_view utf8);

}  // namespace kavrel::setup
