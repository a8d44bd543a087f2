#include "tray/actions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace kavrel::tray {

namespace fs = std::filesystem;

namespace {

constexpr const char* IDENTITY_TEXT_FILE = "identity.txt";
constexpr const char* IDENTITY_JSON_FILE = "identity.json";
constexpr const char* NOT_AVAILABLE = "No disponible";

// One UTF-8 sequence at `i`: its code point and length, or length 0 when the
// bytes there are not a well-formed sequence.
struct Sequence {
  char32_t code_point = 0;
  size_t length = 0;
};

Sequence decode_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + length > s.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// The length of the longest prefix of an invalid sequence at `i` that could
// still have begun a valid one, so that one U+FFFD replaces it (at least 1).
size_t invalid_length(std::string_view s, size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t expected = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
  size_t k = 1;
  for (; k < expected && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  return k;
}

// White space as Unicode text handling counts it: the C0 separators, the
// space, NEL, the no-break spaces, the Zs spaces and the line and paragraph
// separators.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The whole file, or nothing when it does not exist. Throws Failure(FailureKind::OSError)
// when it exists but cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in || fs::is_directory(status)) {
    throw Failure(FailureKind::OSError, "cannot read " + platform::from_path(path));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure(FailureKind::OSError, "cannot read " + platform::from_path(path));
  return bytes;
}

std::string member_text(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Integers give their decimal text; other values their JSON text.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string& or_not_available(const std::string& value) {
  static const std::string not_available = NOT_AVAILABLE;
  return value.empty() ? not_available : value;
}

}  // namespace

std::string portal_url_from(const std::optional<std::string>& variable, const std::string& portal_origin) {
  return variable ? *variable : portal_origin + "/";
}

fs::path public_identity_folder(const std::optional<std::string>& programdata) {
  return platform::to_path(programdata ? *programdata : "C:\\ProgramData") / "KavrelAgent" / "public";
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Sequence seq = decode_at(bytes, i);
    if (seq.length == 0) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Sequence seq = decode_at(bytes, i);
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    } else {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Sequence seq = decode_at(text, begin);
    if (seq.length == 0 || !is_unicode_space(seq.code_point)) break;
    begin += seq.length;
  }
  // Walk forward once more to find where the last non-space sequence ends.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const Sequence seq = decode_at(text, i);
    const size_t length = seq.length == 0 ? 1 : seq.length;
    if (seq.length == 0 || !is_unicode_space(seq.code_point)) end = i + length;
    i += length;
  }
  return std::string(text.substr(begin, end - begin));
}

fs::path resource_path(const std::string& relative_path) {
  fs::path path = platform::executable_path().parent_path();
  size_t begin = 0;
  while (begin <= relative_path.size()) {
    const size_t end = std::min(relative_path.find('/', begin), relative_path.size());
    if (end > begin) path /= platform::to_path(relative_path.substr(begin, end - begin));
    begin = end + 1;
  }
  return path;
}

EnrolmentIdentity parse_identity_json(std::string_view bytes) {
  // A byte-order mark makes the file invalid JSON text (the parser would
  // otherwise skip it).
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF" || !is_valid_utf8(bytes)) return {};
  nlohmann::ordered_json value;
  try {
    value = platform::parse_json(bytes, "Malformed identity file");
  } catch (const Failure&) {
    return {};
  }
  if (!value.is_object()) return {};
  return {member_text(value, "organization_code"), member_text(value, "device_number"),
          member_text(value, "device_label")};
}

EnrolmentIdentity device_identity(const fs::path& folder) {
  try {
    const auto bytes = read_file(folder / IDENTITY_JSON_FILE);
    return bytes ? parse_identity_json(*bytes) : EnrolmentIdentity{};
  } catch (const std::exception&) {
    return {};
  }
}

std::string identity_text(const fs::path& folder) {
  const auto bytes = read_file(folder / IDENTITY_TEXT_FILE);
  if (!bytes) return "Identidad no disponible";
  if (!is_valid_utf8(*bytes)) {
    throw Failure(FailureKind::UnicodeDecodeError, platform::from_path(folder / IDENTITY_TEXT_FILE) + " is not UTF-8 text");
  }
  return trim_unicode(*bytes);
}

const std::vector<std::string>& tasklist_arguments() {
  static const std::vector<std::string> arguments = {"/FI", "IMAGENAME eq kavrel_agent.exe", "/FO", "CSV", "/NH"};
  return arguments;
}

bool agent_runs_from(std::uint32_t exit_code, std::string_view output) {
  if (exit_code != 0) return false;
  std::string lowered = utf8_with_replacement(output);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(AGENT_IMAGE_NAME) != std::string::npos;
}

bool task_is_running(const std::string& program, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), tasklist_arguments().begin(), tasklist_arguments().end());
  // Raw bytes: the output is read as UTF-8, not in the ANSI code page.
  const platform::CapturedRun run = platform::run_captured(argv, limit, /*decode=*/false);
  return agent_runs_from(run.exit_code, run.stdout_text);
}

std::string status_text(bool agent_running, const std::string& identity) {
  const std::string state = agent_running ? "Protecci\xC3\xB3n activa" : "Agente detenido o iniciando";
  return "Estado: " + state + "\nVersi\xC3\xB3n: " + APP_VERSION +
         "\nTelemetr\xC3\xAD" "a: autom\xC3\xA1tica cada 60 segundos"
         "\nEjecuci\xC3\xB3n: protegida bajo la cuenta SYSTEM\n\n" +
         identity + "\n\nKavrel IT Management Platform";
}

int status_flags(bool agent_running) { return agent_running ? MB_ICONINFORMATION : MB_ICONWARNING; }

std::string identity_dialog_text(const EnrolmentIdentity& identity) {
  return "Organizaci\xC3\xB3n: " + or_not_available(identity.organization) +
         "\nDispositivo: " + or_not_available(identity.device) + "\nNombre: " + or_not_available(identity.label);
}

std::string about_text() {
  return std::string("Kavrel IT Management Platform\nAgente para Windows ") + APP_VERSION +
         "\n\nMonitoreo, inventario y administraci\xC3\xB3n remota de activos.";
}

std::string hide_question() {
  return "\xC2\xBF" "Desea ocultar el icono de Kavrel?\n\nEl servicio de protecci\xC3\xB3n continuar\xC3\xA1 funcionando.";
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string support_query(const std::string& mode, const EnrolmentIdentity& identity) {
  const std::pair<const char*, const std::string*> pairs[] = {
      {"mode", &mode}, {"organization", &identity.organization}, {"device", &identity.device}, {"label", &identity.label}};
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form_encode(key) + "=" + form_encode(*value);
  }
  return query;
}

std::string support_url(const std::string& portal_url, const std::string& mode, const EnrolmentIdentity& identity) {
  std::string base = portal_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/support.html?" + support_query(mode, identity);
}

void show_status(const Tray& tray) {
  const bool running = tray.agent_running();
  const std::string identity = identity_text(tray.identity_folder);
  tray.message(TRAY_CAPTION, status_text(running, identity), status_flags(running));
}

void show_device_identity(const Tray& tray) {
  tray.message("Identificaci\xC3\xB3n de Kavrel", identity_dialog_text(device_identity(tray.identity_folder)),
               MB_ICONINFORMATION);
}

void show_about(const Tray& tray) { tray.message("Acerca de Kavrel", about_text(), MB_ICONINFORMATION); }

void open_support_request(const Tray& tray, const std::string& mode) {
  tray.open_browser(support_url(tray.portal_url, mode, device_identity(tray.identity_folder)));
}

void create_ticket(const Tray& tray) { open_support_request(tray, "ticket"); }

void request_remote_assistance(const Tray& tray) { open_support_request(tray, "remote_assistance"); }

void open_portal(const Tray& tray) { tray.open_browser(tray.portal_url); }

bool confirm_hide(const Tray& tray) {
  return tray.message(TRAY_CAPTION, hide_question(), MB_YESNO | MB_ICONWARNING) == IDYES;
}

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
