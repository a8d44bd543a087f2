#include "agent/actions/backup_job.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "agent/powershell.hpp"
#include "platform/crypto.hpp"
#include "common/agent_folders.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/protected_folder.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* REQUEST_FILE = "request.json";
constexpr const char* RESULT_FILE = "result.json";

// ---- files ---------------------------------------------------------------

bool is_os_failure(const Failure& failure) {
  return failure.kind == FailureKind::OSError || failure.kind == FailureKind::NotFoundError;
}

// ---- agent side ----------------------------------------------------------

// A new folder of this task alone: the random suffix keeps even concurrent
// agents apart, and the creation fails when the name exists.
fs::path make_job_directory(const fs::path& root) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path job = root / ("job-" + platform::to_hex(platform::secure_random_bytes(16)));
    if (platform::make_directory(job)) return job;
  }
  throw Failure(FailureKind::OSError, "No new backup job folder could be made in '" + platform::from_path(root) + "'");
}

bool has_result_file(const fs::path& path) {
  try {
    return platform::link_status(path).type == platform::FileType::regular;
  } catch (const Failure& f) {
    if (f.kind == FailureKind::NotFoundError) return false;
    throw;
  }
}

ordered_json read_result(const fs::path& path) {
  std::string text;
  try {
    text = platform::read_file_bounded(path, BACKUP_RESULT_MAX_BYTES, platform::FinalLink::refused);
  } catch (const platform::ReadRefused& refused) {
    if (refused.reason == platform::ReadRefusal::too_large) throw validation_error("Backup result too large");
    if (refused.reason == platform::ReadRefusal::not_regular)
      throw validation_error("Backup process ended without a result");
    throw Failure(refused);
  }
  const ordered_json result = platform::parse_json(text, "Malformed backup result");
  if (!result.is_object())
    throw Failure(FailureKind::ValueError, std::string("Backup result is not a JSON object: ") + result.type_name());
  return result;
}

TaskResult run_job(const fs::path& job, const ordered_json& parameters, const DeviceIdentity& endpoint,
                   const BackupJobSeams& seams) {
  const fs::path request = job / REQUEST_FILE;
  platform::write_new_file(request, platform::ascii_json_text(parameters));

  const fs::path program = seams.program.empty() ? platform::executable_path() : seams.program;
  platform::CapturedRun run;
  try {
    // What the child writes on its streams is not used; the result file is
    // its answer. It runs below normal priority: the snapshot compresses on
    // several threads, and the user's own work comes first.
    run = platform::run_captured(
        {platform::from_path(program), "--backup-task", platform::from_path(request),
         ORGANIZATION_CODE_OPTION + endpoint.organization_code, DEVICE_NUMBER_OPTION + endpoint.device_number},
        seams.limit,
        {.decode = false, .priority = platform::ProcessPriority::below_normal, .kept_bytes = BACKUP_CHILD_OUTPUT_KEPT});
  } catch (const Failure& f) {
    if (f.kind == FailureKind::TimeoutError) return {124, "", BACKUP_TIMEOUT_MESSAGE};
    throw;
  }

  const fs::path result_file = job / RESULT_FILE;
  if (!has_result_file(result_file)) return {1, "", "Backup process ended without a result"};
  ordered_json result;
  try {
    result = read_result(result_file);
  } catch (const Failure& f) {
    if (f.kind != FailureKind::ValidationError) throw;
    return {1, "", f.what()};
  }
  return {run.exit_code, text::last_code_points(text::member_text(result, "stdout"), TASK_OUTPUT_LIMIT),
          text::last_code_points(text::member_text(result, "stderr"), TASK_OUTPUT_LIMIT)};
}

// The removal's failure text, or nothing when the folder is gone.
std::optional<std::string> remove_job_directory(const fs::path& job) {
  std::error_code ec;
  fs::remove_all(job, ec);
  if (!ec) return std::nullopt;
  return "Cannot remove the backup job folder '" + platform::from_path(job) + "': " + ec.message();
}

// ---- child side ----------------------------------------------------------

// Whether `path` lies below `root`, not at it; both are resolved paths.
bool lies_below(const fs::path& path, const fs::path& root) {
  const auto same = [](const fs::path& a, const fs::path& b) {
    if (!platform::is_windows()) return a == b;
    // Windows names match without regard to case.
    const std::string x = platform::from_path(a), y = platform::from_path(b);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(x[i]) != lower(y[i])) return false;
    }
    return true;
  };
  auto it = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || !same(*it, part)) return false;
    ++it;
  }
  return it != path.end() && !it->empty();
}

// A request that is there must be a regular file of its own (a link in its
// place is not); one that is missing is left to the read, whose failure is
// the result.
bool is_request_file(const platform::Directory& job, const std::string& name) {
  try {
    return platform::link_status_at(job, name).type == platform::FileType::regular;
  } catch (const Failure& f) {
    return f.kind == FailureKind::NotFoundError;
  }
}

// The request, opened in its folder under its own name without following
// a link there: it must be a regular file of its own.
ordered_json read_request(const platform::Directory& job, const std::string& name) {
  std::string text;
  try {
    text = platform::read_file_bounded(job, name, BACKUP_REQUEST_MAX_BYTES);
  } catch (const platform::ReadRefused& refused) {
    if (refused.reason == platform::ReadRefusal::too_large) throw validation_error("Backup request too large");
    if (refused.reason == platform::ReadRefusal::not_regular)
      throw validation_error("Backup request is not a regular file");
    throw Failure(refused);
  }
  return platform::parse_json(text, "Malformed backup request");
}

// Written whole under a new name of its own in the job folder, then given
// the final name through the same handle, replacing whatever has that name
// (a link or anything else there is replaced, never written through). A
// result that cannot be written in full never gets the final name.
bool write_result(const platform::Directory& job, const std::string& text) {
  try {
    platform::write_file_replacing_at(job, RESULT_FILE, text);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

fs::path backup_job_root() {
  // No fallback: the agent and its child must name the same folder, and
  // only a set PROGRAMDATA says which.
  const auto programdata = platform::get_env("PROGRAMDATA");
  if (!programdata || programdata->empty()) throw Failure(FailureKind::ValueError, "PROGRAMDATA is not set");
  return common::agent_folder(common::AgentFolder::backup_jobs, platform::to_path(*programdata));
}

std::size_t remove_left_over_backup_jobs(const fs::path& root) {
  std::error_code ec;
  // The folder is the agent's own (SYSTEM and administrators only); only the
  // names it makes are taken, and links are removed as links.
  std::vector<fs::path> jobs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::from_path(it->path().filename());
    if (name.starts_with("job-") && jobs.size() < 10000) jobs.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& job : jobs)
    if (!remove_job_directory(job)) ++removed;
  return removed;
}

DeviceIdentity configured_identity() {
  const Config config = read_config();
  return {config.organization_code, config.device_number};
}

TaskResult create_controlled_backup(const ordered_json& parameters, const DeviceIdentity& endpoint,
                                    const BackupJobSeams& seams) {
  if (!platform::is_windows()) return {1, "", "NAS backup is only supported on Windows"};
  const fs::path root = fs::absolute(backup_job_root());

  fs::path job;
  try {
    // The child runs with full rights and trusts what it finds here: nobody
    // else may write into the job root.
    platform::ensure_protected_folder(root, platform::FolderReaders::owners_only);
    job = make_job_directory(root);
  } catch (const Failure& f) {
    if (!is_os_failure(f)) throw;
    return {1, "", f.what()};
  }

  TaskResult result;
  std::exception_ptr escaped;
  try {
    result = run_job(job, parameters, endpoint, seams);
  } catch (const Failure& f) {
    if (is_os_failure(f))
      result = {1, "", f.what()};
    else
      escaped = std::current_exception();
  } catch (...) {
    escaped = std::current_exception();
  }
  // The job folder goes in every case; a failed removal is the outcome then.
  if (const auto failure = remove_job_directory(job)) return {1, "", *failure};
  if (escaped) std::rethrow_exception(escaped);
  return result;
}

SnapshotLimits backup_child_limits(std::chrono::steady_clock::time_point started) {
  SnapshotLimits limits;
  limits.started = started;
  limits.deadline_seconds = std::chrono::duration<double>(BACKUP_COPY_LIMIT).count();
  limits.finish_seconds = std::chrono::duration<double>(BACKUP_FINISH_LIMIT - BACKUP_COPY_LIMIT).count();
  return limits;
}

int run_backup_child(const std::string& request_path, const DeviceIdentity& endpoint, const BackupRunner& backup) {
  // The agent's limit counts from the child's creation, a moment before this.
  const SnapshotLimits limits = backup_child_limits(std::chrono::steady_clock::now());
  try {
    const fs::path root = platform::resolved_path(backup_job_root());
    // The folder resolved, the request's own name kept as given: a link in
    // the request's place is refused, never followed.
    const fs::path given = fs::absolute(platform::to_path(request_path));
    const fs::path name = given.filename();
    if (name.empty() || name == "." || name == "..") return 1;
    const fs::path folder = platform::resolved_path(given.parent_path());
    // Strictly below the root: the result goes beside the request, and
    // never above the root.
    if (!lies_below(folder / name, root)) return 1;
    const platform::Directory job = platform::open_directory(folder);
    const std::string request = platform::from_path(name);
    if (!is_request_file(job, request)) return 1;

    ordered_json report = ordered_json::object();
    int status = 0;
    try {
      const ordered_json parsed = read_request(job, request);
      const ordered_json record =
          backup ? backup(parsed, endpoint, limits) : run_nas_backup(parsed, endpoint, {}, limits);
      // The agent keeps the last 20000 characters of each text: so does the
      // child, which bounds the result file.
      report["stdout"] = text::last_code_points(platform::ascii_json_text(record), TASK_OUTPUT_LIMIT);
      report["stderr"] = "";
    } catch (const std::exception& e) {
      report["stdout"] = "";
      report["stderr"] = text::last_code_points(e.what(), TASK_OUTPUT_LIMIT);
      status = 1;
    } catch (...) {
      report["stdout"] = "";
      report["stderr"] = "Unknown failure";
      status = 1;
    }
    if (!write_result(job, platform::ascii_json_text(report))) return 1;
    return status;
  } catch (...) {
    // A missing PROGRAMDATA or a path that cannot be resolved: no result.
    return 1;
  }
}

}  // namespace kavrel::agent
