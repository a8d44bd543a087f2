// The parts of the agent update that tests reach on their own: the task's
// parameters and their checks, the updates folder, the two PowerShell
// scripts, and the update itself with the allowed download prefix and the
// PowerShell program as parameters.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/actions/one_shot_task.hpp"
#include "agent/powershell.hpp"
#include "agent/task_result.hpp"
#include "common/names.hpp"

namespace kavrel::agent::detail {

// The installer is written and hashed in pieces of at most this many bytes.
inline constexpr std::size_t INSTALLER_PIECE_BYTES = 1048576;
inline constexpr std::chrono::seconds INSTALLER_CONNECT_TIMEOUT{10};
// Longest silence of the server during the download.
inline constexpr std::chrono::seconds INSTALLER_READ_TIMEOUT{120};
// Limits of the download as a whole, so that no portal can fill the disk
// or hold the command thread (and every later task) for ever: installers
// are tens of MiB; a download slower than 4 KiB/s over a minute, or longer
// than 30 minutes, is broken off. The partial file is removed.
inline constexpr std::uint64_t INSTALLER_MAX_BYTES = 512ull * 1024 * 1024;
inline constexpr std::chrono::seconds INSTALLER_TIME_LIMIT{30 * 60};
inline constexpr std::uint64_t INSTALLER_MIN_BYTES_PER_SECOND = 4096;
inline constexpr std::chrono::seconds INSTALLER_LOW_SPEED_WINDOW{60};
// Longest target version: the installer's path must stay far below what
// the shell can start.
inline constexpr std::size_t MAX_TARGET_VERSION_CHARS = 64;
// Longest signer subject text a task may name.
inline constexpr std::size_t MAX_SIGNER_SUBJECT_BYTES = 256;
inline constexpr double SIGNATURE_CHECK_SECONDS = 30;
// Exit statuses of the signature check.
inline constexpr int SIGNATURE_NOT_VALID = 21;
inline constexpr int SIGNER_NOT_EXPECTED = 22;

// The four parameters, each as text and trimmed; the digest in lower case.
struct UpdateRequest {
  std::string installer_url;
  std::string installer_sha256;
  std::string target_version;
  std::string signer_subject;
};
UpdateRequest update_request(const nlohmann::ordered_json& parameters);

// The portal origin fixed at build time followed by "/downloads/".
std::string allowed_installer_prefix();

// Whether `url` lies below the allowed prefix and names a file there in
// plain characters ([A-Za-z0-9._~/-], no empty, "." or ".." segment): the
// rule of the installer URL and of every redirect of its download.
bool installer_url_allowed(const std::string& url, const std::string& allowed_prefix);

// Why the request is refused before anything is created or downloaded
// (the URL, then the digest, then the version, then the signer subject), or
// "" when it may go on.
std::string update_refusal(const UpdateRequest& request, const std::string& allowed_prefix);

// "KavrelInstaller-{version}.exe"; "KavrelInstaller-update.exe" for "".
std::string installer_file_name(const std::string& target_version);

// The update signers this build pins: SHA-256 fingerprints of certificates
// (lower-case hex), one of which must have signed every installer the agent
// runs; empty when the build pins none.
std::vector<std::string> pinned_update_signers();

// The signature check: exits 21 unless the signature of the file is valid,
// 22 unless the signer's certificate subject contains the expected text
// (ignoring letter case; no subject test for an empty text) or, when
// `pinned_signers` is not empty, unless the SHA-256 fingerprint of the
// signer's certificate is one of them; else 0. The path and the subject
// arrive as Base64 of their UTF-8 bytes; the fingerprints are hex digits.
std::string signature_check_script(const std::string& installer_path_base64, const std::string& subject_base64,
                                   const std::vector<std::string>& pinned_signers = {});

// The installer runs in a scheduled task of its own, outside the agent's:
// the installer ends the agent's task, and with it every process in it.
inline constexpr const char* UPDATE_TASK_NAME = common::UPDATE_TASK_NAME;
// Its definition, in the updates folder. Written at each launch, so its time
// is that of the last launch.
inline constexpr const char* UPDATE_TASK_FILE = "update-task.xml";
// How long after a launch a second update is refused: its installer may
// still be waiting to start or running.
inline constexpr std::chrono::seconds UPDATE_LAUNCH_GUARD{600};

// The one-shot task: as SYSTEM, after a pause, the installer with its
// silent-mode switches (the log at `log_path`), then the task deletes
// itself.
// Its first action is the pause: it lets the task's report reach the portal
// before the installer ends the agent.
inline constexpr int UPDATE_LAUNCH_DELAY_SECONDS = 8;
std::string update_task_xml(const std::string& installer_path, const std::string& log_path,
                            const std::string& working_folder, const TaskPrograms& programs);

struct DownloadLimits {
  std::uint64_t max_bytes = INSTALLER_MAX_BYTES;
  std::chrono::seconds time_limit = INSTALLER_TIME_LIMIT;
  std::uint64_t min_bytes_per_second = INSTALLER_MIN_BYTES_PER_SECOND;
  std::chrono::seconds low_speed_window = INSTALLER_LOW_SPEED_WINDOW;
  std::chrono::seconds read_timeout = INSTALLER_READ_TIMEOUT;
};

struct UpdateSetup {
  std::string allowed_prefix = allowed_installer_prefix();
  DownloadLimits download;
  std::string powershell = POWERSHELL_PROGRAM;
  double signature_check_seconds = SIGNATURE_CHECK_SECONDS;
  // A task's "signer_subject" can narrow these, never widen them.
  std::vector<std::string> pinned_signers = pinned_update_signers();
  std::chrono::seconds launch_guard = UPDATE_LAUNCH_GUARD;
  // The programs behind the one-shot task.
  TaskPrograms tasks;
};

// The update from the checks of the parameters on, on any system.
TaskResult run_agent_update(const nlohmann::ordered_json& parameters, const UpdateSetup& setup = {});

}  // namespace kavrel::agent::detail
