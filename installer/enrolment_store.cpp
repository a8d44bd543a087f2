#include "installer/enrolment_store.hpp"

#include "common/agent_folders.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"
#include "platform/protected_folder.hpp"
#include "platform/system.hpp"
#include "platform/system_env.hpp"

namespace fs = std::filesystem;

namespace kavrel::setup {
namespace {

using platform::VariableScope;

fs::path kept_rules_file() { return common::agent_folder(common::AgentFolder::data) / KEPT_RULES_FILE; }

// Keeps the rules once: a later set-up finds them kept and leaves them, as
// what stands on the key then is already ours. Until a set-up of ours has
// given the SYSTEM account its token, a kept file is none of ours (a data
// folder that stood before the first set-up may hold anything, and its
// rules would be put on the key as SYSTEM at the uninstall): the rules are
// kept afresh over it.
void keep_original_rules(std::vector<std::string>& lines) {
  std::error_code ec;
  const bool set_up_before =
      platform::system_variable(VariableScope::system_account, std::string(platform::WITHHELD_VARIABLE)).has_value();
  if (set_up_before && fs::exists(kept_rules_file(), ec)) return;
  // Without a key of its own there is nothing to put back: the text says so.
  write_file_whole(kept_rules_file(), platform::system_account_variable_rules().value_or(NO_KEPT_RULES));
  lines.push_back("Kept the access rules of the SYSTEM account's variables in " +
                  platform::from_path(kept_rules_file()));
}

}  // namespace

std::map<std::string, std::string> standing_variables() {
  std::map<std::string, std::string> variables;
  for (const auto& p : common::enrolment_variables()) {
    const std::string name(p.variable);
    if (auto value = platform::system_variable(p.scope, name)) variables[name] = *value;
  }
  return variables;
}

bool enrolled_already() {
  // The portal's URL or the token, each where it is written.
  for (const auto& p : common::enrolment_variables())
    if ((p.check == common::ValueCheck::portal_url || p.secret) &&
        platform::system_variable(p.scope, std::string(p.variable)))
      return true;
  return false;
}

void write_file_whole(const fs::path& path, const std::string& text) {
  replace_file_whole(path.parent_path(), platform::from_path(path.filename()), text);
}

void write_enrolment(const Enrolment& enrolment, const std::optional<std::string>& ca_bundle,
                     const fs::path& install_dir, std::vector<std::string>& lines) {
  if (enrolment.ca_bundle && !ca_bundle)
    throw Failure(FailureKind::ValueError, "The CA bundle's checked bytes are missing");
  const fs::path data = common::agent_folder(common::AgentFolder::data);
  platform::ensure_protected_folder(data, common::AGENT_FOLDER_READERS);
  const fs::path public_identity = common::agent_folder(common::AgentFolder::public_identity);
  platform::ensure_protected_folder(public_identity, platform::FolderReaders::users_too);
  const fs::path ca_target = install_dir / INSTALLED_CA_BUNDLE;
  if (enrolment.ca_bundle) {
    // The bytes that were checked, never the given file read once more.
    install_ca_bundle(install_dir, *ca_bundle);
    lines.push_back("Copied the CA bundle to " + platform::from_path(ca_target));
  } else {
    std::error_code ignored;
    fs::remove(ca_target, ignored);
  }
  for (const auto& [name, value] : machine_variables(enrolment, platform::from_path(ca_target))) {
    if (value)
      platform::set_system_variable(VariableScope::machine, name, *value);
    else
      platform::remove_system_variable(VariableScope::machine, name);
  }
  keep_original_rules(lines);
  for (const auto& [name, value] : system_account_variables(enrolment))
    platform::set_system_variable(VariableScope::system_account, name, value);
  platform::announce_environment_change();
  lines.push_back("Wrote the agent's variables");
  write_file_whole(public_identity / common::IDENTITY_JSON, identity_json(enrolment));
  write_file_whole(public_identity / common::IDENTITY_TEXT, identity_text(enrolment, platform::line_ending()));
  lines.push_back("Wrote the identity files in " + platform::from_path(public_identity));
}

}  // namespace kavrel::setup
