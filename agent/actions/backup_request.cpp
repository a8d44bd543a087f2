#include "agent/actions/backup_request.hpp"

#include <array>
#include <string_view>

#include "agent/nas_backup/guards.hpp"
#include "agent/nas_backup/snapshot.hpp"
#include "platform/json_text.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/system.hpp"

namespace kavrel::agent {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

struct Scope {
  std::string_view value;
  std::string_view folder;
};
constexpr std::array<Scope, 3> SCOPES = {{
    {"user_documents", "Documents"},
    {"user_desktop", "Desktop"},
    {"user_pictures", "Pictures"},
}};

// The policy object; absent, null and empty values count as an empty one.
ordered_json backup_policy(const ordered_json& request) {
  const auto it = request.find("backup_policy");
  if (it == request.end() || it->is_null()) return ordered_json::object();
  if (it->is_object()) return *it;
  if ((it->is_array() && it->empty()) || (it->is_string() && it->get_ref<const std::string&>().empty()))
    return ordered_json::object();
  throw validation_error("Invalid backup policy");
}

// "scope" exactly as received, when it is one of the known texts.
const Scope& backup_scope(const ordered_json& request) {
  const auto it = request.find("scope");
  if (it != request.end() && it->is_string()) {
    for (const Scope& scope : SCOPES)
      if (it->get_ref<const std::string&>() == scope.value) return scope;
  }
  throw validation_error("Unsupported backup scope");
}

}  // namespace

fs::path profile_folder(const std::string& profile) {
  // From the root of the drive: "C:" alone would name the drive's current
  // folder.
  fs::path folder = platform::to_path(platform::get_env("SystemDrive").value_or("C:"));
  folder += fs::path::preferred_separator;
  return folder / "Users" / platform::to_path(profile);
}

ordered_json run_nas_backup(const ordered_json& request, const DeviceIdentity& endpoint, const NasBackupSeams& seams,
                            const SnapshotLimits& limits) {
  if (!(seams.is_windows ? seams.is_windows() : platform::is_windows()))
    throw validation_error("NAS backup requires Windows");
  if (!request.is_object()) throw validation_error("Backup request is not a JSON object");
  const ordered_json policy = backup_policy(request);

  const std::string organization = checked_component(text::member_text(policy, "organization_code"));
  const std::string device = checked_component(text::member_text(policy, "device_number"));
  // The request's values are compared as they came: only the endpoint's own
  // are trimmed and upper-cased.
  if (organization != endpoint.organization_code || device != endpoint.device_number)
    throw validation_error("Backup identity does not match this endpoint");
  const std::string share_root = checked_unc(text::member_text(policy, "root"));
  const std::string profile = checked_component(text::member_text(request, "profile_name"));
  const Scope& scope = backup_scope(request);

  const fs::path profile_path = profile_folder(profile);
  reject_links(profile_path);
  const fs::path source = profile_path / platform::to_path(std::string(scope.folder));
  reject_links(source);

  // Everything above was local; from here on the share is contacted.
  const fs::path share = platform::to_path(share_root);
  const Failure unavailable = validation_error("NAS unavailable or access denied to the Windows Kavrel task identity");
  platform::LinkStatus share_status;
  try {
    share_status = seams.share_status ? seams.share_status(share) : platform::followed_status(share);
  } catch (const Failure& f) {
    if (f.kind == FailureKind::NotFoundError) throw unavailable;
    throw;
  }
  if (share_status.type != platform::FileType::directory) throw unavailable;

  // Each level is made in its parent's open folder and opened from there
  // without following anything, so the levels cannot be led elsewhere
  // while they are built; the last one stays open for the snapshot. The
  // device's own levels, when made here, get access rules of their own
  // (this computer's account, the system, the administrators); the two
  // above them are shared by every device of the organisation and take
  // what the share gives. Levels that stand already keep theirs: the share's
  // administrators may have made them.
  fs::path destination = share;
  platform::Directory level = platform::open_directory_followed(share);
  const std::string names[] = {"KavrelManaged", organization, device, profile, std::string(scope.folder)};
  for (std::size_t depth = 0; depth < std::size(names); ++depth) {
    const std::string& name = names[depth];
    destination /= platform::to_path(name);
    platform::ensure_directory_at(
        level, name, depth >= 2 ? platform::NewEntryAccess::own_protected : platform::NewEntryAccess::inherited);
    const platform::LinkStatus tested = reject_links(destination);
    platform::Directory next;
    try {
      next = platform::open_directory_at(level, name);
    } catch (const Failure&) {
      if (link_refusal(platform::link_status_at(level, name))) throw validation_error(LINK_MESSAGE);
      throw;
    }
    const platform::LinkStatus opened = platform::file_status(next.handle());
    if (link_refusal(opened) || opened.type != platform::FileType::directory || !platform::same_file(opened, tested))
      throw validation_error(LINK_MESSAGE);
    level = std::move(next);
  }

  ordered_json record =
      seams.snapshot ? seams.snapshot(source, destination) : snapshot_directory(source, level, limits);
  record["profile"] = profile;
  record["scope"] = std::string(scope.value);
  record["destination_type"] = "NAS";
  return record;
}

}  // namespace kavrel::agent
