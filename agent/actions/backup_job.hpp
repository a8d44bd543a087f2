// The hand-off of a backup task to a second copy of the agent, the backup
// child. The agent side writes the task's parameters into a fresh job folder
// below the job root, starts the child at below-normal priority and waits for
// it, then turns the child's result file into the task's outcome and removes
// the job folder. The child side reads the request, runs the backup and
// writes the result file. The two exchange exactly "request.json" and
// "result.json"; the endpoint's codes go on the child's command line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/actions/backup_request.hpp"
#include "agent/nas_backup/snapshot.hpp"
#include "agent/task_result.hpp"

namespace kavrel::agent {

inline constexpr std::size_t BACKUP_REQUEST_MAX_BYTES = 16000;
// The result file holds two texts of at most 20000 characters each, every
// one written as a \u escape at worst: far below this.
inline constexpr std::size_t BACKUP_RESULT_MAX_BYTES = 1048576;
// What the child writes on its streams is not used; a little is kept.
inline constexpr std::size_t BACKUP_CHILD_OUTPUT_KEPT = 65536;
// The agent ends the child this long after starting it: a last resort.
inline constexpr std::chrono::seconds BACKUP_CHILD_LIMIT{900};
// The child's own times, from its start: the snapshot's copying ends by the
// first, its test, digest and rename by the second, which leaves the rest of
// the agent's limit for the result file and the child's exit.
inline constexpr std::chrono::seconds BACKUP_COPY_LIMIT{600};
inline constexpr std::chrono::seconds BACKUP_FINISH_LIMIT{840};
// The child's words after its request path: the endpoint's codes.
inline constexpr const char* ORGANIZATION_CODE_OPTION = "--organization-code=";
inline constexpr const char* DEVICE_NUMBER_OPTION = "--device-number=";
inline constexpr const char* BACKUP_TIMEOUT_MESSAGE =
    "NAS backup timed out after 15 minutes; an incomplete .partial may remain";

// Points where tests stand in; the defaults are the real thing.
struct BackupJobSeams {
  // The program started as the child; empty: this program itself.
  std::filesystem::path program;
  // How long the child may run.
  std::chrono::milliseconds limit = BACKUP_CHILD_LIMIT;
};

// The "create_backup" task for `endpoint`. Every foreseen outcome is a
// TaskResult; an unset PROGRAMDATA and a result file that is not a JSON
// object are thrown (the job folder is removed all the same).
TaskResult create_controlled_backup(const nlohmann::ordered_json& parameters, const DeviceIdentity& endpoint,
                                    const BackupJobSeams& seams = {});

// The endpoint's codes as the agent's configuration gives them.
DeviceIdentity configured_identity();

// The backup the child runs, with the snapshot's limits; empty: run_nas_backup.
using BackupRunner = std::function<nlohmann::ordered_json(
    const nlohmann::ordered_json& request, const DeviceIdentity& endpoint, const SnapshotLimits& limits)>;

// The snapshot's limits of a child that started at `started`: the default
// sizes, and the child's own times.
SnapshotLimits backup_child_limits(std::chrono::steady_clock::time_point started);

// The child side, given the value of "--backup-task" and the endpoint's
// codes: the exit status, 0 when the backup succeeded and 1 otherwise. A request that does not lie
// strictly below the job root or that is there but not a regular file, an
// unset PROGRAMDATA and a result file that cannot be written end it without
// a result file; every other failure becomes the result's "stderr".
int run_backup_child(const std::string& request_path, const DeviceIdentity& endpoint, const BackupRunner& backup = {});

// %PROGRAMDATA%\KavrelAgent\backup-jobs. Throws Failure(ValueError) when
// PROGRAMDATA is unset.
std::filesystem::path backup_job_root();

// At the start of service mode: the job folders that an agent ended during a
// backup left in `root` (the task's outcome is the journal's to report) are
// removed; a folder still in use (its child still running) stays for the
// next start. Returns how many went.
std::size_t remove_left_over_backup_jobs(const std::filesystem::path& root);

}  // namespace kavrel::agent
