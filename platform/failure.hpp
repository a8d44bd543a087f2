// The one failure type of both programs: a message text plus the kind of
// failure, which the log's failure details name.
#pragma once

#include <stdexcept>
#include <string>

namespace kavrel {

// Each kind is spelled as the text that logs and results show for it.
enum class FailureKind {
  ValidationError,
  ValueError,
  HTTPError,
  NetworkError,
  SSLError,
  TimeoutError,
  JSONError,
  OSError,
  NotFoundError,
  ProcessError,
  UnicodeDecodeError,
  BadZipFile,
  ZipError,
  Unknown,  // a failure that carries no kind of its own
};

inline const char* kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::ValidationError:
      return "ValidationError";
    case FailureKind::ValueError:
      return "ValueError";
    case FailureKind::HTTPError:
      return "HTTPError";
    case FailureKind::NetworkError:
      return "NetworkError";
    case FailureKind::SSLError:
      return "SSLError";
    case FailureKind::TimeoutError:
      return "TimeoutError";
    case FailureKind::JSONError:
      return "JSONError";
    case FailureKind::OSError:
      return "OSError";
    case FailureKind::NotFoundError:
      return "NotFoundError";
    case FailureKind::ProcessError:
      return "ProcessError";
    case FailureKind::UnicodeDecodeError:
      return "UnicodeDecodeError";
    case FailureKind::BadZipFile:
      return "BadZipFile";
    case FailureKind::ZipError:
      return "ZipError";
    case FailureKind::Unknown:
      return "Failure";
  }
  return "Failure";
}

struct Failure : std::runtime_error {
  Failure(FailureKind kind_, const std::string& message) : std::runtime_error(message), kind(kind_) {}
  FailureKind kind;
  // The final status of an HTTP answer that was not a success (0: none).
  long http_status = 0;
  // The kind as the logs name it.
  std::string kind_text() const { return kind_name(kind); }
};

inline Failure validation_error(const std::string& message) { return Failure(FailureKind::ValidationError, message); }

}  // namespace kavrel
