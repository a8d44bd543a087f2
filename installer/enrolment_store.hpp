// Where an enrolment is kept on the computer, written and read back: the CA
// bundle's copy in the program folder, the agent's variables (the token only
// for the SYSTEM account) and the identity files that the tray reads. The
// set-up helper writes the enrolment it is given; the Windows Installer
// package's rollback writes back the one that stood before a failed run.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "installer/setup.hpp"

namespace kavrel::setup {

// Writes `enrolment` as the agent reads it. `install_dir` is the program
// folder: an enrolment that names a CA bundle has its copy put there from
// `ca_bundle`, the bytes that check_ca_bundle read and checked. Before it first changes the
// access rules of the SYSTEM account's variables, it keeps the computer's
// own in the agent's data folder (KEPT_RULES_FILE). Appends the log's lines
// to `lines`; throws on a failure.
void write_enrolment(const Enrolment& enrolment, const std::optional<std::string>& ca_bundle,
                     const std::filesystem::path& install_dir, std::vector<std::string>& lines);

// The enrolment that stands on the computer, as the agent's variables
// (name -> value; the token the SYSTEM account's own).
std::map<std::string, std::string> standing_variables();

// Whether the computer is enrolled: the portal's URL or the token stands.
bool enrolled_already();

// Writes `text` as the file `path`, as replace_file_whole does in its folder.
void write_file_whole(const std::filesystem::path& path, const std::string& text);

}  // namespace kavrel::setup
