/*
 * Turns names and paths into checked values or a validation failure, so that callers go on only
 * with what passed. The two string checks look at text alone and never touch the file system,
 * while the link checks query the platform layer and share one rule for what is refused. That rule
 * returns its message instead of throwing, and the two wrappers around it throw.
 */
#include "agent/nas_backup/guards.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace kavrel::agent {
namespace {

constexpr std::array<std::string_view, 22> RESERVED_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_component_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == ' ' || c == '-'; }

bool is_host_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Tests one level below the host. An empty part comes from a doubled backslash. The refused `$`
// rules out names such as `C$`, and the backslash needs no test because the caller has split on
// it.
bool is_share_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == '.' || part.back() == ' ') return false;
  for (char c : part) {
    if (text::is_ascii_control(static_cast<unsigned char>(c))) return false;
    if (std::string_view("/:*?\"<>|$").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string checked_component(const std::string& value) {
  const Failure invalid = validation_error("Invalid path component");
  if (value.empty() || value.size() > 64) throw invalid;
  for (char c : value)
    if (!is_component_char(c)) throw invalid;
  if (value == "." || value == "..") throw invalid;
  if (value.back() == '.' || value.back() == ' ') throw invalid;
  // Only the text before the first dot counts, in upper case: "con.tar.gz" gives "CON" and is
  // refused, while "console" gives "CONSOLE" and passes.
  std::string stem = value.substr(0, value.find('.'));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view reserved : RESERVED_NAMES)
    if (stem == reserved) throw validation_error("Reserved Windows name");
  return value;
}

std::string checked_unc(const std::string& value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && is_space(value[begin])) ++begin;
  while (end > begin && is_space(value[end - 1])) --end;
  while (end > begin && value[end - 1] == '\\') --end;
  const std::string root = value.substr(begin, end - begin);

  std::vector<std::string_view> parts;
  if (root.size() >= 2 && root[0] == '\\' && root[1] == '\\') {
    std::string_view rest = std::string_view(root).substr(2);
    // With no further backslash `cut` is npos, so substr takes all that is left as the last part.
    for (;;) {
      const std::size_t cut = rest.find('\\');
      parts.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  // Without the two leading backslashes `parts` is empty, and the size test then keeps parts[0]
  // from being read. A host alone, "\\nas", gives one part and is refused too.
  bool host_ok = parts.size() >= 2 && !parts[0].empty() && is_ascii_alnum(parts[0][0]);
  for (std::size_t i = 0; host_ok && i < parts[0].size(); ++i) host_ok = is_host_char(parts[0][i]);
  if (!host_ok) throw validation_error("An authorized SMB share is required");
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (!is_share_part(parts[i])) throw validation_error("Invalid SMB share path");
  return root;
}

std::optional<std::string> link_refusal(const platform::LinkStatus& status) {
  if (status.type == platform::FileType::symlink || (status.attributes & platform::REPARSE_POINT_ATTRIBUTE) != 0)
    return LINK_MESSAGE;
  // The link count is tested for regular files only, so a folder is not refused for its count.
  if (status.type == platform::FileType::regular && status.link_count > 1)
    return "Hard-linked files are not allowed in this backup";
  return std::nullopt;
}

platform::LinkStatus reject_links(const std::filesystem::path& path) {
  platform::LinkStatus status = platform::link_status(path);
  if (auto refusal = link_refusal(status)) throw validation_error(*refusal);
  return status;
}

platform::LinkStatus reject_links_at(const platform::Directory& parent, const platform::DirectoryEntry& entry) {
  platform::LinkStatus status = platform::link_status_at(parent, entry);
  // The mark is added before the test, so an entry is refused when either the listing or the query
  // reports a reparse point.
  status.attributes |= entry.attributes & platform::REPARSE_POINT_ATTRIBUTE;
  if (auto refusal = link_refusal(status)) throw validation_error(*refusal);
  return status;
}

}  // namespace kavrel::agent
