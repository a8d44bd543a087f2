// The enrolment's variables, one row each: what the exe installer takes as
// /NAME=value, the package as its property NAME, the set-up writes as the
// agent's variable and the agent reads back. Every program that names an
// enrolment variable finds it here.
#pragma once

#include <span>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_env.hpp"
#include "shared_values.h"

namespace kavrel::common {

// How a value is made what the agent reads: trimmed, or trimmed and
// upper-cased (ASCII letters only).
enum class Normalise { trim, trim_upper };

// What the set-up checks of a value (see value_fault).
enum class ValueCheck {
  portal_url,  // the telemetry URL rules (common/portal_url.hpp), no control characters
  token,       // not empty, no hidden characters (it travels in an HTTP header)
  code,        // no hidden characters (platform text::is_hidden_character); required: not empty
  label,       // no hidden characters
  file,        // names a file from a root (not "X:name"), no control characters
  seconds,     // a whole number of seconds, at most nine digits
};

struct EnrolmentVariable {
  const char* name;      // "API_URL": the exe's /API_URL=value, the package's property API_URL
  const char* variable;  // "KAVREL_API_URL"
  // machine: every process of the computer sees it; system_account: only
  // the SYSTEM account's processes.
  platform::VariableScope scope;
  bool required;
  // Never logged, never shown in a message, never handed to a program the
  // agent starts.
  bool secret;
  Normalise normalise;
  ValueCheck check;
  // Bytes of UTF-8 that the set-up takes.
  std::size_t longest;
};

namespace detail {
using platform::VariableScope::machine;
using platform::VariableScope::system_account;
inline constexpr Normalise trim = Normalise::trim;
inline constexpr Normalise trim_upper = Normalise::trim_upper;
inline constexpr ValueCheck portal_url = ValueCheck::portal_url;
inline constexpr ValueCheck token = ValueCheck::token;
inline constexpr ValueCheck code = ValueCheck::code;
inline constexpr ValueCheck label = ValueCheck::label;
inline constexpr ValueCheck file = ValueCheck::file;
inline constexpr ValueCheck seconds = ValueCheck::seconds;
#define KAVREL_COMMON_ROW(name, variable, scope, required, secret, normalise, check, longest) \
  EnrolmentVariable{name, variable, scope, required, secret, normalise, check, longest},
inline constexpr EnrolmentVariable rows[] = {KAVREL_ENROLMENT_ROWS(KAVREL_COMMON_ROW)};
#undef KAVREL_COMMON_ROW
}  // namespace detail

// Every row, in the order the set-up takes, writes and reports them.
inline constexpr std::span<const EnrolmentVariable> enrolment_variables() { return detail::rows; }

// The place of an installer name's row ("API_URL"), or the number of rows.
// (An index, not a pointer: a compiler that checks pointers for null at run
// time cannot compare one with null while it evaluates a constant.)
constexpr std::size_t enrolment_variable_index(std::string_view name) {
  std::size_t at = 0;
  while (at < std::size(detail::rows) && std::string_view(detail::rows[at].name) != name) ++at;
  return at;
}

// The row of an installer name, or nullptr.
constexpr const EnrolmentVariable* find_enrolment_variable(std::string_view name) {
  const std::size_t at = enrolment_variable_index(name);
  return at < std::size(detail::rows) ? &detail::rows[at] : nullptr;
}

// The row of an installer name that the code names itself: a name that no
// row has does not compile.
consteval const EnrolmentVariable& enrolment_variable(std::string_view name) {
  const std::size_t at = enrolment_variable_index(name);
  if (at == std::size(detail::rows)) throw "no enrolment variable of that name";
  return detail::rows[at];
}

// The variable (KAVREL_...) of an installer name the code names itself.
consteval const char* variable_of(std::string_view name) { return enrolment_variable(name).variable; }

// How people are told of an input: the exe's "/API_URL=", the package's
// property "API_URL".
std::string exe_display_name(const EnrolmentVariable& row);
std::string package_display_name(const EnrolmentVariable& row);

// `value` made what the agent reads (the row's Normalise).
std::string normalised(const EnrolmentVariable& row, std::string_view value);

// Whether `path` is "X:name": relative to the current folder of drive X,
// which depends on what ran before in the process. Such a path is refused
// rather than guessed at.
bool is_drive_relative(const std::string& path);
// Why such a path is refused.
inline constexpr const char* DRIVE_RELATIVE =
    "a path on a drive must begin at the drive's root (X:\\...): a drive and a name alone (X:name) are not taken";

// Why a normalised value fails the row's check (a text for people that
// never repeats the value), or nothing when it passes.
std::optional<std::string> value_fault(const EnrolmentVariable& row, const std::string& value);

}  // namespace kavrel::common
