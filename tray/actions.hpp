// The tray's menu actions and the texts and rules behind them. Everything here
// is portable: the desktop (message boxes, the browser) and the agent-process
// query reach the actions through the `Tray` record, so the actions run the
// same way under test as in the notification area.
#pragma once

#include "build_info.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/heartbeat.hpp"

namespace kavrel::tray {

// The tray's own version, shown by the status and about dialogs; separate
// from the agent's version.
inline constexpr const char* APP_VERSION = KAVREL_TRAY_VERSION;

inline constexpr const char* TRAY_CAPTION = "Kavrel Agent";
inline constexpr const char* TOOLTIP = "Kavrel Agent \xE2\x80\x94 Protecci\xC3\xB3n activa";
inline constexpr const char* ICON_NAME = "KavrelAgent";
inline constexpr const char* SINGLE_INSTANCE_MUTEX = "Local\\KavrelAgentTray";
inline constexpr const char* ICON_RESOURCE = "assets/kavrel-mark.ico";
inline constexpr const char* AGENT_IMAGE_NAME = "kavrel_agent.exe";
inline constexpr std::chrono::milliseconds AGENT_QUERY_LIMIT{10000};

// The look of a message box: its icon and its buttons.
enum class BoxStyle {
  Information,   // the information icon and an OK button
  Warning,       // the warning icon and an OK button
  WarningYesNo,  // the warning icon and the Yes and No buttons
};

// The button that closed a message box; None when the box could not be shown.
enum class BoxAnswer { None, Yes, No, Other };

// What the tray knows of the computer's enrolment, as "identity.json" holds it.
struct EnrolmentIdentity {
  std::string organization;
  std::string device;
  std::string label;
  bool operator==(const EnrolmentIdentity&) const = default;
};

// The desktop and the agent-process query as the actions see them.
struct Tray {
  std::string portal_url;                 // PORTAL_URL, read once at start
  std::filesystem::path identity_folder;  // the public identity folder
  // The heartbeat the agent keeps (heartbeat_seconds_from), read once at start.
  long long heartbeat_seconds = common::DEFAULT_HEARTBEAT_SECONDS;
  std::function<bool()> agent_running;  // the agent-process query
  // A modal message box: caption, text, style; returns the button chosen.
  std::function<BoxAnswer(const std::string&, const std::string&, BoxStyle)> message;
  // Hands an address to the default browser; throws when it cannot.
  std::function<void(const std::string&)> open_browser;
};

// ---- program-wide values --------------------------------------------------

// PORTAL_URL from the value of KAVREL_PORTAL_URL: taken exactly as set (an
// empty value included); absent, the portal origin followed by "/".
std::string portal_url_from(const std::optional<std::string>& variable, const std::string& portal_origin);

// %PROGRAMDATA%\KavrelAgent\public, with C:\ProgramData when PROGRAMDATA is absent.
std::filesystem::path public_identity_folder(const std::optional<std::string>& programdata);

// The heartbeat interval the agent keeps for the configured
// KAVREL_HEARTBEAT_INTERVAL (`value`, nothing when unset), as the agent
// reads it; the default for a value that the agent refuses.
long long heartbeat_seconds_from(const std::optional<std::string>& value);

// ---- identity files ---------------------------------------------------------

// The identity from the bytes of "identity.json"; every fault (invalid UTF-8,
// a byte-order mark, invalid JSON, a value that is no object) gives the empty
// identity.
EnrolmentIdentity parse_identity_json(std::string_view bytes);

// The resource root (the program's own folder) joined with `relative_path`,
// whose components are separated by "/".
std::filesystem::path resource_path(const std::string& relative_path);

// Reads "identity.json" from `folder` afresh; never fails.
EnrolmentIdentity device_identity(const std::filesystem::path& folder);

// The identity text of the status dialog: "identity.txt" of `folder`, trimmed,
// or "Identidad no disponible" when the file does not exist. Throws
// Failure(FailureKind::OSError) when it cannot be read and Failure(FailureKind::UnicodeDecodeError)
// when it is not UTF-8.
std::string identity_text(const std::filesystem::path& folder);

// ---- agent-process query --------------------------------------------------

// The arguments given to tasklist.exe, after its name.
const std::vector<std::string>& tasklist_arguments();

// The agent runs exactly when the query ended with status 0 and its output,
// lower-cased, names kavrel_agent.exe.
bool agent_runs_from(std::uint32_t exit_code, std::string_view output);

// Runs `program` (tasklist.exe) with the query's arguments and at most
// `limit`; throws Failure(FailureKind::TimeoutError) past it, Failure(FailureKind::OSError) when the
// program cannot be started.
bool task_is_running(const std::string& program = "tasklist.exe", std::chrono::milliseconds limit = AGENT_QUERY_LIMIT);

// ---- texts -----------------------------------------------------------------

// The status window's text; it names the heartbeat interval the agent keeps.
std::string status_text(bool agent_running, const std::string& identity, long long heartbeat_seconds);
BoxStyle status_style(bool agent_running);
std::string identity_dialog_text(const EnrolmentIdentity& identity);
std::string about_text();
std::string hide_question();

// ---- portal links ----------------------------------------------------------

// "mode=...&organization=...&device=...&label=...", always all four pairs.
std::string support_query(const std::string& mode, const EnrolmentIdentity& identity);
// PORTAL_URL without its trailing "/" characters + "/support.html?" + query.
std::string support_url(const std::string& portal_url, const std::string& mode, const EnrolmentIdentity& identity);

// ---- menu actions ----------------------------------------------------------

void show_status(const Tray& tray);
void show_device_identity(const Tray& tray);
void show_about(const Tray& tray);
void open_support_request(const Tray& tray, const std::string& mode);
void create_ticket(const Tray& tray);
void request_remote_assistance(const Tray& tray);
void open_portal(const Tray& tray);
// Asks whether to hide the icon; true when the answer is Yes.
bool confirm_hide(const Tray& tray);

// One entry of the tray menu, top to bottom; the first is the default item.
struct MenuEntry {
  std::string text;                       // empty: a separator
  void (*action)(const Tray&) = nullptr;  // none for separators and the hide command
  bool hide = false;                      // the hide command: the shell asks `confirm_hide` and stops the icon
};
const std::vector<MenuEntry>& menu_entries();

}  // namespace kavrel::tray
