#include "agent/actions/self_update.hpp"

#include <algorithm>
#include <system_error>

#include "agent/actions/detail.hpp"
#include "agent/actions/self_update_detail.hpp"
#include "agent/config.hpp"
#include "platform/json_text.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/http.hpp"
#include "platform/protected_folder.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string parameter_text(const ordered_json& parameters, const char* name) {
  return text::trim(text::member_text(parameters, name));
}

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A version names the installer file inside the updates folder, so it must
// be one plain name: no folder separators or drive colon, not "." or "..",
// and nothing that no Windows file name may hold (control characters cut
// or change a name on its way to the system).
bool is_plain_name_component(const std::string& text) {
  if (text == "." || text == "..") return false;
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
           c == '>' || c == '|';
  });
}

// The updates folder and the one above it, each made ours: on Windows a
// folder made under %PROGRAMDATA% would otherwise let every user add and
// change files in it, while what lands there is run with full rights.
fs::path prepare_updates_directory() {
  const fs::path updates = detail::updates_directory();
  const fs::path agent_folder = updates.parent_path();
  std::error_code ec;
  fs::create_directories(agent_folder.parent_path(), ec);
  if (ec)
    throw Failure(FailureKind::OSError,
                  "Unable to create " + platform::from_path(agent_folder.parent_path()) + ": " + ec.message());
  // The set-up keeps files there that the signed-in user's tray reads.
  platform::ensure_protected_folder(agent_folder, platform::FolderReaders::users_too);
  platform::ensure_protected_folder(updates, platform::FolderReaders::owners_only);
  return updates;
}

// A file that is removed when it goes away, unless it was handed on.
struct RemovedUnlessKept {
  fs::path path;
  bool kept = false;
  ~RemovedUnlessKept() {
    if (kept) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// A new file of our own in the updates folder, under a name nobody can
// guess, so that nothing planted under the installer's name is ever written
// into or run.
platform::File create_download_file(const fs::path& dir, RemovedUnlessKept& remover) {
  const std::string name = "download-" + platform::to_hex(platform::secure_random_bytes(16)) + ".partial";
  remover.path = dir / name;
  return platform::create_exclusive(remover.path);
}

// Streams the body into the file, hashing exactly what is written. Throws
// the HTTP client's failures and the file's.
std::string download_installer(const std::string& url, const std::string& ca_bundle, platform::File& file) {
  platform::http::Request request;
  request.method = "GET";
  request.url = url;
  request.ca_bundle = ca_bundle;
  request.connect_timeout = detail::INSTALLER_CONNECT_TIMEOUT;
  request.read_timeout = detail::INSTALLER_READ_TIMEOUT;
  // No device token, identity or device header: the download is anonymous,
  // and a client of its own carries no cookie of the portal's.
  platform::http::Client client;
  platform::Sha256 digest;
  std::uint64_t written = 0;
  platform::http::send_streamed(client, request, [&](std::string_view data) {
    while (!data.empty()) {
      const std::string_view piece = data.substr(0, detail::INSTALLER_PIECE_BYTES);
      data.remove_prefix(piece.size());
      digest.update(piece);
      file.write_at(written, piece.data(), piece.size());
      written += piece.size();
    }
  });
  file.close();
  return platform::to_hex(digest.finish());
}

}  // namespace

namespace detail {

UpdateRequest update_request(const ordered_json& parameters) {
  UpdateRequest request;
  request.installer_url = parameter_text(parameters, "installer_url");
  request.installer_sha256 = text::ascii_lower(parameter_text(parameters, "installer_sha256"));
  request.target_version = parameter_text(parameters, "target_version");
  request.signer_subject = parameter_text(parameters, "signer_subject");
  return request;
}

std::string allowed_installer_prefix() { return PORTAL_ORIGIN + "/downloads/"; }

std::string update_refusal(const UpdateRequest& request, const std::string& allowed_prefix) {
  if (!request.installer_url.starts_with(allowed_prefix)) return "Installer URL is not authorized";
  if (!is_lower_hex_digest(request.installer_sha256)) return "Installer SHA-256 is invalid";
  if (!is_plain_name_component(request.target_version)) return "Target version is not a plain file name";
  return "";
}

fs::path updates_directory() {
  const auto programdata = platform::get_env("PROGRAMDATA");
  const fs::path base =
      programdata && !programdata->empty() ? platform::to_path(*programdata) : platform::temp_directory();
  return base / "KavrelAgent" / "updates";
}

std::string installer_file_name(const std::string& target_version) {
  return "KavrelInstaller-" + (target_version.empty() ? std::string("update") : target_version) + ".exe";
}

std::string signature_check_script(const std::string& installer_path_base64, const std::string& subject_base64) {
  return "$ErrorActionPreference='Stop';"
         "$path=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
         installer_path_base64 +
         "'));"
         "$subject=[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
         subject_base64 +
         "'));"
         "$signature=Get-AuthenticodeSignature -LiteralPath $path;"
         "if($signature.Status -ne 'Valid'){exit " +
         std::to_string(SIGNATURE_NOT_VALID) +
         "};"
         "$certificate=$signature.SignerCertificate;"
         "if($null -eq $certificate -or "
         "$certificate.Subject.IndexOf($subject,[System.StringComparison]::OrdinalIgnoreCase) -lt 0){exit " +
         std::to_string(SIGNER_NOT_EXPECTED) +
         "};"
         "exit 0";
}

std::string installer_launch_script(const std::string& installer_path_quoted, const std::string& log_path_quoted) {
  // Start-Process joins its arguments with blanks and quotes none of them:
  // a log path with a blank goes in double quotes, which the installer's
  // command-line parser removes again.
  const bool blank = log_path_quoted.find_first_of(" \t") != std::string::npos;
  const std::string log_argument = blank ? "/LOG=\"" + log_path_quoted + "\"" : "/LOG=" + log_path_quoted;
  return "Start-Sleep -Seconds 8; Start-Process -FilePath '" + installer_path_quoted +
         "' -ArgumentList '/VERYSILENT','/SUPPRESSMSGBOXES','/NORESTART','/CLOSEAPPLICATIONS','" + log_argument +
         "' -WindowStyle Hidden -Wait";
}

TaskResult run_agent_update(const ordered_json& parameters, const UpdateSetup& setup) {
  const UpdateRequest request = update_request(parameters);
  if (const std::string refusal = update_refusal(request, setup.allowed_prefix); !refusal.empty())
    return {1, "", refusal};

  // A folder that cannot be made ours fails the task as a whole.
  const fs::path dir = prepare_updates_directory();
  const fs::path installer = dir / platform::to_path(installer_file_name(request.target_version));
  const fs::path update_log = dir / "installer.log";
  const std::string ca_bundle = choose_ca_bundle();

  RemovedUnlessKept download;
  bool checking_signature = false;
  try {
    platform::File file = create_download_file(dir, download);
    const std::string actual = download_installer(request.installer_url, ca_bundle, file);
    if (!platform::constant_time_equal(actual, request.installer_sha256))
      return {1, "", "Downloaded installer failed SHA-256 validation"};

    if (!request.signer_subject.empty()) {
      const std::string script = signature_check_script(script_value(platform::from_path(download.path)),
                                                        script_value(request.signer_subject));
      // A time-out is no result of this task: it goes to the task's guard,
      // and the download is removed on the way.
      checking_signature = true;
      const platform::CapturedRun run = captured_run(powershell_arguments(script, "AllSigned", false, setup.powershell),
                                                     setup.signature_check_seconds);
      checking_signature = false;
      if (run.exit_code != 0) return {1, "", "Authenticode validation failed (" + std::to_string(run.exit_code) + ")"};
    }

    // Only a verified file ever carries the installer's name.
    platform::rename_replacing(download.path, installer);
    download.kept = true;
    launch_powershell_detached(installer_launch_script(single_quoted_content(platform::from_path(installer)),
                                                       single_quoted_content(platform::from_path(update_log))),
                               setup.powershell);
  } catch (const Failure& failure) {
    if (checking_signature && failure.kind == FailureKind::TimeoutError) throw;
    // The HTTP client's failures and the system's errors while the file is
    // written, checked or started.
    return {1, "", failure.what()};
  }
  return {0, "Kavrel Agent update to " + request.target_version + " scheduled and integrity verified", ""};
}

}  // namespace detail

TaskResult schedule_agent_update(const ordered_json& parameters) {
  if (!platform::is_windows()) return {1, "", "Agent update is only supported on Windows"};
  return detail::run_agent_update(parameters);
}

}  // namespace kavrel::agent
