/*
 * Carries out the tray's menu commands and builds the texts, links and settings they need. A
 * command reads the identity files afresh, composes a text or an address with the pure functions
 * above it, and hands it to the message or open_browser callback of Tray. The status dialog uses
 * identity.txt and lets read faults through, while the identity dialog and the support links use
 * identity.json and fall back to an empty identity. The agent's state comes from searching the
 * output of tasklist.
 */
#include "tray/actions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "common/agent_folders.hpp"
#include "common/identity_text.hpp"
#include "common/names.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/file_status.hpp"
#include "platform/json_text.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace kavrel::tray {

namespace fs = std::filesystem;

namespace {

constexpr const char* IDENTITY_TEXT_FILE = common::IDENTITY_TEXT;
constexpr const char* IDENTITY_JSON_FILE = common::IDENTITY_JSON;
constexpr const char* NOT_AVAILABLE = "No disponible";

// The identity files hold a few short lines.
constexpr std::size_t IDENTITY_FILE_MAX_BYTES = 65536;

// The whole file, or nothing when it does not exist. Throws Failure(FailureKind::OSError)
// when it exists but cannot be read, is no regular file or is larger than
// the identity files ever are.
std::optional<std::string> read_file(const fs::path& path) {
  try {
    return platform::read_file_bounded(path, IDENTITY_FILE_MAX_BYTES, platform::FinalLink::followed);
  } catch (const platform::ReadRefused& refused) {
    // Only a file that was not found counts as absent; any other refusal becomes an OSError, so
    // callers can tell the two apart.
    if (refused.reason == platform::ReadRefusal::cannot_read && refused.kind == FailureKind::NotFoundError)
      return std::nullopt;
    throw Failure(FailureKind::OSError, "cannot read " + platform::from_path(path));
  }
}

// Returns a reference, either to the argument, which must outlive its use, or to the static text,
// which lives as long as the program.
const std::string& or_not_available(const std::string& value) {
  static const std::string not_available = NOT_AVAILABLE;
  return value.empty() ? not_available : value;
}

}  // namespace

std::string portal_url_from(const std::optional<std::string>& variable, const std::string& portal_origin) {
  return variable ? *variable : portal_origin + "/";
}

fs::path public_identity_folder(const std::optional<std::string>& programdata) {
  return common::agent_folder(common::AgentFolder::public_identity, common::program_data_directory(programdata));
}

// Only Failure leads to the default; any other exception passes through.
long long heartbeat_seconds_from(const std::optional<std::string>& value) {
  try {
    return common::heartbeat_seconds(value);
  } catch (const Failure&) {
    return common::DEFAULT_HEARTBEAT_SECONDS;
  }
}

// Empty components are skipped, so "a//b" gives a and b, and a leading "/" cannot replace the
// program's folder as an absolute path would.
fs::path resource_path(const std::string& relative_path) {
  fs::path path = platform::executable_path().parent_path();
  size_t begin = 0;
  while (begin <= relative_path.size()) {
    // In "assets/kavrel-mark.ico" the first end is 6 and the second is the size, 22, after which
    // begin is 23 and the loop stops. Without min, the npos of the last search plus 1 would wrap
    // to 0 and the loop would start over.
    const size_t end = std::min(relative_path.find('/', begin), relative_path.size());
    if (end > begin) path /= platform::to_path(relative_path.substr(begin, end - begin));
    begin = end + 1;
  }
  return path;
}

EnrolmentIdentity parse_identity_json(std::string_view bytes) {
  // A byte-order mark makes the file invalid JSON text (the parser would
  // otherwise skip it).
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF" || !text::is_valid_utf8(bytes)) return {};
  nlohmann::ordered_json value;
  try {
    // The message is not shown to anyone, as the Failure is caught right here.
    value = platform::parse_json(bytes, "Malformed identity file");
  } catch (const Failure&) {
    return {};
  }
  if (!value.is_object()) return {};
  // The order must match the fields of EnrolmentIdentity: organization, device, label.
  return {text::member_text(value, "organization_code"), text::member_text(value, "device_number"),
          text::member_text(value, "device_label")};
}

// An absent file and an unreadable one look the same to callers: the identity dialog then shows
// "No disponible" for each value.
EnrolmentIdentity device_identity(const fs::path& folder) {
  try {
    const auto bytes = read_file(folder / IDENTITY_JSON_FILE);
    return bytes ? parse_identity_json(*bytes) : EnrolmentIdentity{};
  } catch (const std::exception&) {
    return {};
  }
}

// Unlike device_identity, this lets faults reach the caller. The fallback text covers the absent
// file only; an empty file is not replaced by it.
std::string identity_text(const fs::path& folder) {
  const auto bytes = read_file(folder / IDENTITY_TEXT_FILE);
  if (!bytes) return "Identidad no disponible";
  if (!text::is_valid_utf8(*bytes)) {
    throw Failure(FailureKind::UnicodeDecodeError,
                  platform::from_path(folder / IDENTITY_TEXT_FILE) + " is not UTF-8 text");
  }
  return text::trim(*bytes);
}

// Filters by image name and asks for CSV without a header row. The name is written out here and
// again in AGENT_IMAGE_NAME, and the two must stay the same.
const std::vector<std::string>& tasklist_arguments() {
  static const std::vector<std::string> arguments = {"/FI", "IMAGENAME eq kavrel_agent.exe", "/FO", "CSV", "/NH"};
  return arguments;
}

// The status alone does not decide, since tasklist also ends with 0 when no process matches and
// prints a notice instead. Replacing invalid bytes does no harm, because the name sought is ASCII;
// it must be lower case, as only the output is lowered.
bool agent_runs_from(std::uint32_t exit_code, std::string_view output) {
  if (exit_code != 0) return false;
  return text::ascii_lower(text::utf8_with_replacement(output)).find(AGENT_IMAGE_NAME) != std::string::npos;
}

// Blocks the caller until the program ends or the limit passes.
bool task_is_running(const std::string& program, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), tasklist_arguments().begin(), tasklist_arguments().end());
  // Raw bytes: the output is read as UTF-8, not in the ANSI code page.
  const platform::CapturedRun run = platform::run_captured(argv, limit, {.decode = false});
  return agent_runs_from(run.exit_code, run.stdout_text);
}

// Accented letters are UTF-8 bytes in hex escapes. The literal is split after \xAD because the "a"
// that follows is a hex digit and would be read as part of the escape.
std::string status_text(bool agent_running, const std::string& identity, long long heartbeat_seconds) {
  const std::string state = agent_running ? "Protecci\xC3\xB3n activa" : "Agente detenido o iniciando";
  return "Estado: " + state + "\nVersi\xC3\xB3n: " + APP_VERSION +
         "\nTelemetr\xC3\xAD"
         "a: autom\xC3\xA1tica cada " +
         std::to_string(heartbeat_seconds) +
         " segundos"
         "\nEjecuci\xC3\xB3n: protegida bajo la cuenta SYSTEM\n\n" +
         identity + "\n\nKavrel IT Management Platform";
}

BoxStyle status_style(bool agent_running) { return agent_running ? BoxStyle::Information : BoxStyle::Warning; }

std::string identity_dialog_text(const EnrolmentIdentity& identity) {
  // Each empty field is replaced on its own, so a known device still shows beside an unknown
  // label.
  return common::identity_lines(or_not_available(identity.organization), or_not_available(identity.device),
                                or_not_available(identity.label), "\n");
}

std::string about_text() {
  // The std::string is needed because two character pointers cannot be added.
  return std::string("Kavrel IT Management Platform\nAgente para Windows ") + APP_VERSION +
         "\n\nMonitoreo, inventario y administraci\xC3\xB3n remota de activos.";
}

std::string hide_question() {
  // Split after \xBF for the same reason as in status_text: the "D" of "Desea" is a hex digit.
  return "\xC2\xBF"
         "Desea ocultar el icono de Kavrel?\n\nEl servicio de protecci\xC3\xB3n continuar\xC3\xA1 funcionando.";
}

// Pairs keep this fixed order, and empty values are sent too: mode "ticket", organization "A1",
// device "7" and no label give "mode=ticket&organization=A1&device=7&label=".
std::string support_query(const std::string& mode, const EnrolmentIdentity& identity) {
  const std::pair<const char*, const std::string*> pairs[] = {{"mode", &mode},
                                                              {"organization", &identity.organization},
                                                              {"device", &identity.device},
                                                              {"label", &identity.label}};
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += text::form_encode(key) + "=" + text::form_encode(*value);
  }
  return query;
}

std::string support_url(const std::string& portal_url, const std::string& mode, const EnrolmentIdentity& identity) {
  // Trailing slashes go so that the joined path has just one: "portal//" becomes
  // "portal/support.html?" and the query.
  std::string base = portal_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/support.html?" + support_query(mode, identity);
}

// The agent is asked once, so text and icon agree. Both lookups come before the box, so if either
// throws no box appears.
void show_status(const Tray& tray) {
  const bool running = tray.agent_running();
  const std::string identity = identity_text(tray.identity_folder);
  tray.message(TRAY_CAPTION, status_text(running, identity, tray.heartbeat_seconds), status_style(running));
}

void show_device_identity(const Tray& tray) {
  tray.message("Identificaci\xC3\xB3n de Kavrel", identity_dialog_text(device_identity(tray.identity_folder)),
               BoxStyle::Information);
}

void show_about(const Tray& tray) { tray.message("Acerca de Kavrel", about_text(), BoxStyle::Information); }

// The mode is the only difference between the two support commands; the identity is read at each
// click, so a changed file takes effect without a restart.
void open_support_request(const Tray& tray, const std::string& mode) {
  tray.open_browser(support_url(tray.portal_url, mode, device_identity(tray.identity_folder)));
}

void create_ticket(const Tray& tray) { open_support_request(tray, "ticket"); }

void request_remote_assistance(const Tray& tray) { open_support_request(tray, "remote_assistance"); }

// Opens the address exactly as configured, trailing slashes included, unlike support_url.
void open_portal(const Tray& tray) { tray.open_browser(tray.portal_url); }

// Any answer but Yes keeps the icon, including None, when the box could not be shown.
bool confirm_hide(const Tray& tray) {
  return tray.message(TRAY_CAPTION, hide_question(), BoxStyle::WarningYesNo) == BoxAnswer::Yes;
}

// The order here is the order on screen, so show_status must stay first to remain the default
// item. Separators and the hide entry have a null action, which the caller must check before
// calling it.
const std::vector<MenuEntry>& menu_entries() {
  static const std::vector<MenuEntry> entries = {
      {"Estado y protecci\xC3\xB3n", show_status},
      {"Identificaci\xC3\xB3n del equipo", show_device_identity},
      {"", nullptr, false},
      {"Levantar un ticket", create_ticket},
      {"Solicitar asistencia remota", request_remote_assistance},
      {"", nullptr, false},
      {"Abrir portal Kavrel", open_portal},
      {"", nullptr, false},
      {"Acerca de Kavrel", show_about},
      {"Ocultar icono", nullptr, true},
  };
  return entries;
}

}  // namespace kavrel::tray
