// The one reader of outside JSON on arbitrary text: it gives a value or a
// JSONError failure and nothing else, the value keeps within the nesting
// limit, what it gives is written and read back unchanged, and the memory it
// holds at any one time while parsing is a bounded multiple of the text.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/fuzz_check.hpp"

using nlohmann::ordered_json;
using namespace kavrel;

namespace {

// Bytes held on the heap (as the sanitizer's allocator counts them, from
// when the hooks were installed), now and at the most since the last reset.
long long held_bytes = 0;
long long peak_bytes = 0;

void on_malloc(const volatile void*, std::size_t size) {
  held_bytes += static_cast<long long>(size);
  peak_bytes = std::max(peak_bytes, held_bytes);
}

void on_free(const volatile void* p) {
  held_bytes -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

// What the value and the parser may hold per byte of text: a value of the
// DOM costs 16 bytes and a text's or container's own block about 32 more,
// for as little as two bytes of text ("0," or "[]"), and a growing list holds
// up to twice what it needs; whatever else the parser keeps beside the
// value must fit in the rest. A number's pointer that spelt every key above
// it in full cost thousands of bytes per byte.
constexpr std::size_t MAX_BYTES_PER_TEXT_BYTE = 64;
constexpr std::size_t MAX_FIXED_BYTES = 64 * 1024;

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  ordered_json value;
  platform::NumberTexts numbers;
  const std::vector<std::string> places = {"/*/id", "/*/*/*", "/a/*/b"};
  const long long before = held_bytes;
  peak_bytes = held_bytes;
  const auto within_bound = [&] {
    return static_cast<std::size_t>(peak_bytes - before) <= MAX_BYTES_PER_TEXT_BYTE * size + MAX_FIXED_BYTES;
  };
  try {
    value = platform::parse_json(text, "Fuzzed text", platform::JsonLimits{}, &numbers, places);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::JSONError}));
    FUZZ_CHECK(within_bound());
    return 0;
  }
  FUZZ_CHECK(within_bound());
  // Each kept text is one number of the input, at a place asked for.
  std::size_t kept = 0;
  for (const auto& [pointer, source] : numbers) {
    FUZZ_CHECK(text.find(source) != std::string_view::npos);
    kept += pointer.size() + source.size();
  }
  FUZZ_CHECK(kept <= 2 * size);
  FUZZ_CHECK(nesting(value) <= platform::JSON_MAX_DEPTH);
  const std::string written = value.dump();
  FUZZ_CHECK(platform::parse_json(written, "Written again") == value);
  return 0;
}
