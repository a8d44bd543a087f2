// One backup request from the portal: meant for this endpoint, every name
// and path in it valid, the source folder inside a user profile on the
// system drive, the destination folder built on the SMB share, then the
// snapshot. The share is opened with the process's own Windows identity;
// the request carries no credential. The endpoint's identity is handed in by
// the agent that started the child: the child reads no configuration.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/nas_backup/snapshot.hpp"
#include "platform/file_status.hpp"

namespace kavrel::agent {

// This endpoint's enrolment codes, trimmed and upper-cased.
struct DeviceIdentity {
  std::string organization_code;
  std::string device_number;
};

// Points where tests stand in; the defaults are the real thing.
struct NasBackupSeams {
  // Whether this is Windows; empty: the system's answer.
  std::function<bool()> is_windows;
  // The status of the share root, links followed; empty: the file system's.
  std::function<platform::LinkStatus(const std::filesystem::path& share_root)> share_status;
  // The snapshot into the destination folder; empty: snapshot_directory
  // with its default limits.
  std::function<nlohmann::ordered_json(const std::filesystem::path& source, const std::filesystem::path& destination)>
      snapshot;
};

// The backup result record: the snapshot record followed by "profile",
// "scope" and "destination_type" "NAS". The request's policy must name
// `endpoint`. Fails with a validation failure carrying its fixed message, or
// with the operating-system failure that stopped it; catches nothing itself.
// `limits` go to the snapshot.
nlohmann::ordered_json run_nas_backup(const nlohmann::ordered_json& request, const DeviceIdentity& endpoint,
                                      const NasBackupSeams& seams = {}, const SnapshotLimits& limits = {});

// The folder of a profile: %SystemDrive%\Users\{profile} ("C:" when
// SystemDrive is unset), from the root of that drive.
std::filesystem::path profile_folder(const std::string& profile);

}  // namespace kavrel::agent
