#include "installer/setup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "agent/config.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::setup {
namespace {

std::string upper_ascii(std::string_view text) { return text::ascii_upper(text); }

// "/NAME=value" or "/NAME": the upper-cased name and, after "=", the value.
struct Argument {
  std::string name;
  std::optional<std::string> value;
};

std::optional<Argument> argument_of(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '/') return std::nullopt;
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return Argument{upper_ascii(arg.substr(1)), std::nullopt};
  return Argument{upper_ascii(arg.substr(1, eq - 1)), arg.substr(eq + 1)};
}

bool is_switch(const Argument& a) {
  static const char* const plain[] = {"S",         "VERYSILENT",        "SILENT", "SUPPRESSMSGBOXES",
                                      "NORESTART", "CLOSEAPPLICATIONS", "NCRC"};
  if (a.name == "LOG") return true;
  if (a.value) return false;
  return std::any_of(std::begin(plain), std::end(plain), [&](const char* n) { return a.name == n; });
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

Failure bad(const std::string& message) { return validation_error(message); }

const Parameter* parameter_named(const std::string& name) {
  for (const auto& p : enrolment_parameters())
    if (name == p.name) return &p;
  return nullptr;
}

using text::xml_escaped;

}  // namespace

const std::vector<Parameter>& enrolment_parameters() {
  static const std::vector<Parameter> parameters = {
      {"API_URL", "KAVREL_API_URL", true},
      {"DEVICE_TOKEN", "KAVREL_DEVICE_TOKEN", true},
      {"ORGANIZATION_CODE", "KAVREL_ORGANIZATION_CODE", true},
      {"DEVICE_NUMBER", "KAVREL_DEVICE_NUMBER", true},
      {"DEVICE_LABEL", "KAVREL_DEVICE_LABEL", true},
      {"CA_BUNDLE", "KAVREL_CA_BUNDLE", false},
      {"HEARTBEAT_INTERVAL", "KAVREL_HEARTBEAT_INTERVAL", false},
  };
  return parameters;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Switches parse_switches(const std::vector<std::string>& args) {
  Switches s;
  for (const auto& arg : args) {
    const auto a = argument_of(arg);
    if (!a) continue;
    if (a->name == "VERYSILENT" && !a->value) s.very_silent = true;
    if (a->name == "S" && !a->value) s.silent = true;
    if (a->name == "SUPPRESSMSGBOXES" && !a->value) s.suppress_message_boxes = true;
    if (a->name == "NORESTART" && !a->value) s.no_restart = true;
    if (a->name == "CLOSEAPPLICATIONS" && !a->value) s.close_applications = true;
    if (a->name == "LOG" && a->value) s.log_path = *a->value;
  }
  return s;
}

std::optional<Enrolment> parse_enrolment(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  size_t position = 0;
  for (const auto& arg : args) {
    ++position;
    const auto a = argument_of(arg);
    // Only a parameter's name is ever repeated in a message: the value, or a
    // stray argument, may be the token.
    const std::string shown = arg.substr(0, std::min(arg.find('='), arg.size()));
    if (!a || has_control_character(shown))
      throw bad("Unexpected argument number " + std::to_string(position) + ": parameters are written /NAME=value");
    if (is_switch(*a)) continue;
    const Parameter* p = parameter_named(a->name);
    if (!p) throw bad("Unknown parameter " + shown);
    if (!a->value) throw bad("Parameter /" + a->name + " needs a value: /" + a->name + "=...");
    if (given.count(p->name)) throw bad("Parameter /" + a->name + "= is given twice");
    // The values end up in JSON and UTF-16 files: bytes that are no text
    // would fail the set-up half way, after the variables were written.
    if (!text::is_valid_utf8(*a->value)) throw bad("Invalid /" + a->name + "=: it is not UTF-8 text");
    given[p->name] = *a->value;
  }
  if (given.empty()) return std::nullopt;
  for (const auto& p : enrolment_parameters()) {
    if (p.required && !given.count(p.name)) {
      std::string needed;
      for (const auto& q : enrolment_parameters())
        if (q.required) needed += (needed.empty() ? "/" : ", /") + std::string(q.name) + "=";
      throw bad("Missing parameter /" + std::string(p.name) + "=: an enrolment needs " + needed);
    }
  }
  Enrolment e;
  e.api_url = text::trim(given["API_URL"]);
  try {
    agent::api_base_of(e.api_url);
  } catch (const Failure& f) {
    throw bad("Invalid /API_URL=: " + std::string(f.what()));
  }
  if (has_control_character(e.api_url)) throw bad("Invalid /API_URL=: it holds control characters");
  e.device_token = text::trim(given["DEVICE_TOKEN"]);
  if (e.device_token.empty()) throw bad("Invalid /DEVICE_TOKEN=: the device token is empty");
  // The token travels in an HTTP header: a line break there would add headers.
  if (has_control_character(e.device_token)) throw bad("Invalid /DEVICE_TOKEN=: it holds control characters");
  e.organization_code = upper_ascii(text::trim(given["ORGANIZATION_CODE"]));
  e.device_number = upper_ascii(text::trim(given["DEVICE_NUMBER"]));
  e.device_label = text::trim(given["DEVICE_LABEL"]);
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"ORGANIZATION_CODE", &e.organization_code},
        {"DEVICE_NUMBER", &e.device_number}}) {
    if (value->empty()) throw bad("Invalid /" + std::string(name) + "=: it is empty");
  }
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"ORGANIZATION_CODE", &e.organization_code},
        {"DEVICE_NUMBER", &e.device_number},
        {"DEVICE_LABEL", &e.device_label}}) {
    if (has_control_character(*value)) throw bad("Invalid /" + std::string(name) + "=: it holds control characters");
  }
  if (given.count("CA_BUNDLE")) {
    if (given["CA_BUNDLE"].empty()) throw bad("Invalid /CA_BUNDLE=: no file is named");
    e.ca_bundle = given["CA_BUNDLE"];
  }
  if (given.count("HEARTBEAT_INTERVAL")) {
    const std::string text = text::trim(given["HEARTBEAT_INTERVAL"]);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw bad("Invalid /HEARTBEAT_INTERVAL=: it must be a whole number of seconds (30 or more)");
    e.heartbeat_interval = text;
  }
  return e;
}

void check_ca_bundle(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string shown = platform::from_path(path);
  if (!in) throw bad("Invalid /CA_BUNDLE=: the file cannot be read: " + shown);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw bad("Invalid /CA_BUNDLE=: the file holds no PEM certificate: " + shown);
}

std::vector<std::pair<std::string, std::optional<std::string>>> machine_variables(
    const Enrolment& e, const std::string& installed_ca_bundle) {
  return {
      {"KAVREL_API_URL", e.api_url},
      {"KAVREL_ORGANIZATION_CODE", e.organization_code},
      {"KAVREL_DEVICE_NUMBER", e.device_number},
      {"KAVREL_DEVICE_LABEL", e.device_label},
      {"KAVREL_CA_BUNDLE", e.ca_bundle ? std::optional<std::string>(installed_ca_bundle) : std::nullopt},
      {"KAVREL_HEARTBEAT_INTERVAL", e.heartbeat_interval},
      // Never where every user can read it.
      {"KAVREL_DEVICE_TOKEN", std::nullopt},
  };
}

std::vector<std::pair<std::string, std::string>> system_account_variables(const Enrolment& e) {
  return {{"KAVREL_DEVICE_TOKEN", e.device_token}};
}

std::vector<std::string> all_variable_names() {
  std::vector<std::string> names;
  for (const auto& p : enrolment_parameters()) names.emplace_back(p.variable);
  return names;
}

std::string identity_json(const Enrolment& e) {
  nlohmann::ordered_json doc;
  doc["organization_code"] = e.organization_code;
  doc["device_number"] = e.device_number;
  doc["device_label"] = e.device_label;
  return doc.dump(-1, ' ', true);
}

std::string identity_text(const Enrolment& e, const std::string& line_end) {
  return "Organizaci\xC3\xB3n: " + e.organization_code + line_end + "Dispositivo: " + e.device_number + line_end +
         "Nombre: " + e.device_label + line_end;
}

std::vector<std::string> enrolment_summary(const Enrolment& e) {
  std::vector<std::string> lines = {
      "Portal URL: " + e.api_url,          "Organization code: " + e.organization_code,
      "Device number: " + e.device_number, "Device label: " + e.device_label,
      "Device token: given (not shown)",
  };
  if (e.ca_bundle) lines.push_back("CA bundle: " + *e.ca_bundle);
  if (e.heartbeat_interval) lines.push_back("Heartbeat interval: " + *e.heartbeat_interval + " s");
  return lines;
}

std::string task_definition_xml(const std::string& agent_program, const std::string& version) {
  const std::string folder = agent_program.substr(0, agent_program.find_last_of("\\/"));
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <RegistrationInfo>\r\n"
         "    <Author>Kavrel</Author>\r\n"
         "    <Description>Kavrel Agent " +
         xml_escaped(version) +
         ": reports this computer to the Kavrel portal and carries out its maintenance tasks.</Description>\r\n"
         "    <URI>\\KavrelAgent</URI>\r\n"
         "  </RegistrationInfo>\r\n"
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
         "  </Triggers>\r\n"
         "  <Principals>\r\n"
         "    <Principal id=\"Author\">\r\n"
         "      <UserId>S-1-5-18</UserId>\r\n"
         "      <RunLevel>HighestAvailable</RunLevel>\r\n"
         "    </Principal>\r\n"
         "  </Principals>\r\n"
         "  <Settings>\r\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\r\n"
         "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
         "    <IdleSettings>\r\n"
         "      <StopOnIdleEnd>false</StopOnIdleEnd>\r\n"
         "      <RestartOnIdle>false</RestartOnIdle>\r\n"
         "    </IdleSettings>\r\n"
         "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
         "    <Enabled>true</Enabled>\r\n"
         "    <Hidden>false</Hidden>\r\n"
         "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
         "    <WakeToRun>false</WakeToRun>\r\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
         "    <Priority>7</Priority>\r\n"
         "    <RestartOnFailure>\r\n"
         "      <Interval>PT1M</Interval>\r\n"
         "      <Count>999</Count>\r\n"
         "    </RestartOnFailure>\r\n"
         "  </Settings>\r\n"
         "  <Actions Context=\"Author\">\r\n"
         "    <Exec>\r\n"
         "      <Command>" +
         xml_escaped(agent_program) +
         "</Command>\r\n"
         "      <WorkingDirectory>" +
         xml_escaped(folder) +
         "</WorkingDirectory>\r\n"
         "    </Exec>\r\n"
         "  </Actions>\r\n"
         "</Task>\r\n";
}

std::string utf16le_with_bom(std::string_view utf8) { return text::utf16le_with_bom(utf8); }

}  // namespace kavrel::setup
