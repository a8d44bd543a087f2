// The set-up's command line and enrolment: the switches, the parameters
// given there or in an enrolment file, each checked as the agent checks its
// configuration.
#include "installer/setup.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>

#include "common/enrolment_variables.hpp"
#include "installer/setup_detail.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/path_join.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavrel::setup {
namespace {

std::string upper_ascii(std::string_view text) { return text::ascii_upper(text); }

// "/NAME=value" or "/NAME": the upper-cased name and, after "=", the value.
struct Argument {
  std::string name;
  // Empty optional for "/NAME", empty string for "/NAME=". The callers tell the two apart: the
  // first lacks a value, the second gives an empty one.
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
  // These two count as switches with or without a value, so parse_enrolment passes over them in
  // either form. The plain ones count only without a value: "/S=1" goes on and is refused as an
  // unknown parameter.
  if (a.name == "LOG" || a.name == "D") return true;
  if (a.value) return false;
  return std::any_of(std::begin(plain), std::end(plain), [&](const char* n) { return a.name == n; });
}

Failure bad(const std::string& message) { return validation_error(message); }

// How an argument that is no parameter of ours is named in a message: by the
// letters of its name only, never by what follows them (a mistyped
// "/DEVICE_TOKEN:..." must not show the token). A name that begins with a
// parameter's name is shown as that name.
std::string shown_name(const std::string& arg) {
  size_t end = 1;
  while (end < arg.size() && end <= 24 &&
         ((arg[end] >= 'A' && arg[end] <= 'Z') || (arg[end] >= 'a' && arg[end] <= 'z') || arg[end] == '_'))
    ++end;
  const std::string letters = upper_ascii(arg.substr(1, end - 1));
  for (const auto& p : common::enrolment_variables())
    if (letters.rfind(p.name, 0) == 0) return "/" + std::string(p.name);
  return "/" + letters.substr(0, 12);
}

const Parameter* parameter_named(const std::string& name) { return common::find_enrolment_variable(name); }

}  // namespace

namespace detail {

std::function<void(const std::filesystem::path&)> after_reading;

std::string read_bounded(const std::filesystem::path& path, size_t limit, const std::string& what) {
  const std::string shown = platform::from_path(path);
  // One open, without following a link at the end of the path; what is read
  // through this handle is all the caller ever gets of the file.
  std::string text;
  try {
    text = platform::read_file_bounded(path, limit, platform::FinalLink::refused);
  } catch (const platform::ReadRefused& refused) {
    switch (refused.reason) {
      case platform::ReadRefusal::not_regular:
        throw bad(what + ": it is not a regular file: " + shown);
      case platform::ReadRefusal::too_large:
        throw bad(what + ": the file is larger than " + std::to_string(limit) + " bytes: " + shown);
      case platform::ReadRefusal::cannot_read:
        break;
    }
    throw bad(what + ": the file cannot be read: " + shown);
  }
  if (after_reading) after_reading(path);
  return text;
}

}  // namespace detail

std::string required_parameters() {
  std::string needed;
  for (const auto& p : common::enrolment_variables())
    if (p.required) needed += (needed.empty() ? "" : ", ") + common::exe_display_name(p);
  return needed;
}

const std::vector<DisplayName>& display_names() {
  static const std::vector<DisplayName> names = [] {
    std::vector<DisplayName> rows = {
        {"Missing parameter /", "Missing property /"},
        {"Parameter /", "Property /"},
        {"on the command line and in the /CONFIG= file", "as a property and in the CONFIG file"},
        {"(on the command line or in a /CONFIG= file)", "(as properties or in a CONFIG file)"},
        {"/CONFIG=path", "CONFIG=path"},
        {"/CONFIG=", "CONFIG"},
        {"/D=", "INSTALLDIR"},
    };
    for (const auto& p : common::enrolment_variables())
      rows.push_back({common::exe_display_name(p), common::package_display_name(p)});
    return rows;
  }();
  return names;
}

std::string in_package_words(std::string_view message) {
  std::string out;
  size_t at = 0;
  while (at < message.size()) {
    const DisplayName* found = nullptr;
    for (const auto& row : display_names())
      if (message.compare(at, row.exe.size(), row.exe) == 0) {
        found = &row;
        break;
      }
    if (!found) {
      out += message[at++];
      continue;
    }
    // "Missing parameter /" and "Parameter /" keep their "/": the name that
    // follows is a row of its own.
    const bool keeps_slash = found->package.back() == '/';
    out += keeps_slash ? found->package.substr(0, found->package.size() - 1) : found->package;
    at += found->exe.size() - (keeps_slash ? 1 : 0);
  }
  return out;
}

// Follows the Windows rules for quotes and backslashes. Blanks and tabs separate arguments only
// outside quotes, and a pair of quotes standing alone gives an empty argument.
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
        // Backslashes are special only in front of a quote. Two and a quote give one backslash,
        // and the quote is left for the next round as a delimiter; three and a quote give one
        // backslash and a literal quote. Elsewhere they stay as written, so "C:\Temp\x" is
        // unchanged.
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
        // A quote that is never closed runs to the end of the line and is not an error.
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

std::vector<std::string> command_line_arguments(std::string_view line) {
  // Each UTF-16 unit is at most three bytes of UTF-8.
  if (line.size() > 3 * MAX_COMMAND_LINE) throw bad("The command line is longer than Windows allows");
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // The program's name has simpler rules than the arguments: a backslash escapes nothing, so a
  // quoted name ends at the very next quote. This is why it is skipped here and not by
  // split_command_line. If that quote is missing, the whole line is the name and there are no
  // arguments.
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  return split_command_line(line.substr(i));
}

std::string absolute_path(const std::string& path, const std::filesystem::path& base) {
  // Two separators first: a share (\\server\share\...) or one of the
  // system's own namespaces (\\?\, \\.\), absolute as it stands; the
  // system reads it as written. Anything else is joined by the system's own
  // rule, which keeps every root: a path relative to a share stays on it.
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return path;
  return platform::from_path(platform::joined_path(base, platform::to_path(path)));
}

// Passes over whatever it does not recognise without an error; refusing stray arguments is left to
// parse_enrolment. The folder of /D= is taken as given and tested in install_folder_for.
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
    // When /LOG= or /D= is repeated, the last one counts.
    if (a->name == "LOG" && a->value) s.log_path = *a->value;
    if (a->name == "D" && a->value) s.install_folder = *a->value;
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> parse_enrolment_file(std::string_view text) {
  if (text.size() > MAX_CONFIG_FILE) throw bad("Invalid /CONFIG=: the file is too large");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!text::is_valid_utf8(text)) throw bad("Invalid /CONFIG=: the file is not UTF-8 text");
  std::vector<std::pair<std::string, std::string>> out;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = text::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string where = "Invalid /CONFIG=: line " + std::to_string(number);
    if (eq == std::string_view::npos) throw bad(where + " is not NAME=value");
    const std::string name = upper_ascii(text::trim(line.substr(0, eq)));
    const Parameter* p = parameter_named(name);
    // Only the letters of a name are ever shown (see shown_name).
    if (!p) throw bad(where + ": unknown parameter " + shown_name("/" + name).substr(1));
    for (const auto& [seen, value] : out)
      if (seen == p->name) throw bad(where + ": " + std::string(p->name) + " is given twice");
    out.emplace_back(std::string(p->name), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::string with_computer_name(std::string_view path, const std::string& computer_name) {
  std::string out;
  bool replaced = false;
  for (size_t at = 0; at < path.size();) {
    bool matched = false;
    for (const std::string_view placeholder : {COMPUTER_NAME_PLACEHOLDER, PACKAGE_COMPUTER_NAME_PLACEHOLDER}) {
      if (at + placeholder.size() <= path.size() && text::iequals(path.substr(at, placeholder.size()), placeholder)) {
        out += computer_name;
        at += placeholder.size();
        matched = replaced = true;
        break;
      }
    }
    if (!matched) out += path[at++];
  }
  if (replaced) {
    const bool plain = !computer_name.empty() && computer_name.size() <= 63 && computer_name != "." &&
                       computer_name != ".." && std::all_of(computer_name.begin(), computer_name.end(), [](char c) {
                         return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.';
                       });
    if (!plain)
      throw bad("Invalid /CONFIG=: the computer's name cannot stand for " + std::string(COMPUTER_NAME_PLACEHOLDER) +
                " (it is empty or holds characters other than letters, digits, \"-\", \"_\" and \".\")");
  }
  return out;
}

const std::vector<std::string>& parameters_changed_alone() {
  static const std::vector<std::string> names = {"DEVICE_TOKEN", "DEVICE_LABEL"};
  return names;
}

namespace {

// The names given, when they are only among parameters_changed_alone() and
// `standing` holds a whole enrolment; then `given` gets the rest from it.
std::vector<std::string> merge_standing(std::map<std::string, std::string>& given,
                                        const std::map<std::string, std::string>& standing) {
  if (given.empty()) return {};
  for (const auto& [name, value] : given) {
    const auto& alone = parameters_changed_alone();
    if (std::find(alone.begin(), alone.end(), name) == alone.end()) return {};
  }
  // A whole enrolment: every required variable and what stands in for the
  // computer's name.
  for (const auto& p : common::enrolment_variables())
    if ((p.required || p.check == common::ValueCheck::code || p.check == common::ValueCheck::label) &&
        !standing.count(std::string(p.variable)))
      return {};
  std::vector<std::string> changed;
  for (const auto& [name, value] : given) changed.push_back(name);
  for (const auto& p : common::enrolment_variables()) {
    const auto found = standing.find(std::string(p.variable));
    if (!given.count(std::string(p.name)) && found != standing.end()) given[std::string(p.name)] = found->second;
  }
  return changed;
}

}  // namespace

std::optional<Enrolment> parse_enrolment(const std::vector<std::string>& args,
                                         const std::filesystem::path& working_folder,
                                         const std::optional<std::string>& computer_name,
                                         const std::map<std::string, std::string>& standing) {
  std::optional<std::string> computer_cache = computer_name;
  auto computer = [&]() -> const std::string& {
    if (!computer_cache) computer_cache = platform::computer_name();
    return *computer_cache;
  };
  std::map<std::string, std::string> given;
  std::optional<std::string> config;
  size_t position = 0;
  for (const auto& arg : args) {
    ++position;
    const auto a = argument_of(arg);
    // Only a parameter's name is ever repeated in a message: the value, or a
    // stray argument, may be the token.
    if (!a || text::has_ascii_control(a->name))
      throw bad("Unexpected argument number " + std::to_string(position) + ": parameters are written /NAME=value");
    if (is_switch(*a)) continue;
    if (a->name == "CONFIG") {
      if (!a->value || a->value->empty()) throw bad("Parameter /CONFIG= needs a file: /CONFIG=path");
      if (config) throw bad("Parameter /CONFIG= is given twice");
      config = *a->value;
      continue;
    }
    const Parameter* p = parameter_named(a->name);
    if (!p) throw bad("Unknown parameter beginning " + shown_name(arg) + " (parameters are written /NAME=value)");
    if (!a->value) throw bad("Parameter /" + a->name + " needs a value: /" + a->name + "=...");
    if (given.count(std::string(p->name))) throw bad("Parameter /" + a->name + "= is given twice");
    // The values end up in JSON and UTF-16 files: bytes that are no text
    // would fail the set-up half way, after the variables were written.
    if (!text::is_valid_utf8(*a->value)) throw bad("Invalid /" + a->name + "=: it is not UTF-8 text");
    given[std::string(p->name)] = *a->value;
  }
  // A CA bundle named in the enrolment file is found from the file's folder.
  std::filesystem::path ca_base = working_folder;
  if (config) {
    const std::string named =
        with_computer_name(*config, config->find_first_of("%[") == std::string::npos ? "" : computer());
    if (named.size() > MAX_ENGINE_PATH) throw bad("Invalid /CONFIG=: the path is too long");
    if (common::is_drive_relative(named)) throw bad(std::string("Invalid /CONFIG=: ") + common::DRIVE_RELATIVE);
    const std::string file = absolute_path(named, working_folder);
    const std::string text = detail::read_bounded(platform::to_path(file), MAX_CONFIG_FILE, "Invalid /CONFIG=");
    bool ca_from_file = false;
    for (const auto& [name, value] : parse_enrolment_file(text)) {
      if (given.count(name))
        throw bad("Parameter /" + name + "= is given both on the command line and in the /CONFIG= file");
      given[name] = value;
      ca_from_file = ca_from_file || name == "CA_BUNDLE";
    }
    // The file's folder: its path with the last part taken away, never its root.
    if (ca_from_file) ca_base = platform::joined_path(platform::to_path(file), "..");
    if (given.empty()) throw bad("Invalid /CONFIG=: the file gives no parameter");
  }
  for (const auto& [name, value] : given) {
    const size_t longest = parameter_named(name)->longest;
    if (value.size() > longest)
      throw bad("Invalid /" + name + "=: it is longer than " + std::to_string(longest) + " bytes");
  }
  if (given.empty()) return std::nullopt;
  // An empty label counts as not given (as an empty property of the package).
  if (given.count("DEVICE_LABEL") && text::trim(given["DEVICE_LABEL"]).empty()) given.erase("DEVICE_LABEL");
  if (given.empty()) return std::nullopt;
  const std::vector<std::string> changed_only = merge_standing(given, standing);
  for (const auto& p : common::enrolment_variables()) {
    if (p.required && !given.count(std::string(p.name)))
      throw bad("Missing parameter " + common::exe_display_name(p) + ": an enrolment needs " + required_parameters());
  }
  // Each value as the agent reads it, checked by its row's rule.
  const auto value = [&](const char* name) { return common::normalised(*parameter_named(name), given[name]); };
  const auto check = [&](const char* name, const std::string& text) {
    if (const auto fault = common::value_fault(*parameter_named(name), text))
      throw bad("Invalid /" + std::string(name) + "=: " + *fault);
  };
  Enrolment e;
  e.api_url = value("API_URL");
  check("API_URL", e.api_url);
  e.device_token = value("DEVICE_TOKEN");
  // The token travels in an HTTP header: a line break there would add headers.
  check("DEVICE_TOKEN", e.device_token);
  e.organization_code = value("ORGANIZATION_CODE");
  e.device_number = value("DEVICE_NUMBER");
  e.device_label = value("DEVICE_LABEL");
  e.changed_only = changed_only;
  check("ORGANIZATION_CODE", e.organization_code);
  // No device number or label (or an empty one, as the package cannot tell
  // an empty property from a missing one): the computer's name.
  if (e.device_number.empty() || e.device_label.empty()) {
    const std::string& name = computer();
    if (name.empty() || text::has_ascii_control(name) || name.size() > 63)
      throw bad("The enrolment names no device number or label, and the computer's name cannot stand for it");
    if (e.device_number.empty()) {
      e.device_number = upper_ascii(name);
      e.number_is_computer_name = true;
    }
    if (e.device_label.empty()) {
      e.device_label = name;
      e.label_is_computer_name = true;
    }
  }
  check("DEVICE_NUMBER", e.device_number);
  check("DEVICE_LABEL", e.device_label);
  if (given.count("CA_BUNDLE")) {
    const std::string named = value("CA_BUNDLE");
    check("CA_BUNDLE", named);
    // Made absolute here, once: the set-up's later steps run in other folders.
    e.ca_bundle = absolute_path(named, ca_base);
  }
  if (given.count("HEARTBEAT_INTERVAL")) {
    e.heartbeat_interval = value("HEARTBEAT_INTERVAL");
    check("HEARTBEAT_INTERVAL", *e.heartbeat_interval);
  }
  return e;
}

}  // namespace kavrel::setup
