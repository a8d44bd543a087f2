// How the agent starts Windows PowerShell: the standard argument prefix, the
// text and JSON queries of the device probes, the captured task run of the
// maintenance tasks and the detached launch. Used on Windows only; callers
// give their own fallback elsewhere before they get here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_result.hpp"
#include "platform/process.hpp"

namespace kavrel::agent {

// Named without a folder: the system's search for programs finds it.
inline constexpr const char* POWERSHELL_PROGRAM = "powershell.exe";
// Task results keep at most this many characters of each stream, the last.
inline constexpr std::size_t TASK_OUTPUT_LIMIT = 20000;

// The standard prefix followed by "-Command" and the script, one argument:
// powershell.exe -NoLogo -NoProfile -NonInteractive -ExecutionPolicy POLICY
// [-WindowStyle Hidden] -Command SCRIPT.
std::vector<std::string> powershell_arguments(const std::string& script, const std::string& policy = "Bypass",
                                              bool hidden_window = false,
                                              const std::string& program = POWERSHELL_PROGRAM);

// A captured run with its limit in seconds (see platform::run_captured).
platform::CapturedRun captured_run(const std::vector<std::string>& argv, double timeout_seconds, bool decode = true);

// The script's standard output without surrounding white space. Throws
// Failure: "OSError" (cannot start), "TimeoutError", "ProcessError" (non-zero
// exit status). Standard error is discarded.
std::string run_powershell(const std::string& command, double timeout = 15,
                           const std::string& program = POWERSHELL_PROGRAM);

// `command` with its final pipeline converted to compact JSON, parsed. Empty
// output gives []; otherwise the value as parsed (object, array or single
// value). Throws as run_powershell, and "JSONError" for malformed output.
nlohmann::ordered_json run_powershell_json(const std::string& command, double timeout = 45,
                                           const std::string& program = POWERSHELL_PROGRAM);

// Runs a task script and never fails: the exit status as exit_code with the
// last TASK_OUTPUT_LIMIT characters of each stream; 124 with
// `timeout_message` in stderr on a time-out; 1 with the system's text in
// stderr when PowerShell cannot be started.
TaskResult run_powershell_task(const std::string& script, double timeout, const std::string& timeout_message,
                               const std::string& program = POWERSHELL_PROGRAM);

// What a task script starts with: Windows PowerShell writes its own error
// report in the console's OEM code page, which the runner cannot tell from
// the ANSI one, so the script traps every error itself and writes it to
// stderr as ASCII ("\\" for a backslash, "\uXXXX" for every other UTF-16
// unit outside ASCII) and ends with status 1; the runner reads that back.
std::string task_error_trap();

// Windows PowerShell writes redirected output in the console's OEM code page
// while the runner decodes in the ANSI one, so a script never writes a
// character outside ASCII: its JSON texts carry those as \uXXXX escapes,
// which any JSON reader turns back into the same text.
//
// A PowerShell expression for the JSON text that `json_text` (an expression)
// gives, with every character outside ASCII written as a \uXXXX escape
// (UTF-16 units, so a character beyond U+FFFF becomes its surrogate pair).
std::string ascii_json_text(const std::string& json_text);
// The same as a pipeline stage, for the JSON texts that come down a pipeline.
std::string ascii_json_stage();

// UTF-8 text made fit to stand between the single quotes of a PowerShell
// string literal: every character that PowerShell reads as a single quote
// (the ASCII one and the typographic ones U+2018 to U+201B) is doubled,
// which PowerShell reads back as that one character. Nothing else in such
// a literal has a meaning of its own.
std::string single_quoted_content(std::string_view text);

}  // namespace kavrel::agent
