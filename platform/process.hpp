// Starting other programs: a captured run with a time limit, and a detached
// launch. On Windows the argument list is joined into one command line by
// the Microsoft C-runtime convention and every process gets CREATE_NO_WINDOW.
// Every program started here gets this process's environment less
// WITHHELD_VARIABLE, and nothing it starts is tied to this process's life.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.hpp"
#include "platform/name_values.hpp"
#include "shared_values.h"

namespace kavrel::platform {

// How much of the processor a started program may take from the others.
// below_normal: Windows' below-normal priority class, set as the process is
// created. Elsewhere the priority is left as it is (no program of the system
// is started below normal there).
enum class ProcessPriority { normal, below_normal };

// The one variable no started program gets: the enrolment's secret (the
// device token) is the agent's alone, and other programs' logs and crash reports may keep the
// environment they saw. Names match as the system matches them.
inline constexpr std::string_view WITHHELD_VARIABLE = KAVREL_WITHHELD_VARIABLE;

// How long a captured run still reads after its program has ended: a
// process it left behind that inherited the pipes may hold them open for
// ever, and then the reads are given up.
inline constexpr std::chrono::milliseconds READ_AFTER_EXIT{2000};

// What environment a started program gets: this process's less
// WITHHELD_VARIABLE, or (only for the tools that stand in for the
// computer's set-up when tests start the agent) the whole of it.
enum class ChildEnvironment { without_token, whole };

struct CapturedRun {
  std::uint32_t exit_code = 0;  // unchanged, any 32-bit unsigned status
  std::string stdout_text;      // decoded (see `decode`), UTF-8
  std::string stderr_text;
};

// How a captured run starts its program and keeps its output.
struct RunOptions {
  // Output decoded from the ANSI code page (Windows) with CR LF and lone CR
  // turned into LF; false: the bytes as they are.
  bool decode = true;
  // The started process's own priority.
  ProcessPriority priority = ProcessPriority::normal;
  ChildEnvironment environment = ChildEnvironment::without_token;
  // Of each stream at most the last this many bytes are kept (before
  // decoding); the rest is read and dropped, so a program that writes
  // without end cannot fill memory.
  std::size_t kept_bytes = SIZE_MAX;
  // Variables the program gets besides this process's, each in place of one
  // of the same name; this process's own environment is left as it is.
  // WITHHELD_VARIABLE is among them only with ChildEnvironment::whole
  // (otherwise Failure(ValueError)).
  NameValues extra_environment = {};
};

// Runs argv (argv[0] is the program; a bare name is found by the system's
// usual search) and waits until it has ended and both streams are read.
// The limit counts from the creation of the process; when it passes first,
// that process alone is terminated (what it started goes on running), its
// output is dropped and the call throws Failure(FailureKind::TimeoutError).
// Once the program has ended, what is still in the pipes is read for at most
// READ_AFTER_EXIT, then the reads are given up.
// A program that cannot be started throws Failure(FailureKind::OSError) with the
// system's text.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const RunOptions& options = {});

// Appends to `sink` and keeps only its last `kept_bytes` bytes, cutting in
// large steps so that a long stream costs no more than its length.
void append_kept(std::string& sink, const char* data, std::size_t size, std::size_t kept_bytes);
// Cuts `sink` to its last `kept_bytes` bytes.
void keep_last(std::string& sink, std::size_t kept_bytes);

// Starts argv detached (new process group, no window, standard streams on
// the null device, no handle inherited) and returns once it exists. Throws
// Failure(FailureKind::OSError) when it cannot be created.
void launch_detached(const std::vector<std::string>& argv);

// The argument list joined by the Microsoft C-runtime rules: blanks between
// arguments; an argument that is empty or holds a blank or a tab is quoted; a
// double quote is escaped with a backslash, and the backslashes before it are
// doubled, as are those at the end of a quoted argument.
std::string join_command_line(const std::vector<std::string>& argv);

// Every CR LF pair and every lone CR turned into one LF.
std::string normalize_line_ends(std::string_view text);

// The failure of a run that passed its limit.
Failure timeout_failure(std::chrono::milliseconds limit);

}  // namespace kavrel::platform
