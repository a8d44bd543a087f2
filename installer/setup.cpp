#include "installer/setup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "agent/config.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/system_env.hpp"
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

bool has_control_character(std::string_view text) { return text::has_ascii_control(text); }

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

// Each value is bounded, in bytes of UTF-8.
size_t longest_value(const std::string& name) {
  if (name == "API_URL") return 2048;
  if (name == "DEVICE_TOKEN") return 1024;
  if (name == "ORGANIZATION_CODE" || name == "DEVICE_NUMBER") return 128;
  if (name == "DEVICE_LABEL") return 256;
  if (name == "CA_BUNDLE") return MAX_ENGINE_PATH;
  return 32;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "X:\..." with a drive letter.
bool is_drive_absolute(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && path[2] == '\\';
}

std::string without_trailing_separators(std::string text) {
  while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text;
}

std::string read_bounded(const std::filesystem::path& path, size_t limit, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw bad(what + ": the file cannot be read: " + platform::from_path(path));
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > limit)
    throw bad(what + ": the file is larger than " + std::to_string(limit) + " bytes: " + platform::from_path(path));
  return text;
}

// A DER length at `at`; false when it is malformed or runs past `end`.
bool der_length(std::string_view der, size_t& at, size_t end, size_t& length) {
  if (at >= end) return false;
  const auto first = static_cast<unsigned char>(der[at++]);
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7Fu;
    if (count == 0 || count > 4 || end - at < count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[at++]);
  }
  return length <= end - at;
}

// A DER element with tag `tag` at `at`, whose content ends at `content_end`.
bool der_element(std::string_view der, size_t& at, size_t end, unsigned char tag, size_t& content_end) {
  if (at >= end || static_cast<unsigned char>(der[at]) != tag) return false;
  ++at;
  size_t length = 0;
  if (!der_length(der, at, end, length)) return false;
  content_end = at + length;
  return true;
}

bool is_certificate_outline(std::string_view der) {
  size_t at = 0;
  size_t cert_end = 0;
  if (!der_element(der, at, der.size(), 0x30, cert_end) || cert_end != der.size()) return false;
  size_t part_end = 0;
  for (const unsigned char tag :
       {static_cast<unsigned char>(0x30), static_cast<unsigned char>(0x30), static_cast<unsigned char>(0x03)}) {
    if (!der_element(der, at, cert_end, tag, part_end)) return false;
    if (part_end == at) return false;  // no part is empty
    at = part_end;
  }
  return at == cert_end;
}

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
  const std::filesystem::path given = platform::to_path(path);
  if (given.is_absolute() || base.empty()) return platform::from_path(given.lexically_normal());
  return platform::from_path((base / given).lexically_normal());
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

std::optional<Enrolment> parse_enrolment(const std::vector<std::string>& args,
                                         const std::filesystem::path& working_folder) {
  std::map<std::string, std::string> given;
  std::optional<std::string> config;
  size_t position = 0;
  for (const auto& arg : args) {
    ++position;
    const auto a = argument_of(arg);
    // Only a parameter's name is ever repeated in a message: the value, or a
    // stray argument, may be the token.
    if (!a || has_control_character(a->name))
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
    if (config->size() > MAX_ENGINE_PATH) throw bad("Invalid /CONFIG=: the path is too long");
    const std::string file = absolute_path(*config, working_folder);
    const std::string text = read_bounded(platform::to_path(file), MAX_CONFIG_FILE, "Invalid /CONFIG=");
    bool ca_from_file = false;
    for (const auto& [name, value] : parse_enrolment_file(text)) {
      if (given.count(name))
        throw bad("Parameter /" + name + "= is given both on the command line and in the /CONFIG= file");
      given[name] = value;
      ca_from_file = ca_from_file || name == "CA_BUNDLE";
    }
    if (ca_from_file) ca_base = platform::to_path(file).parent_path();
    if (given.empty()) throw bad("Invalid /CONFIG=: the file gives no parameter");
  }
  for (const auto& [name, value] : given)
    if (value.size() > longest_value(name))
      throw bad("Invalid /" + name + "=: it is longer than " + std::to_string(longest_value(name)) + " bytes");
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
    const std::string named = text::trim(given["CA_BUNDLE"]);
    if (named.empty()) throw bad("Invalid /CA_BUNDLE=: no file is named");
    if (has_control_character(named)) throw bad("Invalid /CA_BUNDLE=: it holds control characters");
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

bool holds_decodable_certificate(std::string_view pem) {
  static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at + 1)) {
    const size_t body = at + begin.size();
    const size_t stop = pem.find(end, body);
    if (stop == std::string_view::npos) return false;
    std::string base64;
    for (const char c : pem.substr(body, stop - body))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
    try {
      if (is_certificate_outline(platform::base64_decode(base64))) return true;
    } catch (const Failure&) {
    }
  }
  return false;
}

void check_ca_bundle(const std::filesystem::path& path) {
  const std::string shown = platform::from_path(path);
  const std::string text = read_bounded(path, MAX_CA_BUNDLE, "Invalid /CA_BUNDLE=");
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw bad("Invalid /CA_BUNDLE=: the file holds no PEM certificate: " + shown);
  if (!holds_decodable_certificate(text))
    throw bad("Invalid /CA_BUNDLE=: no certificate in the file decodes: " + shown);
}

bool is_reserved_device_name(std::string_view part) {
  // The name before any extension and any trailing blanks ("nul .txt" is
  // the device too).
  std::string stem(part.substr(0, std::min(part.find('.'), part.size())));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (text::iequals(stem, name)) return true;
  if (stem.size() == 4 && (text::istarts_with(stem, "COM") || text::istarts_with(stem, "LPT"))) {
    const char digit = stem[3];
    // COM0 and LPT0 are no devices; the superscript digits ¹ ² ³ are, but
    // they are not ASCII and a folder name of ours never holds them.
    return digit >= '1' && digit <= '9';
  }
  return false;
}

void check_folder_is_free(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return;
  if (status.type() != std::filesystem::file_type::directory)
    throw bad("Invalid /D=: " + platform::from_path(folder) + " exists and is not a folder");
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) throw bad("Invalid /D=: the folder " + platform::from_path(folder) + " cannot be read");
  // A folder that a Kavrel Agent set-up left (a cut-off install, an
  // uninstall whose logs or files stayed) may be used again.
  if (entries == std::filesystem::directory_iterator() ||
      std::filesystem::is_regular_file(folder / "kavrel_agent.exe", ec))
    return;
  throw bad("Invalid /D=: the folder " + platform::from_path(folder) +
            " already holds other files; name a new or empty folder");
}

void check_install_folder(const std::string& folder, const std::string& program_files) {
  const std::string root = without_trailing_separators(program_files);
  auto refuse = [](const std::string& why) { return bad("Invalid /D=: " + why); };
  if (folder.size() > MAX_INSTALL_FOLDER)
    throw refuse("the folder is longer than " + std::to_string(MAX_INSTALL_FOLDER) + " characters");
  if (!is_drive_absolute(folder)) throw refuse("the folder must be a full path such as C:\\Program Files\\Kavrel");
  if (has_control_character(folder) || folder.find_first_of("\"=*?<>|/", 0) != std::string::npos ||
      folder.find(':', 2) != std::string::npos)
    throw refuse("the folder holds a character that is not allowed (\" = * ? < > | / :)");
  for (size_t at = 3; at <= folder.size();) {
    const size_t next = std::min(folder.find('\\', at), folder.size());
    const std::string part = folder.substr(at, next - at);
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ')
      throw refuse("the folder has an empty part, a \".\" or \"..\" part, or a part ending in a dot or a blank");
    if (is_reserved_device_name(part))
      throw refuse("the folder has a part that Windows keeps for a device (" + part + ")");
    at = next + 1;
  }
  if (root.empty() || folder.size() <= root.size() + 1 || !text::istarts_with(folder, root) ||
      folder[root.size()] != '\\')
    throw refuse("the folder must be below " + (root.empty() ? std::string("the program files folder") : root));
}

std::string install_folder_for(const Switches& switches, const std::string& program_files,
                               const std::string& installed_folder) {
  const std::string installed = without_trailing_separators(installed_folder);
  if (!installed.empty()) {
    if (installed.size() > MAX_INSTALL_FOLDER || !is_drive_absolute(installed) || has_control_character(installed) ||
        installed.find('"') != std::string::npos)
      throw bad("The installed Kavrel Agent stands in a folder that cannot be used again; uninstall it first");
    if (switches.install_folder && !text::iequals(without_trailing_separators(*switches.install_folder), installed))
      throw bad("Invalid /D=: Kavrel Agent is installed in " + installed +
                " and an update stays there; uninstall it first to install it elsewhere");
    return installed;
  }
  if (switches.install_folder) {
    const std::string folder = without_trailing_separators(*switches.install_folder);
    check_install_folder(folder, program_files);
    return folder;
  }
  if (program_files.empty() || !is_drive_absolute(program_files)) throw bad("The program files folder is not known");
  return without_trailing_separators(program_files) + "\\" + DEFAULT_FOLDER_NAME;
}

std::string version_change(const std::string& installed_version, const std::string& version) {
  if (installed_version.empty()) return "Installing version " + version + " (not installed before)";
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    for (size_t at = 0; at <= v.size();) {
      const size_t dot = std::min(v.find('.', at), v.size());
      const std::string part = v.substr(at, dot - at);
      out.push_back(!part.empty() && part.size() < 9 &&
                            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })
                        ? std::stol(part)
                        : -1);
      at = dot + 1;
    }
    return out;
  };
  const std::string shown = installed_version.substr(0, 40);
  if (has_control_character(shown)) return "Version " + version + " replaces the installed version";
  const auto a = parts(version);
  const auto b = parts(installed_version);
  if (a == b) return "Version " + version + " is installed again over itself";
  if (a < b) return "Version " + version + " replaces the newer version " + shown + " (a downgrade)";
  return "Version " + version + " replaces version " + shown;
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

std::string restore_system_account_rules(const std::filesystem::path& kept_file) {
  std::ifstream in(kept_file, std::ios::binary);
  if (!in) return "No kept access rules of the SYSTEM account's variables: they stay as they are";
  std::string sddl;
  std::getline(in, sddl, '\n');
  in.close();
  if (!sddl.empty() && sddl.back() == '\r') sddl.pop_back();
  std::string line;
  if (sddl == NO_KEPT_RULES) {
    line = "The SYSTEM account had no key for its variables before: its rules stay as they are";
  } else {
    platform::set_system_account_variable_rules(sddl);
    line = "Put back the access rules of the SYSTEM account's variables";
  }
  std::filesystem::remove(kept_file);
  return line;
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
  if (e.heartbeat_interval) {
    const bool raised = std::stol(*e.heartbeat_interval) < 30;
    lines.push_back("Heartbeat interval: " + *e.heartbeat_interval + " s" +
                    (raised ? " (the agent raises it to 30 s)" : ""));
  }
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
