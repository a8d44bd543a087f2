// The backup's name and share guards on arbitrary text: each gives its value
// or a ValidationError and nothing else. A component that passes is one
// plain folder name of Windows; a share root that passes is "\\host\share"
// with further levels, none of them empty, "." or "..", and passes again
// unchanged.
#include <algorithm>
#include <string_view>
#include <vector>

#include "agent/nas_backup/guards.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::agent;

namespace {

std::vector<std::string_view> levels(std::string_view root) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = root.find('\\');
    parts.push_back(root.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    root.remove_prefix(cut + 1);
  }
}

void check_component(const std::string& value) {
  std::string component;
  try {
    component = checked_component(value);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValidationError}));
    return;
  }
  FUZZ_CHECK(component == value);
  FUZZ_CHECK(!component.empty() && component.size() <= 64);
  FUZZ_CHECK(component.find_first_of("\\/:*?\"<>|") == std::string::npos);
  FUZZ_CHECK(component != "." && component != "..");
  FUZZ_CHECK(component.back() != '.' && component.back() != ' ');
  FUZZ_CHECK(std::all_of(component.begin(), component.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
}

void check_share(const std::string& value) {
  std::string root;
  try {
    root = checked_unc(value);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValidationError}));
    return;
  }
  FUZZ_CHECK(root.starts_with("\\\\"));
  FUZZ_CHECK(value.find(root) != std::string::npos);
  const std::vector<std::string_view> parts = levels(std::string_view(root).substr(2));
  FUZZ_CHECK(parts.size() >= 2);
  for (const std::string_view part : parts) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(part.find_first_of("/:*?\"<>|") == std::string_view::npos);
    FUZZ_CHECK(std::none_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  }
  FUZZ_CHECK(checked_unc(root) == root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(fuzz::as_text(data, size));
  check_component(value);
  check_share(value);
  return 0;
}
