// The one reader of outside JSON on arbitrary text: it gives a value or a
// JSONError failure and nothing else, the value keeps within the nesting
// limit, and what it gives is written and read back unchanged.
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/fuzz_check.hpp"

using nlohmann::ordered_json;
using namespace kavrel;

namespace {

// Arrays and objects nested at the deepest point, walked without recursion.
int nesting(const ordered_json& root) {
  int deepest = 0;
  std::vector<std::pair<const ordered_json*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, above] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& member : *value) pending.emplace_back(&member, above + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ordered_json value;
  try {
    value = platform::parse_json(fuzz::as_text(data, size), "Fuzzed text");
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::JSONError}));
    return 0;
  }
  FUZZ_CHECK(nesting(value) <= platform::JSON_MAX_DEPTH);
  const std::string written = value.dump();
  FUZZ_CHECK(platform::parse_json(written, "Written again") == value);
  return 0;
}
