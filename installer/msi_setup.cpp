#include "installer/msi_setup.hpp"

#include <nlohmann/json.hpp>

#include "installer/setup.hpp"
#include "platform/crypto.hpp"
#include "platform/failure.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace kavrel::setup::msi {
namespace {

std::string required_names() {
  std::string names;
  for (const auto& p : common::enrolment_variables())
    if (p.required) names += (names.empty() ? "" : ", ") + std::string(p.name);
  return names;
}

// The most of a recorded folder that a message repeats.
constexpr size_t MAX_SHOWN_FOLDER = 260;

std::string without_final_separators(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

const std::vector<std::string>& property_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& p : common::enrolment_variables()) all.emplace_back(p.name);
    all.emplace_back(CONFIG_PROPERTY);
    return all;
  }();
  return names;
}

std::vector<std::string> arguments_of(const std::function<std::string(const std::string&)>& property) {
  std::vector<std::string> args;
  for (const auto& name : property_names()) {
    const std::string value = property(name);
    if (!value.empty()) args.push_back("/" + name + "=" + value);
  }
  return args;
}

std::vector<std::string> kept_enrolment_arguments(const std::map<std::string, std::string>& variables,
                                                  const std::optional<std::string>& kept_ca_bundle) {
  std::vector<std::string> args;
  for (const auto& p : common::enrolment_variables()) {
    const auto found = variables.find(std::string(p.variable));
    if (found == variables.end()) {
      // A standing enrolment has its number and label too: without them,
      // carried over, the computer's name would take their place.
      const std::string name = p.name;
      if (p.required || name == "DEVICE_NUMBER" || name == "DEVICE_LABEL") return {};
      continue;
    }
    // The variable names the installed copy, which the old version's
    // removal may take away: the kept copy stands in for it.
    if (std::string(p.name) == "CA_BUNDLE") {
      if (kept_ca_bundle) args.push_back("/CA_BUNDLE=" + *kept_ca_bundle);
      continue;
    }
    args.push_back("/" + std::string(p.name) + "=" + found->second);
  }
  return args;
}

std::vector<std::string> enrolment_arguments(const Enrolment& enrolment, const std::optional<std::string>& ca_bundle) {
  std::map<std::string, std::string> variables;
  for (const auto& [name, value] : machine_variables(enrolment, ca_bundle.value_or("")))
    if (value) variables[name] = *value;
  for (const auto& [name, value] : system_account_variables(enrolment)) variables[name] = value;
  return kept_enrolment_arguments(variables, ca_bundle);
}

std::string install_folder(const std::string& given, const std::string& program_files, const std::string& installed) {
  const std::string recorded = without_final_separators(installed);
  try {
    if (!recorded.empty()) {
      try {
        check_install_folder(recorded, program_files);
      } catch (const Failure&) {
        throw validation_error("Kavrel Agent is installed in " + recorded.substr(0, MAX_SHOWN_FOLDER) +
                               ", a folder that the set-up does not use: uninstall it first");
      }
    }
    Switches switches;
    if (!given.empty()) switches.install_folder = given;
    return install_folder_for(switches, program_files, recorded) + "\\";
  } catch (const Failure& f) {
    throw validation_error(in_package_words(f.what()));
  }
}

std::string not_enrolled_message() {
  return "This computer is not enrolled yet: a first installation needs the properties " + required_names() +
         " (or CONFIG)";
}

std::string action_data_text(const ActionData& data) {
  for (const auto* args : {&data.parameters, &data.previous}) {
    std::size_t size = 0;
    for (const auto& arg : *args) size += arg.size() + 3;
    if (size > MAX_PARAMETERS_BYTES) throw Failure(FailureKind::ValueError, "The enrolment is too long");
  }
  auto bytes = [](const std::optional<std::string>& ca) {
    return ca ? nlohmann::ordered_json(platform::base64_encode(*ca)) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json doc;
  doc["install_dir"] = data.install_dir;
  doc["version"] = data.version;
  doc["first_install"] = data.first_install;
  doc["parameters"] = data.parameters;
  doc["ca_bundle"] = bytes(data.ca_bundle);
  doc["previous"] = data.previous;
  doc["previous_ca_bundle"] = bytes(data.previous_ca_bundle);
  std::string text = doc.dump(-1, ' ', true);
  if (text.size() > MAX_ACTION_DATA_BYTES) throw Failure(FailureKind::ValueError, "The enrolment is too long");
  return text;
}

ActionData parse_action_data(std::string_view text) {
  if (text.size() > MAX_ACTION_DATA_BYTES) throw Failure(FailureKind::ValueError, "The action data is too long");
  const auto doc = platform::parse_json(text, "The action data is not valid", 3);
  auto bytes = [](const nlohmann::json& value) -> std::optional<std::string> {
    if (value.is_null()) return std::nullopt;
    std::string ca = platform::base64_decode(value.get<std::string>());
    if (ca.size() > MAX_CA_BUNDLE) throw Failure(FailureKind::ValueError, "The action data's CA bundle is too long");
    return ca;
  };
  try {
    ActionData data;
    data.install_dir = doc.at("install_dir").get<std::string>();
    data.version = doc.at("version").get<std::string>();
    data.first_install = doc.at("first_install").get<bool>();
    data.parameters = doc.at("parameters").get<std::vector<std::string>>();
    data.ca_bundle = bytes(doc.at("ca_bundle"));
    data.previous = doc.at("previous").get<std::vector<std::string>>();
    data.previous_ca_bundle = bytes(doc.at("previous_ca_bundle"));
    return data;
  } catch (const nlohmann::json::exception& e) {
    throw Failure(FailureKind::ValueError, std::string("The action data is not valid: ") + e.what());
  }
}

std::vector<std::string> arguments_with_ca_bundle(const std::vector<std::string>& parameters,
                                                  const std::optional<std::string>& ca_bundle_copy) {
  std::vector<std::string> args = parameters;
  if (ca_bundle_copy) args.push_back("/CA_BUNDLE=" + *ca_bundle_copy);
  try {
    if (!args.empty() && !parse_enrolment(args)) throw validation_error("The enrolment is not whole");
  } catch (const Failure& f) {
    throw validation_error(std::string("The set-up's own enrolment data is not valid: ") + f.what());
  }
  return args;
}

DeferredData parse_deferred_data(std::string_view text) {
  if (text.size() > MAX_DEFERRED_DATA_BYTES) throw Failure(FailureKind::ValueError, "The action data is too long");
  DeferredData deferred;
  std::string_view rest = text;
  std::string fields[3];
  for (auto& field : fields) {
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos || text.size() - rest.size() + bar >= MAX_STARTER_BYTES)
      throw Failure(FailureKind::ValueError, "The action data names no starter");
    field = std::string(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  // Windows Installer sets these properties to "1" (AdminUser, Privileged)
  // or leaves them empty.
  deferred.starter.admin_user = !fields[0].empty() && fields[0] != "0";
  deferred.starter.privileged = !fields[1].empty() && fields[1] != "0";
  deferred.starter.user_sid = fields[2];
  deferred.data = parse_action_data(rest);
  return deferred;
}

bool may_change_enrolment(const Starter& starter, bool lowered) {
  if (lowered) return false;
  return (starter.admin_user && starter.privileged) || starter.user_sid == SYSTEM_SID;
}

std::string enrolment_kept_message(const Starter& starter, bool lowered) {
  constexpr size_t MAX_SHOWN_SID = 184;
  std::string who =
      starter.user_sid.empty() ? std::string("an unknown account") : starter.user_sid.substr(0, MAX_SHOWN_SID);
  std::string why;
  if (lowered)
    why = "it counts as started by a standard user";
  else if (!starter.admin_user)
    why = "it was started by " + who + ", who is not an administrator";
  else
    why = "it runs without the administrator rights of " + who;
  return "The enrolment is kept: only an installation started with administrator rights may change it, and " + why;
}

std::vector<std::string> utf16le_lines(std::string_view bytes) {
  return text::lines_of(text::utf8_from_utf16le(bytes));
}

}  // namespace kavrel::setup::msi
