// The hand-off of a backup task to a second copy of the agent, the backup
// child. The agent side writes the task's parameters into a fresh job folder
// below the job root, starts the child at below-normal priority and waits for
// it, then turns the child's result file into the task's outcome and removes
// the job folder. The child side reads the request, runs the backup and
// writes the result file. The two exchange exactly "request.json" and
// "result.json".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/task_result.hpp"

namespace kavrel::agent {

inline constexpr std::size_t BACKUP_REQUEST_MAX_BYTES = 16000;
inline constexpr std::chrono::seconds BACKUP_CHILD_LIMIT{900};
inline constexpr const char* BACKUP_TIMEOUT_MESSAGE =
    "NAS backup timed out after 15 minutes; an incomplete .partial may remain";

// Points where tests stand in; the defaults are the real thing.
struct BackupJobSeams {
  // The program started as the child; empty: this program itself.
  std::filesystem::path program;
  // How long the child may run.
  std::chrono::milliseconds limit = BACKUP_CHILD_LIMIT;
};

// The "create_backup" task. Every foreseen outcome is a TaskResult; an unset
// PROGRAMDATA and a result file that is not a JSON object are thrown (the job
// folder is removed all the same).
TaskResult create_controlled_backup(const nlohmann::ordered_json& parameters, const BackupJobSeams& seams = {});

// The backup the child runs; empty: run_nas_backup.
using BackupRunner = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& request)>;

// The child side, given the value of "--backup-task": the exit status, 0
// when the backup succeeded and 1 otherwise. A request outside the job root,
// an unset PROGRAMDATA and a result file that cannot be written end it
// without a result file; every other failure becomes the result's "stderr".
int run_backup_child(const std::string& request_path, const BackupRunner& backup = {});

// %PROGRAMDATA%\KavrelAgent\backup-jobs. Throws Failure(ValueError) when
// PROGRAMDATA is unset.
std::filesystem::path backup_job_root();

}  // namespace kavrel::agent
