/*
 * Gives a type's readable name: demangled on GNU-compatible compilers, and the raw name when that
 * fails or elsewhere.
 */
#include "platform/system.hpp"

#include <cstdlib>
#include <memory>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace kavrel::platform {

std::string type_name(const std::type_info& type) {
  const char* name = type.name();
#if defined(__GNUG__)
  int status = 0;
  // The demangled text comes from malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return name;
}

}  // namespace kavrel::platform
