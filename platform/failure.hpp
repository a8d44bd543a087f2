// The one failure type of both programs: a message text plus the kind of
// failure, which the log's failure details name.
#pragma once

#include <stdexcept>
#include <string>

namespace kavrel {

struct Failure : std::runtime_error {
  Failure(std::string kind_, const std::string& message) : std::runtime_error(message), kind(std::move(kind_)) {}
  std::string kind;  // "ValidationError", "HTTPError", "NetworkError", "JSONError", "OSError", ...
};

inline Failure validation_error(const std::string& message) { return Failure("ValidationError", message); }

}  // namespace kavrel
