// The set-up's command line and enrolment: the switches, the parameters
// given there or in an enrolment file, each checked as the agent checks its
// configuration.
#include "installer/setup.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>

#include "agent/config.hpp"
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
  for (const auto& p : enrolment_parameters())
    if (letters.rfind(p.name, 0) == 0) return "/" + std::string(p.name);
  return "/" + letters.substr(0, 12);
}

// Why a value that holds a hidden character (text::is_hidden_character) is
// refused; never the value itself.
constexpr const char* HIDDEN_CHARACTERS =
    "it holds control characters, or characters that show nothing or change the direction of the text";

// "X:name": relative to the current folder of drive X, which depends on
// what ran before in the process (and below a share base, on a drive that
// has nothing to do with the share). Such a path is refused rather than
// guessed at.
bool is_drive_relative(const std::string& path) {
  const std::string root = platform::windows_path_root(path);
  return root.size() == 2 && root[1] == ':';
}
constexpr const char* DRIVE_RELATIVE =
    "a path on a drive must begin at the drive's root (X:\\...): a drive and a name alone (X:name) are not taken";

// Each value is bounded, in bytes of UTF-8.
size_t longest_value(const std::string& name) {
  if (name == "API_URL") return 2048;
  if (name == "DEVICE_TOKEN") return 1024;
  if (name == "ORGANIZATION_CODE" || name == "DEVICE_NUMBER") return 128;
  if (name == "DEVICE_LABEL") return 256;
  if (name == "CA_BUNDLE") return MAX_ENGINE_PATH;
  return 32;
}

const Parameter* parameter_named(const std::string& name) {
  for (const auto& p : enrolment_parameters())
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace

namespace detail {

std::function<void(const std::filesystem::path&)> after_reading;

std::string read_bounded(const std::filesystem::path& path, size_t limit, const std::string& what) {
  const std::string shown = platform::from_path(path);
  // One open, without following a link at the end of the path; what is read
  // through this handle is all the caller ever gets of the file.
  platform::File file;
  try {
    file = platform::open_for_reading(path);
  } catch (const Failure&) {
    throw bad(what + ": the file cannot be read: " + shown);
  }
  platform::LinkStatus status;
  try {
    status = platform::file_status(file);
  } catch (const Failure&) {
    throw bad(what + ": the file cannot be read: " + shown);
  }
  if (status.type != platform::FileType::regular) throw bad(what + ": it is not a regular file: " + shown);
  const std::string too_large = what + ": the file is larger than " + std::to_string(limit) + " bytes: " + shown;
  if (status.size > limit) throw bad(too_large);
  std::string text;
  try {
    text = platform::read_at_most(file, limit);
  } catch (const Failure&) {
    throw bad(what + ": the file cannot be read: " + shown);
  }
  if (text.size() > limit) throw bad(too_large);
  file.close();
  if (after_reading) after_reading(path);
  return text;
}

}  // namespace detail

const std::vector<Parameter>& enrolment_parameters() {
  static const std::vector<Parameter> parameters = {
      {"API_URL", "KAVREL_API_URL", true},
      {"DEVICE_TOKEN", "KAVREL_DEVICE_TOKEN", true},
      {"ORGANIZATION_CODE", "KAVREL_ORGANIZATION_CODE", true},
      // Without them, the computer's name.
      {"DEVICE_NUMBER", "KAVREL_DEVICE_NUMBER", false},
      {"DEVICE_LABEL", "KAVREL_DEVICE_LABEL", false},
      {"CA_BUNDLE", "KAVREL_CA_BUNDLE", false},
      {"HEARTBEAT_INTERVAL", "KAVREL_HEARTBEAT_INTERVAL", false},
  };
  return parameters;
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
    for (const auto& p : enrolment_parameters()) rows.push_back({"/" + std::string(p.name) + "=", p.name});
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

std::vector<std::string> command_line_arguments(std::string_view line) {
  // Each UTF-16 unit is at most three bytes of UTF-8.
  if (line.size() > 3 * MAX_COMMAND_LINE) throw bad("The command line is longer than Windows allows");
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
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
    out.emplace_back(p->name, std::string(line.substr(eq + 1)));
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
  for (const char* variable : {"KAVREL_API_URL", "KAVREL_DEVICE_TOKEN", "KAVREL_ORGANIZATION_CODE",
                               "KAVREL_DEVICE_NUMBER", "KAVREL_DEVICE_LABEL"})
    if (!standing.count(variable)) return {};
  std::vector<std::string> changed;
  for (const auto& [name, value] : given) changed.push_back(name);
  for (const auto& p : enrolment_parameters()) {
    const auto found = standing.find(p.variable);
    if (!given.count(p.name) && found != standing.end()) given[p.name] = found->second;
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
    if (given.count(p->name)) throw bad("Parameter /" + a->name + "= is given twice");
    // The values end up in JSON and UTF-16 files: bytes that are no text
    // would fail the set-up half way, after the variables were written.
    if (!text::is_valid_utf8(*a->value)) throw bad("Invalid /" + a->name + "=: it is not UTF-8 text");
    given[p->name] = *a->value;
  }
  // A CA bundle named in the enrolment file is found from the file's folder.
  std::filesystem::path ca_base = working_folder;
  if (config) {
    const std::string named =
        with_computer_name(*config, config->find_first_of("%[") == std::string::npos ? "" : computer());
    if (named.size() > MAX_ENGINE_PATH) throw bad("Invalid /CONFIG=: the path is too long");
    if (is_drive_relative(named)) throw bad(std::string("Invalid /CONFIG=: ") + DRIVE_RELATIVE);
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
  for (const auto& [name, value] : given)
    if (value.size() > longest_value(name))
      throw bad("Invalid /" + name + "=: it is longer than " + std::to_string(longest_value(name)) + " bytes");
  if (given.empty()) return std::nullopt;
  // An empty label counts as not given (as an empty property of the package).
  if (given.count("DEVICE_LABEL") && text::trim(given["DEVICE_LABEL"]).empty()) given.erase("DEVICE_LABEL");
  if (given.empty()) return std::nullopt;
  const std::vector<std::string> changed_only = merge_standing(given, standing);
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
  if (text::has_ascii_control(e.api_url)) throw bad("Invalid /API_URL=: it holds control characters");
  e.device_token = text::trim(given["DEVICE_TOKEN"]);
  if (e.device_token.empty()) throw bad("Invalid /DEVICE_TOKEN=: the device token is empty");
  // The token travels in an HTTP header: a line break there would add headers.
  if (!text::is_plain_visible_text(e.device_token))
    throw bad(std::string("Invalid /DEVICE_TOKEN=: ") + HIDDEN_CHARACTERS);
  e.organization_code = upper_ascii(text::trim(given["ORGANIZATION_CODE"]));
  e.device_number = upper_ascii(text::trim(given["DEVICE_NUMBER"]));
  e.device_label = text::trim(given["DEVICE_LABEL"]);
  e.changed_only = changed_only;
  if (e.organization_code.empty()) throw bad("Invalid /ORGANIZATION_CODE=: it is empty");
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
  // The codes and the label show in the portal, the tray's dialog and the
  // logs: none holds a character that shows nothing or turns the text
  // around it (a label that reads as another computer's).
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"ORGANIZATION_CODE", &e.organization_code},
        {"DEVICE_NUMBER", &e.device_number},
        {"DEVICE_LABEL", &e.device_label}}) {
    if (!text::is_plain_visible_text(*value)) throw bad("Invalid /" + std::string(name) + "=: " + HIDDEN_CHARACTERS);
  }
  if (given.count("CA_BUNDLE")) {
    const std::string named = text::trim(given["CA_BUNDLE"]);
    if (named.empty()) throw bad("Invalid /CA_BUNDLE=: no file is named");
    if (text::has_ascii_control(named)) throw bad("Invalid /CA_BUNDLE=: it holds control characters");
    if (is_drive_relative(named)) throw bad(std::string("Invalid /CA_BUNDLE=: ") + DRIVE_RELATIVE);
    // Made absolute here, once: the set-up's later steps run in other folders.
    e.ca_bundle = absolute_path(named, ca_base);
  }
  if (given.count("HEARTBEAT_INTERVAL")) {
    const std::string text = text::trim(given["HEARTBEAT_INTERVAL"]);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw bad(
          "Invalid /HEARTBEAT_INTERVAL=: it must be a whole number of seconds (the agent raises values below 30 to "
          "30)");
    e.heartbeat_interval = text;
  }
  return e;
}

}  // namespace kavrel::setup
