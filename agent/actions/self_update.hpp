// The "update_agent" task: the portal names an installer on its own download
// path with its SHA-256 digest, the version it installs and, optionally, text
// that its signing certificate must show. The installer is admitted only when
// it matches, and a one-shot task of its own runs it silently a few seconds
// later.
#pragma once

#include <nlohmann/json.hpp>

#include "agent/task_result.hpp"

namespace kavrel::agent {

// Downloads, verifies and schedules the installer; returns once the installer
// script has been started. Refused on systems other than Windows. Throws only
// when the updates folder cannot be made or the signature check times out.
TaskResult schedule_agent_update(const nlohmann::ordered_json& parameters);

}  // namespace kavrel::agent
