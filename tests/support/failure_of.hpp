// What a call that should fail throws, as one text to compare.
#pragma once

#include <string>

#include "platform/failure.hpp"

namespace kavrel::test {

// "Kind: message" of the Failure that `fn` throws, or "no failure" when it
// returns.
template <typename Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.kind_text() + ": " + f.what();
  }
  return "no failure";
}

}  // namespace kavrel::test
