// The checks of what the set-up is given beyond the enrolment: the CA
// bundle, the install folder and the change of version.
#include <algorithm>
#include <filesystem>

#include "installer/setup.hpp"
#include "installer/setup_detail.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::setup {
namespace {

Failure bad(const std::string& message) { return validation_error(message); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "X:\..." with a drive letter.
bool is_drive_absolute(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && path[2] == '\\';
}

std::string without_trailing_separators(std::string text) {
  while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text;
}

// A DER length at `at`; false when it is malformed or runs past `end`.
bool der_length(std::string_view der, size_t& at, size_t end, size_t& length) {
  if (at >= end) return false;
  const auto first = static_cast<unsigned char>(der[at++]);
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7Fu;
    if (count == 0 || count > 4 || end - at < count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[at++]);
  }
  return length <= end - at;
}

// A DER element with tag `tag` at `at`, whose content ends at `content_end`.
bool der_element(std::string_view der, size_t& at, size_t end, unsigned char tag, size_t& content_end) {
  if (at >= end || static_cast<unsigned char>(der[at]) != tag) return false;
  ++at;
  size_t length = 0;
  if (!der_length(der, at, end, length)) return false;
  content_end = at + length;
  return true;
}

bool is_certificate_outline(std::string_view der) {
  size_t at = 0;
  size_t cert_end = 0;
  if (!der_element(der, at, der.size(), 0x30, cert_end) || cert_end != der.size()) return false;
  size_t part_end = 0;
  for (const unsigned char tag :
       {static_cast<unsigned char>(0x30), static_cast<unsigned char>(0x30), static_cast<unsigned char>(0x03)}) {
    if (!der_element(der, at, cert_end, tag, part_end)) return false;
    if (part_end == at) return false;  // no part is empty
    at = part_end;
  }
  return at == cert_end;
}

}  // namespace

bool holds_decodable_certificate(std::string_view pem) {
  static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at + 1)) {
    const size_t body = at + begin.size();
    const size_t stop = pem.find(end, body);
    if (stop == std::string_view::npos) return false;
    std::string base64;
    for (const char c : pem.substr(body, stop - body))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
    try {
      if (is_certificate_outline(platform::base64_decode(base64))) return true;
    } catch (const Failure&) {
    }
  }
  return false;
}

std::string check_ca_bundle(const std::filesystem::path& path) {
  const std::string shown = platform::from_path(path);
  const std::string text = detail::read_bounded(path, MAX_CA_BUNDLE, "Invalid /CA_BUNDLE=");
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw bad("Invalid /CA_BUNDLE=: the file holds no PEM certificate: " + shown);
  if (!holds_decodable_certificate(text))
    throw bad("Invalid /CA_BUNDLE=: no certificate in the file decodes: " + shown);
  return text;
}

bool is_reserved_device_name(std::string_view part) {
  // The name before any extension and any trailing blanks ("nul .txt" is
  // the device too).
  std::string stem(part.substr(0, std::min(part.find('.'), part.size())));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (text::iequals(stem, name)) return true;
  if (stem.size() == 4 && (text::istarts_with(stem, "COM") || text::istarts_with(stem, "LPT"))) {
    const char digit = stem[3];
    // COM0 and LPT0 are no devices; the superscript digits ¹ ² ³ are, but
    // they are not ASCII and a folder name of ours never holds them.
    return digit >= '1' && digit <= '9';
  }
  return false;
}

void check_folder_is_free(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return;
  if (status.type() != std::filesystem::file_type::directory)
    throw bad("Invalid /D=: " + platform::from_path(folder) + " exists and is not a folder");
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) throw bad("Invalid /D=: the folder " + platform::from_path(folder) + " cannot be read");
  // A folder that a Kavrel Agent set-up left (a cut-off install, an
  // uninstall whose logs or files stayed) may be used again.
  if (entries == std::filesystem::directory_iterator() ||
      std::filesystem::is_regular_file(folder / "kavrel_agent.exe", ec))
    return;
  throw bad("Invalid /D=: the folder " + platform::from_path(folder) +
            " already holds other files; name a new or empty folder");
}

void check_install_folder(const std::string& folder, const std::string& program_files) {
  const std::string root = without_trailing_separators(program_files);
  auto refuse = [](const std::string& why) { return bad("Invalid /D=: " + why); };
  if (folder.size() > MAX_INSTALL_FOLDER)
    throw refuse("the folder is longer than " + std::to_string(MAX_INSTALL_FOLDER) + " characters");
  if (!is_drive_absolute(folder)) throw refuse("the folder must be a full path such as C:\\Program Files\\Kavrel");
  if (text::has_ascii_control(folder) || folder.find_first_of("\"=*?<>|/", 0) != std::string::npos ||
      folder.find(':', 2) != std::string::npos)
    throw refuse("the folder holds a character that is not allowed (\" = * ? < > | / :)");
  for (size_t at = 3; at <= folder.size();) {
    const size_t next = std::min(folder.find('\\', at), folder.size());
    const std::string part = folder.substr(at, next - at);
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ')
      throw refuse("the folder has an empty part, a \".\" or \"..\" part, or a part ending in a dot or a blank");
    if (is_reserved_device_name(part))
      throw refuse("the folder has a part that Windows keeps for a device (" + part + ")");
    at = next + 1;
  }
  if (root.empty() || folder.size() <= root.size() + 1 || !text::istarts_with(folder, root) ||
      folder[root.size()] != '\\')
    throw refuse("the folder must be below " + (root.empty() ? std::string("the program files folder") : root));
}

std::string install_folder_for(const Switches& switches, const std::string& program_files,
                               const std::string& installed_folder) {
  const std::string installed = without_trailing_separators(installed_folder);
  if (!installed.empty()) {
    if (installed.size() > MAX_INSTALL_FOLDER || !is_drive_absolute(installed) || text::has_ascii_control(installed) ||
        installed.find('"') != std::string::npos)
      throw bad("The installed Kavrel Agent stands in a folder that cannot be used again; uninstall it first");
    if (switches.install_folder && !text::iequals(without_trailing_separators(*switches.install_folder), installed))
      throw bad("Invalid /D=: Kavrel Agent is installed in " + installed +
                " and an update stays there; uninstall it first to install it elsewhere");
    return installed;
  }
  if (switches.install_folder) {
    const std::string folder = without_trailing_separators(*switches.install_folder);
    check_install_folder(folder, program_files);
    return folder;
  }
  if (program_files.empty() || !is_drive_absolute(program_files)) throw bad("The program files folder is not known");
  return without_trailing_separators(program_files) + "\\" + DEFAULT_FOLDER_NAME;
}

std::string version_change(const std::string& installed_version, const std::string& version) {
  if (installed_version.empty()) return "Installing version " + version + " (not installed before)";
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    for (size_t at = 0; at <= v.size();) {
      const size_t dot = std::min(v.find('.', at), v.size());
      const std::string part = v.substr(at, dot - at);
      out.push_back(!part.empty() && part.size() < 9 &&
                            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })
                        ? std::stol(part)
                        : -1);
      at = dot + 1;
    }
    return out;
  };
  const std::string shown = installed_version.substr(0, 40);
  if (text::has_ascii_control(shown)) return "Version " + version + " replaces the installed version";
  const auto a = parts(version);
  const auto b = parts(installed_version);
  if (a == b) return "Version " + version + " is installed again over itself";
  if (a < b) return "Version " + version + " replaces the newer version " + shown + " (a downgrade)";
  return "Version " + version + " replaces version " + shown;
}

}  // namespace kavrel::setup
