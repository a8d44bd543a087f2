// The rules of the computer's set-up that are not the installer's scripting:
// reading its command line, checking the enrolment as the agent checks its
// configuration, and the texts it leaves on the computer (the identity files
// that the tray reads and the scheduled task's definition).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/enrolment_variables.hpp"
#include "common/names.hpp"
#include "platform/file_status.hpp"

namespace kavrel::setup {

inline constexpr const char* TASK_NAME = common::AGENT_TASK_NAME;
// The variable through which the installer hands its own command line, as
// the system gave it to the process (program name first, nothing cut out by
// the installer's engine), to the set-up helper: an environment variable,
// unlike a command line, cannot be read by other users while the helper runs.
inline constexpr const char* PARAMETERS_VARIABLE = "KAVREL_SETUP_PARAMETERS";
// The variable through which the installer hands the helper's apply step the
// digest of the enrolment that its check step checked (see
// checked_enrolment_digest).
inline constexpr const char* CHECKED_VARIABLE = "KAVREL_SETUP_CHECKED";
// The 64-bit program files folder, the folder of the installed product (empty
// when it is not installed) and its version, as the installer reads them.
inline constexpr const char* PROGRAM_FILES_VARIABLE = "KAVREL_SETUP_PROGRAM_FILES";
inline constexpr const char* INSTALLED_FOLDER_VARIABLE = "KAVREL_SETUP_INSTALLED_FOLDER";
inline constexpr const char* INSTALLED_VERSION_VARIABLE = "KAVREL_SETUP_INSTALLED_VERSION";
// The folder below the program files folder that a first install uses.
inline constexpr const char* DEFAULT_FOLDER_NAME = "Kavrel Agent";
// The longest command line the system hands to a program (UTF-16 units), and
// the longest path that the installer's engine holds for us.
inline constexpr std::size_t MAX_COMMAND_LINE = 32767;
inline constexpr std::size_t MAX_ENGINE_PATH = 900;
// An install folder is at most this long, so that every file below it stays
// within the classic path length of the tools that read it.
inline constexpr std::size_t MAX_INSTALL_FOLDER = 200;
// An enrolment file (/CONFIG=) is at most this large.
inline constexpr std::size_t MAX_CONFIG_FILE = 64 * 1024;
// A CA bundle is at most this large.
inline constexpr std::size_t MAX_CA_BUNDLE = 4 * 1024 * 1024;
// Where a CA bundle given on the command line is kept, in the program folder.
inline constexpr const char* INSTALLED_CA_BUNDLE = common::INSTALLED_CA_BUNDLE;
// In the agent's data folder: the access rules that the SYSTEM account's
// variables had before the first set-up made them ours, or NO_KEPT_RULES
// when the account had no key of its own then.
inline constexpr const char* KEPT_RULES_FILE = "environment-rules.sddl";
inline constexpr const char* NO_KEPT_RULES = "none";

// The enrolment of a computer as the installer takes it, normalised as the
// agent normalises its variables.
struct Enrolment {
  std::string api_url;                            // trimmed
  std::string device_token;                       // trimmed; a secret, never logged
  std::string organization_code;                  // trimmed, upper-cased
  std::string device_number;                      // trimmed, upper-cased
  std::string device_label;                       // trimmed
  std::optional<std::string> ca_bundle;           // the file given, made absolute
  std::optional<std::string> heartbeat_interval;  // whole seconds, trimmed
  // The enrolment named no device number (or label): the computer's name
  // stands for it.
  bool number_is_computer_name = false;
  bool label_is_computer_name = false;
  // On an enrolled computer, the parameters given when only these were (a
  // new token, a new label): the rest is the standing enrolment's.
  std::vector<std::string> changed_only;
};

// The parameters that an enrolled computer takes alone, keeping the rest of
// its enrolment: a new token (rotation) and a new label.
const std::vector<std::string>& parameters_changed_alone();

// What /CONFIG= (and the package's CONFIG) may hold in place of the
// computer's name, in any letter case: one command line for a fleet, one
// enrolment file per computer.
inline constexpr const char* COMPUTER_NAME_PLACEHOLDER = "%COMPUTERNAME%";
inline constexpr const char* PACKAGE_COMPUTER_NAME_PLACEHOLDER = "[ComputerName]";
// `path` with each placeholder replaced by `computer_name`. Throws
// Failure(ValidationError) when `path` holds one and the name is not a plain
// name that can stand in a path (letters, digits, "-", "_", ".", at most 63).
std::string with_computer_name(std::string_view path, const std::string& computer_name);

// The switches of the command line. They are never refused: a bad
// enrolment must still be reported in the log and in the chosen silence.
struct Switches {
  bool very_silent = false;                   // /VERYSILENT
  bool silent = false;                        // /S (the engine itself sees only /S in capitals)
  bool suppress_message_boxes = false;        // /SUPPRESSMSGBOXES
  bool no_restart = false;                    // /NORESTART
  bool close_applications = false;            // /CLOSEAPPLICATIONS
  std::string log_path;                       // /LOG=path; empty: no log
  std::optional<std::string> install_folder;  // /D=folder, verbatim
  // No window and no message box of ours.
  bool quiet() const { return very_silent || silent; }
};

// One enrolment parameter (a row of common::enrolment_variables()).
using Parameter = common::EnrolmentVariable;
// The parameters an enrolment needs, as the exe names them
// ("/API_URL=, /DEVICE_TOKEN=, ...").
std::string required_parameters();

// How messages name the set-up's inputs: the exe installer's parameters
// ("/DEVICE_LABEL=") and the package's properties ("DEVICE_LABEL"), one row
// per name or phrase. The set-up's own messages use the exe's words.
struct DisplayName {
  std::string exe;
  std::string package;
};
const std::vector<DisplayName>& display_names();
// `message` in the package's words: each row's exe text, found from left to
// right, becomes the package's (what is put in is never looked at again).
std::string in_package_words(std::string_view message);

// A command line split into arguments by the Microsoft C-runtime rules (the
// inverse of platform::join_command_line).
std::vector<std::string> split_command_line(std::string_view line);

// The arguments of a whole command line as the system gives it to a process
// (GetCommandLineW): the program's name, which follows its own quoting rule,
// is skipped. Throws Failure(ValidationError) for a line longer than any
// that the system can hand over.
std::vector<std::string> command_line_arguments(std::string_view line);

Switches parse_switches(const std::vector<std::string>& args);

// `path` made absolute against `base` (when it is not absolute already) and
// lexically normalised.
std::string absolute_path(const std::string& path, const std::filesystem::path& base);

// The enrolment that the arguments give, or nothing when they give none (an
// update that keeps the computer's enrolment). /CONFIG=file names an
// enrolment file (see parse_enrolment_file) whose parameters count as given;
// one given both there and on the command line is refused. Relative paths
// are taken from `working_folder` (a CA bundle named in the enrolment file,
// from the file's own folder). The path of the enrolment file may hold the
// computer's name as a placeholder (with_computer_name); an enrolment that
// names no device number or no label (or an empty one) gets the computer's
// name for it. `computer_name` is that name; when not given, the system's
// (platform::computer_name). `standing` is the computer's enrolment as the
// agent's variables (name -> value): when the parameters given are only
// among parameters_changed_alone() and a whole enrolment stands, the rest is
// taken from it. Throws Failure(ValidationError) with a message for people
// on any bad input; a message never repeats a value that could be the
// device token.
std::optional<Enrolment> parse_enrolment(const std::vector<std::string>& args,
                                         const std::filesystem::path& working_folder = {},
                                         const std::optional<std::string>& computer_name = std::nullopt,
                                         const std::map<std::string, std::string>& standing = {});

// The parameters of an enrolment file: UTF-8 text (a byte-order mark is
// allowed), one NAME=value a line with the names of the command line
// (API_URL=..., in any letter case, without "/"), lines ended by LF or CR LF;
// empty lines and lines that begin with "#" are left out. Throws
// Failure(ValidationError) for a line of another form, an unknown or
// repeated name, or text that is not UTF-8.
std::vector<std::pair<std::string, std::string>> parse_enrolment_file(std::string_view text);

// The bytes of the CA bundle at `path`, read once through one handle (a
// regular file of at most MAX_CA_BUNDLE bytes, no link at the end of the
// path) and checked: they hold at least one PEM certificate whose content
// decodes as a certificate. What is installed is these bytes, never the file
// read again. Throws Failure(ValidationError) otherwise.
std::string check_ca_bundle(const std::filesystem::path& path);
// Puts `bytes` in `folder` as `name` (one entry, no separators): written
// whole under a new name of its own created there, then given the final name
// through the same handle, replacing what has that name (a link there is
// replaced, never written through), so that a reader never sees half a file.
// Throws Failure(OSError).
void replace_file_whole(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);
// The CA bundle's copy, INSTALLED_CA_BUNDLE in `folder`, as replace_file_whole
// writes it.
void install_ca_bundle(const std::filesystem::path& folder, std::string_view bytes);
// Whether `pem` holds a PEM certificate block whose Base64 content decodes to
// the outline of a DER certificate (a sequence of the signed part, the
// algorithm and the signature, with consistent lengths).
bool holds_decodable_certificate(std::string_view pem);

// Throws Failure(ValidationError) unless `folder` is a plain absolute folder
// ("X:\a\b", no "." or ".." parts, no device names, no '"', '=' or other characters that
// Windows names do not take, at most MAX_INSTALL_FOLDER long) below
// `program_files`.
void check_install_folder(const std::string& folder, const std::string& program_files);

// Whether one part of a path names a device under Windows whatever folder it
// stands in (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any letter case,
// with any extension).
bool is_reserved_device_name(std::string_view part);

// Throws Failure(ValidationError) when `folder`, a new install folder, stands
// already and holds files that are not a Kavrel Agent's: the set-up gives
// its folder the protected access list, which would replace the rules of a
// folder that belongs to something else.
void check_folder_is_free(const std::filesystem::path& folder);

// Where the set-up installs: where the product is installed already (an
// update stays there; /D= naming another folder is refused), else /D= when
// given (checked by check_install_folder), else DEFAULT_FOLDER_NAME in
// `program_files`. Throws Failure(ValidationError).
std::string install_folder_for(const Switches& switches, const std::string& program_files,
                               const std::string& installed_folder);

// The set-up's log (/LOG=, an absolute path; UTF-16LE text), for appending:
// the folders on the way are made when missing, each in its parent's open
// folder, and a folder on the way that is a link, junction or other reparse
// point is refused (nothing is made below it); the file is opened in the
// last folder without following a link at its end; a link or reparse point
// there, anything but a regular file and a file with a second name are
// refused (platform::open_log_file_at), so that a name planted in a folder
// that others can write never leads the set-up's writes elsewhere. A new or
// empty log gets the byte-order mark first. Throws Failure(OSError).
platform::File open_setup_log(const std::filesystem::path& path);

// The digest (64 hexadecimal digits) of an enrolment as it was checked, with
// the bytes of its CA bundle as check_ca_bundle gave them; "none" for no
// enrolment. The exe installer's check and apply steps are two runs of the
// helper that each read the given files: the apply step installs nothing
// unless what it read has the digest of what the check step checked (and
// logged). The token is part of it (one in an enrolment file could be
// swapped between the steps too); the digest lives only in the engine's
// memory and its temporary folder, for the length of the run.
std::string checked_enrolment_digest(const std::optional<Enrolment>& enrolment,
                                     const std::optional<std::string>& ca_bundle);

// An enrolment as the set-up hands it from the step that checks it to the
// step that writes it: the values and the bytes of its CA bundle, each read
// once. The exe installer's apply step reads the given files again and
// requires the check step's digest; the package hands the checked bytes
// themselves to its deferred step, which reads them as the helper's.
struct CheckedEnrolment {
  std::optional<Enrolment> enrolment;    // nothing: the computer keeps its enrolment
  std::optional<std::string> ca_bundle;  // the bytes check_ca_bundle read
};
// parse_enrolment of the arguments, then the CA bundle it names read once
// and checked. When `expected_digest` is given, what was read must have it
// (checked_enrolment_digest), or Failure(ValidationError) says that a file
// was changed after it was checked.
CheckedEnrolment read_checked_enrolment(const std::vector<std::string>& args,
                                        const std::filesystem::path& working_folder = {},
                                        const std::map<std::string, std::string>& standing = {},
                                        const std::optional<std::string>& expected_digest = std::nullopt);

// The log's line on the change of version: which replaces which, and whether
// it is a downgrade (allowed: a portal may roll back).
std::string version_change(const std::string& installed_version, const std::string& version);

// The value of one row in an enrolment, as the set-up took it; nothing when
// the enrolment has none (no CA bundle, no interval).
std::optional<std::string> enrolled_value(const Enrolment& enrolment, const Parameter& parameter);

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

// Puts the rules kept in `kept_file` (KEPT_RULES_FILE) back on the SYSTEM
// account's variables and removes the file; the line for the log. Throws on
// a failure.
std::string restore_system_account_rules(const std::filesystem::path& kept_file);

// The folders of the agent's data folder that the uninstall removes with
// all they hold: the identity, the downloaded installers, left-over backup
// jobs (the logs stay).
inline constexpr const char* REMOVED_DATA_FOLDERS[] = {"public", "updates", "backup-jobs"};
// Removes REMOVED_DATA_FOLDERS from the agent's data folder `data`, then the
// folder itself when nothing (no log) is left in it. Everything is walked
// through open handles and nothing is followed: a data folder that is a link
// or reparse point is left as it stands (not a folder of ours), and a link
// in it is removed itself, never what it leads to. What cannot be removed
// stays. Returns the lines for the log.
std::vector<std::string> remove_agent_data(const std::filesystem::path& data);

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

}  // namespace kavrel::setup
