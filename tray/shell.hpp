// The notification-area shell of the tray: the single-instance guard, the
// icon with its menu and the message boxes. Only Windows has one; elsewhere
// `run_tray` ends at once with status 1.
#pragma once

#include <string>

#include "tray/actions.hpp"

namespace kavrel::tray {

// The name of the tray's hidden window class; a helper that drives the tray
// in tests finds the window by it.
inline constexpr const char* WINDOW_CLASS = "KavrelAgentTrayWindow";
// The message the notification area sends to that window for the icon
// (WM_APP + 1); its lParam is the mouse message.
inline constexpr unsigned TRAY_CALLBACK_MESSAGE = 0x8000 + 1;

// False exactly when another tray already holds the session's mutex.
bool acquire_single_instance();

// A modal message box without owner: returns the button chosen, None when the
// box cannot be shown.
BoxAnswer message(const std::string& title, const std::string& body, BoxStyle style);

// Runs the tray until the icon is hidden: the exit status of the program.
int run_tray(const std::string& portal_origin);

}  // namespace kavrel::tray
