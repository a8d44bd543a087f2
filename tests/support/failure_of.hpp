// What a call that should fail throws, as one text to compare.
#pragma once

#include <string>

#include "platform/failure.hpp"

namespace kavrel::test {

// "Kind: message" of the Failure that `fn` throws, or `when_none` when it
// returns.
template <typename Fn>
std::string failure_of(Fn&& fn, const std::string& when_none = "no failure") {
  try {
    fn();
  } catch (const Failure& f) {
    return f.kind_text() + ": " + f.what();
  }
  return when_none;
}

// Only the kind of the Failure that `fn` throws ("TimeoutError"), or
// `when_none` when it returns; for cases whose message is the system's own.
template <typename Fn>
std::string failure_kind_of(Fn&& fn, const std::string& when_none = "no failure") {
  try {
    fn();
  } catch (const Failure& f) {
    return f.kind_text();
  }
  return when_none;
}

}  // namespace kavrel::test
