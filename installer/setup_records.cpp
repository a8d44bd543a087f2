// What the set-up leaves on the computer: the variables of the enrolment,
// the identity files the tray reads, the log's summary and the agent's
// scheduled task.
#include <nlohmann/json.hpp>

#include <fstream>

#include "installer/setup.hpp"
#include "common/heartbeat.hpp"
#include "common/identity_text.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/log_file.hpp"
#include "platform/path_join.hpp"
#include "platform/system_env.hpp"
#include "platform/task_definition.hpp"

namespace kavrel::setup {

std::optional<std::string> enrolled_value(const Enrolment& e, const Parameter& p) {
  const std::string_view name = p.name;  // compared as text
  if (name == "API_URL") return e.api_url;
  if (name == "DEVICE_TOKEN") return e.device_token;
  if (name == "ORGANIZATION_CODE") return e.organization_code;
  if (name == "DEVICE_NUMBER") return e.device_number;
  if (name == "DEVICE_LABEL") return e.device_label;
  if (name == "CA_BUNDLE") return e.ca_bundle;
  if (name == "HEARTBEAT_INTERVAL") return e.heartbeat_interval;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::optional<std::string>>> machine_variables(
    const Enrolment& e, const std::string& installed_ca_bundle) {
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  for (const auto& p : common::enrolment_variables()) {
    std::optional<std::string> value = enrolled_value(e, p);
    // The agent reads the installed copy of a file, never the one given;
    // a variable of the SYSTEM account's is never where every user can read
    // it (a left-over machine copy goes).
    if (p.check == common::ValueCheck::file && value) value = installed_ca_bundle;
    if (p.scope != platform::VariableScope::machine) value.reset();
    variables.emplace_back(std::string(p.variable), std::move(value));
  }
  return variables;
}

std::vector<std::pair<std::string, std::string>> system_account_variables(const Enrolment& e) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& p : common::enrolment_variables())
    if (p.scope == platform::VariableScope::system_account)
      if (auto value = enrolled_value(e, p)) variables.emplace_back(std::string(p.variable), std::move(*value));
  return variables;
}

std::vector<std::string> all_variable_names() {
  std::vector<std::string> names;
  for (const auto& p : common::enrolment_variables()) names.emplace_back(p.variable);
  return names;
}

void replace_file_whole(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
  platform::write_file_replacing_at(platform::open_directory(folder), name, bytes);
}

void install_ca_bundle(const std::filesystem::path& folder, std::string_view bytes) {
  replace_file_whole(folder, INSTALLED_CA_BUNDLE, bytes);
}

std::string checked_enrolment_digest(const std::optional<Enrolment>& enrolment,
                                     const std::optional<std::string>& ca_bundle) {
  if (!enrolment) return "none";
  platform::Sha256 digest;
  // Each part with its length first, so that no two enrolments give one text.
  auto part = [&](std::string_view text) {
    digest.update(std::to_string(text.size()) + ":");
    digest.update(text);
  };
  // Every row's value (with whether it is there), then the CA bundle's bytes.
  std::vector<std::optional<std::string>> values;
  for (const auto& p : common::enrolment_variables()) values.push_back(enrolled_value(*enrolment, p));
  values.push_back(ca_bundle);
  for (const auto& value : values) {
    part(value ? "1" : "0");
    if (value) part(*value);
  }
  return platform::to_hex(digest.finish());
}

namespace {

Failure log_refused(const std::filesystem::path& path, const std::string& why) {
  return Failure(FailureKind::OSError, why + ": '" + platform::from_path(path) + "'");
}

bool is_link(const platform::LinkStatus& status) {
  return status.type == platform::FileType::symlink || (status.attributes & platform::REPARSE_POINT_ATTRIBUTE) != 0;
}

}  // namespace

CheckedEnrolment read_checked_enrolment(const std::vector<std::string>& args,
                                        const std::filesystem::path& working_folder,
                                        const std::map<std::string, std::string>& standing,
                                        const std::optional<std::string>& expected_digest) {
  CheckedEnrolment checked;
  checked.enrolment = parse_enrolment(args, working_folder, std::nullopt, standing);
  if (checked.enrolment && checked.enrolment->ca_bundle)
    checked.ca_bundle = check_ca_bundle(platform::to_path(*checked.enrolment->ca_bundle));
  if (expected_digest && *expected_digest != checked_enrolment_digest(checked.enrolment, checked.ca_bundle))
    throw validation_error(
        "The enrolment file or the CA bundle was changed after the setup checked it: nothing of it was written");
  return checked;
}

platform::File open_setup_log(const std::filesystem::path& path) {
  const auto [root, rest] = platform::split_root(path);
  if (root.empty()) throw log_refused(path, "The log's path is not absolute");
  std::vector<std::string> names;
  for (const auto& part : rest)
    if (!part.empty()) names.push_back(platform::from_path(part));
  if (names.empty()) throw log_refused(path, "The log's path names no file");
  // Each level is made in its parent's open folder and opened from there
  // without following anything: a level that is a link or junction (to
  // System32, to another user's folder) is refused, so that nothing is made
  // or written through it. The root may be a share's, which the server may
  // itself lead elsewhere.
  platform::Directory level = platform::open_directory_followed(root);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    const std::filesystem::path entry = level.path() / platform::to_path(name);
    platform::ensure_directory_at(level, name);
    // The entry's own attributes too: some file systems (Wine's view of a
    // Unix link among them) mark a link only there and open its target.
    const platform::LinkStatus tested = platform::link_status(entry);
    if (is_link(tested)) throw log_refused(entry, "A folder of the log's path is a link");
    platform::Directory next;
    try {
      next = platform::open_directory_at(level, name);
    } catch (const Failure&) {
      if (is_link(platform::link_status_at(level, name)))
        throw log_refused(entry, "A folder of the log's path is a link");
      throw;
    }
    // What was opened is what was tested (no link swapped in meanwhile).
    const platform::LinkStatus opened = platform::file_status(next.handle());
    if (is_link(opened) || opened.type != platform::FileType::directory || opened.file_index != tested.file_index ||
        opened.volume != tested.volume)
      throw log_refused(entry, "A folder of the log's path is a link");
    level = std::move(next);
  }
  platform::File log = platform::open_log_file_at(level, names.back());
  if (platform::file_status(log).size == 0) platform::append_to_log_file(log, "\xFF\xFE");
  return log;
}

namespace {

constexpr std::size_t MAX_KEPT_RULES_BYTES = 64 * 1024;

// The agent's data folder `data`, opened through its parent's handle, with
// nothing followed; nothing when it is missing or is not a folder of ours
// (a link, a reparse point or a file: `refused` then says so).
std::optional<platform::Directory> open_data_folder(const std::filesystem::path& data, bool& refused) {
  refused = false;
  const platform::Directory parent = platform::open_directory_followed(data.parent_path());
  const auto entry = platform::find_entry(parent, platform::from_path(data.filename()));
  if (!entry) return std::nullopt;
  if (!platform::is_link_entry(parent, *entry) &&
      platform::link_status_at(parent, *entry).type == platform::FileType::directory) {
    platform::Directory folder = platform::open_directory_at(parent, *entry);
    const auto opened = platform::file_status(folder.handle());
    if (opened.type == platform::FileType::directory && !is_link(opened)) return folder;
  }
  refused = true;
  return std::nullopt;
}

std::string not_ours(const std::filesystem::path& data) {
  return platform::from_path(data) + " is not a folder of ours (a link or a file)";
}

}  // namespace

std::string restore_system_account_rules(const std::filesystem::path& kept_file) {
  const std::filesystem::path data = kept_file.parent_path();
  const std::string name = platform::from_path(kept_file.filename());
  bool refused = false;
  const auto folder = open_data_folder(data, refused);
  if (refused) return not_ours(data) + ": the access rules of the SYSTEM account's variables stay as they are";
  std::optional<platform::DirectoryEntry> entry;
  if (folder) entry = platform::find_entry(*folder, name);
  if (!entry) return "No kept access rules of the SYSTEM account's variables: they stay as they are";
  if (platform::is_link_entry(*folder, *entry))
    throw Failure(FailureKind::OSError, "The kept access rules are a link: '" + platform::from_path(kept_file) + "'");
  std::string sddl;
  {
    platform::File in = platform::open_for_reading_at(*folder, *entry);
    sddl = platform::read_at_most(in, MAX_KEPT_RULES_BYTES);
  }
  if (sddl.size() > MAX_KEPT_RULES_BYTES)
    throw Failure(FailureKind::OSError, "The kept access rules are too long: '" + platform::from_path(kept_file) + "'");
  sddl = sddl.substr(0, sddl.find('\n'));
  if (!sddl.empty() && sddl.back() == '\r') sddl.pop_back();
  std::string line;
  if (sddl == NO_KEPT_RULES) {
    line = "The SYSTEM account had no key for its variables before: its rules stay as they are";
  } else {
    platform::set_system_account_variable_rules(sddl);
    line = "Put back the access rules of the SYSTEM account's variables";
  }
  platform::remove_tree_at(*folder, name);
  return line;
}

std::vector<std::string> remove_agent_data(const std::filesystem::path& data) {
  std::vector<std::string> lines;
  try {
    bool refused = false;
    {
      const auto folder = open_data_folder(data, refused);
      if (!folder) {
        if (refused) lines.push_back("Left " + not_ours(data) + " as it stands");
        return lines;
      }
      for (const char* removed : REMOVED_DATA_FOLDERS) {
        try {
          platform::remove_tree_at(*folder, removed);
        } catch (const Failure& f) {
          lines.push_back(std::string("Cannot remove all of ") + removed + ": " + f.what());
        }
      }
    }
    const platform::Directory parent = platform::open_directory_followed(data.parent_path());
    platform::remove_empty_folder_at(parent, platform::from_path(data.filename()));
  } catch (const Failure& f) {
    lines.push_back("Cannot remove the agent's data in " + platform::from_path(data) + ": " + f.what());
  }
  return lines;
}

std::string identity_json(const Enrolment& e) {
  nlohmann::ordered_json doc;
  doc["organization_code"] = e.organization_code;
  doc["device_number"] = e.device_number;
  doc["device_label"] = e.device_label;
  return doc.dump(-1, ' ', true);
}

std::string identity_text(const Enrolment& e, const std::string& line_end) {
  return common::identity_lines(e.organization_code, e.device_number, e.device_label, line_end) + line_end;
}

std::vector<std::string> enrolment_summary(const Enrolment& e) {
  constexpr const char* FROM_COMPUTER = " (the computer's name: the enrolment names none)";
  std::vector<std::string> lines = {
      "Portal URL: " + e.api_url,
      "Organization code: " + e.organization_code,
      "Device number: " + e.device_number + (e.number_is_computer_name ? FROM_COMPUTER : ""),
      "Device label: " + e.device_label + (e.label_is_computer_name ? FROM_COMPUTER : ""),
      "Device token: given (not shown)",
  };
  if (e.ca_bundle) lines.push_back("CA bundle: " + *e.ca_bundle);
  if (!e.changed_only.empty()) {
    std::string names;
    for (const auto& name : e.changed_only) names += (names.empty() ? "" : ", ") + name;
    lines.push_back("Changed: " + names + "; the rest of the computer's enrolment stays as it was");
  }
  if (e.heartbeat_interval) {
    const long long kept = common::heartbeat_seconds(e.heartbeat_interval);
    const bool raised = kept != common::configured_heartbeat_seconds(e.heartbeat_interval);
    lines.push_back("Heartbeat interval: " + *e.heartbeat_interval + " s" +
                    (raised ? " (the agent raises it to " + std::to_string(kept) + " s)" : ""));
  }
  return lines;
}

std::string task_definition_xml(const std::string& agent_program, const std::string& version) {
  platform::TaskDefinition definition;
  definition.name = TASK_NAME;
  definition.description =
      "Kavrel Agent " + version + ": reports this computer to the Kavrel portal and carries out its maintenance tasks.";
  definition.triggers =
      "  <Triggers>\r\n"
      "    <BootTrigger>\r\n"
      "      <Enabled>true</Enabled>\r\n"
      "    </BootTrigger>\r\n"
      // Every 5 minutes for ever: an agent that was ended (not failed)
      // runs again within minutes; while one runs, the start is ignored.
      "    <TimeTrigger>\r\n"
      "      <Repetition>\r\n"
      "        <Interval>PT5M</Interval>\r\n"
      "        <StopAtDurationEnd>false</StopAtDurationEnd>\r\n"
      "      </Repetition>\r\n"
      "      <StartBoundary>2020-01-01T00:00:00</StartBoundary>\r\n"
      "      <Enabled>true</Enabled>\r\n"
      "    </TimeTrigger>\r\n"
      "  </Triggers>\r\n";
  definition.start_when_available = true;
  definition.execution_time_limit = "PT0S";
  definition.restart_on_failure = true;
  definition.actions = {{agent_program, "", agent_program.substr(0, agent_program.find_last_of("\\/"))}};
  return platform::task_definition_xml(definition);
}

}  // namespace kavrel::setup
