#include "agent/actions/self_update.hpp"

#include <algorithm>
#include <system_error>

#include "agent/actions/detail.hpp"
#include "agent/actions/one_shot_task.hpp"
#include "agent/actions/self_update_detail.hpp"
#include "agent/config.hpp"
#include "platform/json_text.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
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

// A version names the installer file inside the updates folder and reaches
// Start-Process and the shell in that name, so it is a short plain name of
// letters, digits and ". _ + -": no folder separator or drive colon, no
// wildcard ("[", "]", "*", "?"), no character that displays otherwise than
// it reads (U+202E), and short enough that the installer's full path stays
// well within what the shell can start. Empty names the file "update".
bool is_plain_version(const std::string& text) {
  if (text == "." || text == "..") return false;
  if (text.size() > detail::MAX_TARGET_VERSION_CHARS) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

// After the allowed prefix, the URL names a file under the downloads path
// in plain characters only: letters, digits, "._~-" and "/" between
// segments that are neither empty nor "." or "..". libcurl removes dot
// segments before it sends the request, and servers decode percent codes
// (twice, or in overlong UTF-8, or as %u), take ";" as a parameter and "\\"
// as a separator: any of them could reach another path of the portal. Nor
// is a query or fragment taken: the download has none.
bool names_file_under_prefix(std::string_view rest) {
  const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '~' || c == '-' || c == '/';
  });
  if (!plain) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether an update was launched less than `guard` ago: the time of the
// one-shot task's definition, written at each launch. A time ahead of the
// clock by less than `guard` counts too (the clock was set back).
bool launched_recently(const fs::path& task_file, std::chrono::seconds guard) {
  std::error_code ec;
  const auto written = fs::last_write_time(task_file, ec);
  if (ec) return false;
  const auto age = fs::file_time_type::clock::now() - written;
  return age < guard && age > -guard;
}

// The update's claim on the guard: the task's definition file, made empty
// and exclusively before the download, written whole when the update is
// launched. An update that ends without launching removes it, so that the
// next one need not wait.
struct UpdateClaim {
  fs::path path;
  bool launched = false;
  ~UpdateClaim() {
    if (path.empty() || launched) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// Claims the guard unless an update was launched (or claimed it) less than
// `guard` ago; a definition older than that guards nothing any more.
bool claim_update(const fs::path& task_file, std::chrono::seconds guard, UpdateClaim& claim) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      platform::create_exclusive(task_file).close();
      claim.path = task_file;
      return true;
    } catch (const Failure&) {
      if (launched_recently(task_file, guard)) return false;
      std::error_code ignored;
      fs::remove(task_file, ignored);
    }
  }
  return false;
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
std::string download_installer(const std::string& url, const std::string& allowed_prefix, const std::string& ca_bundle,
                               platform::File& file, const detail::DownloadLimits& limits) {
  platform::http::Request request;
  request.method = "GET";
  request.url = url;
  // Every hop of the download keeps to the rule of its first URL.
  request.redirect_allowed = [&](const std::string& next) {
    return detail::installer_url_allowed(next, allowed_prefix);
  };
  request.ca_bundle = ca_bundle;
  request.connect_timeout = detail::INSTALLER_CONNECT_TIMEOUT;
  request.read_timeout = limits.read_timeout;
  request.max_streamed_bytes = limits.max_bytes;
  request.streamed_time_limit = limits.time_limit;
  request.min_bytes_per_second = limits.min_bytes_per_second;
  request.low_speed_window = limits.low_speed_window;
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

bool installer_url_allowed(const std::string& url, const std::string& allowed_prefix) {
  return url.starts_with(allowed_prefix) &&
         names_file_under_prefix(std::string_view(url).substr(allowed_prefix.size()));
}

std::string update_refusal(const UpdateRequest& request, const std::string& allowed_prefix) {
  if (!installer_url_allowed(request.installer_url, allowed_prefix)) return "Installer URL is not authorized";
  if (!is_lower_hex_digest(request.installer_sha256)) return "Installer SHA-256 is invalid";
  if (!is_plain_version(request.target_version)) return "Target version is not a plain file name";
  // The subject reaches the signature check only as Base64, but a long one
  // would make the check's command line too long to start after a whole
  // download, and no certificate subject holds control characters.
  if (request.signer_subject.size() > MAX_SIGNER_SUBJECT_BYTES ||
      std::any_of(request.signer_subject.begin(), request.signer_subject.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return "Signer subject is not a plain text of at most 256 bytes";
  return "";
}

std::string installer_file_name(const std::string& target_version) {
  return "KavrelInstaller-" + (target_version.empty() ? std::string("update") : target_version) + ".exe";
}

std::vector<std::string> pinned_update_signers() {
  // The build checked and wrote them as lower-case hex, comma-separated.
  std::vector<std::string> signers;
  const std::string_view all = KAVREL_UPDATE_SIGNER;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find(',', at), all.size());
    if (std::string fingerprint(all.substr(at, end - at)); is_lower_hex_digest(fingerprint))
      signers.push_back(std::move(fingerprint));
    at = end + 1;
  }
  return signers;
}

std::string signature_check_script(const std::string& installer_path_base64, const std::string& subject_base64,
                                   const std::vector<std::string>& pinned_signers) {
  const std::string not_expected = "{exit " + std::to_string(SIGNER_NOT_EXPECTED) + "};";
  std::string script = "$ErrorActionPreference='Stop';" + decoded_script_value("path", installer_path_base64) +
                       decoded_script_value("subject", subject_base64) +
                       "$signature=Get-AuthenticodeSignature -LiteralPath $path;"
                       "if($signature.Status -ne 'Valid'){exit " +
                       std::to_string(SIGNATURE_NOT_VALID) +
                       "};"
                       "$certificate=$signature.SignerCertificate;"
                       "if($null -eq $certificate)" +
                       not_expected +
                       "if($subject.Length -gt 0 -and "
                       "$certificate.Subject.IndexOf($subject,[System.StringComparison]::OrdinalIgnoreCase) -lt 0)" +
                       not_expected;
  if (!pinned_signers.empty()) {
    // The fingerprint of the signer's certificate as a whole (its DER
    // bytes), which no other certificate shares, whatever its subject says.
    std::string pins;
    for (const std::string& fingerprint : pinned_signers) {
      if (!is_lower_hex_digest(fingerprint)) continue;
      pins += (pins.empty() ? "'" : ",'") + fingerprint + "'";
    }
    script +=
        "$sha=[System.Security.Cryptography.SHA256]::Create();"
        "$fingerprint=[System.BitConverter]::ToString($sha.ComputeHash($certificate.RawData)).Replace('-','')."
        "ToLowerInvariant();"
        "if(@(" +
        pins + ") -notcontains $fingerprint)" + not_expected;
  }
  return script + "exit 0";
}

std::string update_task_xml(const std::string& installer_path, const std::string& log_path,
                            const std::string& working_folder, const TaskPrograms& programs) {
  // "/S" as well as "/VERYSILENT": the installer's engine knows only "/S",
  // in capitals, and without it a damaged download would show the engine's
  // own integrity box and wait for a click that nobody can give.
  const std::string arguments = platform::join_command_line(
      {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/S", "/LOG=" + log_path});
  return one_shot_task_xml(UPDATE_TASK_NAME,
                           "Kavrel Agent update: runs the verified installer once, outside the agent's own task, "
                           "then removes itself.",
                           UPDATE_LAUNCH_DELAY_SECONDS, {{installer_path, arguments, working_folder}}, programs);
}

TaskResult run_agent_update(const ordered_json& parameters, const UpdateSetup& setup) {
  const UpdateRequest request = update_request(parameters);
  if (const std::string refusal = update_refusal(request, setup.allowed_prefix); !refusal.empty())
    return {1, "", refusal};

  // A folder that cannot be made ours fails the task as a whole.
  const fs::path dir = prepare_updates_directory();
  // One update at a time: a second one within the guard would replace the
  // first one's installer or run beside it. The guard is claimed before
  // anything is downloaded, so that an update that starts while another
  // downloads finds it too.
  UpdateClaim claim;
  if (!claim_update(dir / UPDATE_TASK_FILE, setup.launch_guard, claim))
    return {1, "",
            "Another agent update was started less than " + std::to_string(setup.launch_guard.count() / 60) +
                " minutes ago and may still be running"};
  const fs::path installer = dir / platform::to_path(installer_file_name(request.target_version));
  const fs::path update_log = dir / "installer.log";
  const std::string ca_bundle = choose_ca_bundle();

  RemovedUnlessKept download;
  bool checking_signature = false;
  try {
    platform::File file = create_download_file(dir, download);
    const std::string actual =
        download_installer(request.installer_url, setup.allowed_prefix, ca_bundle, file, setup.download);
    if (!platform::constant_time_equal(actual, request.installer_sha256))
      return {1, "", "Downloaded installer failed SHA-256 validation"};

    // A build that pins its update signer checks every installer; a task's
    // subject can only narrow that check.
    if (!request.signer_subject.empty() || !setup.pinned_signers.empty()) {
      const std::string script = signature_check_script(script_value(platform::from_path(download.path)),
                                                        script_value(request.signer_subject), setup.pinned_signers);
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
    const fs::path task_file = dir / UPDATE_TASK_FILE;
    // A launch that fails removes the file: the next update need not wait.
    launch_one_shot_task(task_file, UPDATE_TASK_NAME,
                         update_task_xml(platform::from_path(installer), platform::from_path(update_log),
                                         platform::from_path(dir), setup.tasks),
                         setup.tasks);
    claim.launched = true;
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
