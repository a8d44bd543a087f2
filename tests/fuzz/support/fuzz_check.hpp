// What every fuzz target shares: a check that stops the run with the broken
// invariant (libFuzzer then keeps the input as a finding), and the bytes of
// an input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/failure.hpp"

namespace kavrel::fuzz {

[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether the failure is of one of the kinds that the code under test is
// meant to give for bad input; any other kind, or any exception that is not
// a Failure (it escapes the target), is a finding.
inline bool is_one_of(const Failure& failure, std::initializer_list<FailureKind> kinds) {
  for (const FailureKind kind : kinds)
    if (failure.kind == kind) return true;
  std::fprintf(stderr, "unexpected %s: %s\n", failure.kind_text().c_str(), failure.what());
  return false;
}

}  // namespace kavrel::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kavrel::fuzz::broken(#condition, __FILE__, __LINE__))
#define FUZZ_FAIL(what) ::kavrel::fuzz::broken(what, __FILE__, __LINE__)
