// The Win32 side of the tray: a hidden window that owns the notification
// icon and its popup menu, the session mutex and the message boxes.
#include "tray/shell.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/enrolment_variables.hpp"
#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "platform/wide_text.hpp"

namespace kavrel::tray {

namespace {

using platform::narrow;
using platform::widen;

constexpr UINT ICON_UID = 1;
// Menu command identifiers: the entry's position plus this.
constexpr UINT FIRST_COMMAND = 100;

UINT box_flags(BoxStyle style) {
  switch (style) {
    case BoxStyle::Information:
      return MB_ICONINFORMATION;
    case BoxStyle::Warning:
      return MB_ICONWARNING;
    case BoxStyle::WarningYesNo:
      return MB_YESNO | MB_ICONWARNING;
  }
  return MB_OK;
}

BoxAnswer answer_of(int button) {
  switch (button) {
    case 0:
      return BoxAnswer::None;
    case IDYES:
      return BoxAnswer::Yes;
    case IDNO:
      return BoxAnswer::No;
    default:
      return BoxAnswer::Other;
  }
}

// A menu entry's action while it runs: on a thread of its own, so that the
// icon keeps answering while the agent is queried (up to 10 s) and a box is
// open; a second click on the same entry meanwhile brings its box forward
// instead of opening another.
struct Running {
  std::atomic<bool> busy{false};
  std::atomic<DWORD> thread{0};
};

struct Shell {
  Tray tray;
  HWND window = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  bool icon_shown = false;
  bool hide_asked = false;  // the hide question is open
  std::vector<std::unique_ptr<Running>> running;
};

NOTIFYICONDATAW icon_data(const Shell& shell) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = shell.window;
  data.uID = ICON_UID;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  data.uCallbackMessage = TRAY_CALLBACK_MESSAGE;
  data.hIcon = shell.icon;
  const std::wstring tip = widen(TOOLTIP);
  tip.copy(data.szTip, std::size(data.szTip) - 1);
  return data;
}

bool add_icon(Shell& shell) {
  NOTIFYICONDATAW data = icon_data(shell);
  shell.icon_shown = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return shell.icon_shown;
}

void remove_icon(Shell& shell) {
  if (!shell.icon_shown) return;
  NOTIFYICONDATAW data = icon_data(shell);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  shell.icon_shown = false;
}

HMENU build_menu() {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return nullptr;
  const auto& entries = menu_entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text.empty()) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(menu, MF_STRING, FIRST_COMMAND + i, widen(entries[i].text).c_str());
    }
  }
  ::SetMenuDefaultItem(menu, FIRST_COMMAND, FALSE);
  return menu;
}

// Failures that escape an action end it silently: the tray shows nothing of
// its own and keeps no log; a debugger still sees the reason.
void run_guarded(void (*action)(const Tray&), const Tray& tray) {
  try {
    action(tray);
  } catch (const std::exception& e) {
    ::OutputDebugStringW(widen(std::string("kavrel_tray: action failed: ") + e.what() + "\n").c_str());
  }
}

// The first visible message box of `thread` comes to the front.
void bring_box_forward(DWORD thread) {
  if (thread == 0) return;
  ::EnumThreadWindows(
      thread,
      [](HWND window, LPARAM) -> BOOL {
        wchar_t name[16] = {};
        if (::IsWindowVisible(window) && ::GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770") {
          ::SetForegroundWindow(window);
          return FALSE;
        }
        return TRUE;
      },
      0);
}

void run_entry(Shell& shell, size_t index) {
  const auto& entries = menu_entries();
  if (index >= entries.size()) return;
  const MenuEntry& entry = entries[index];
  if (entry.hide) {
    // The question is asked on this thread (its answer ends the window); a
    // click while it is open brings it forward.
    if (shell.hide_asked) {
      bring_box_forward(::GetCurrentThreadId());
      return;
    }
    shell.hide_asked = true;
    const bool hide = confirm_hide(shell.tray);
    shell.hide_asked = false;
    if (hide) {
      remove_icon(shell);
      ::DestroyWindow(shell.window);
    }
    return;
  }
  if (!entry.action) return;
  Running& running = *shell.running[index];
  if (running.busy.exchange(true)) {
    bring_box_forward(running.thread.load());
    return;
  }
  try {
    std::thread([&shell, &running, action = entry.action] {
      running.thread = ::GetCurrentThreadId();
      run_guarded(action, shell.tray);
      running.thread = 0;
      running.busy = false;
    }).detach();
  } catch (const std::exception&) {
    running.busy = false;
  }
}

void show_menu(Shell& shell) {
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if the owner window
  // is in the foreground while it tracks.
  ::SetForegroundWindow(shell.window);
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const UINT command = static_cast<UINT>(
      ::TrackPopupMenuEx(shell.menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x,
                         at.y, shell.window, nullptr));
  ::PostMessageW(shell.window, WM_NULL, 0, 0);
  if (command >= FIRST_COMMAND) run_entry(shell, command - FIRST_COMMAND);
}

LRESULT CALLBACK window_procedure(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* shell = reinterpret_cast<Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    shell = static_cast<Shell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    shell->window = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
  }
  if (shell) {
    if (msg == TRAY_CALLBACK_MESSAGE && wparam == ICON_UID) {
      switch (LOWORD(lparam)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          show_menu(*shell);
          return 0;
        case WM_LBUTTONDBLCLK:
          // A double click also brings two button-up messages; only the
          // double click itself runs the default item.
          run_entry(*shell, 0);
          return 0;
        default:
          return 0;
      }
    }
    if (msg == shell->taskbar_created && shell->taskbar_created != 0) {
      // The notification area was recreated (the shell restarted): show the
      // icon again.
      add_icon(*shell);
      return 0;
    }
    if (msg == WM_DESTROY) {
      remove_icon(*shell);
      ::PostQuitMessage(0);
      return 0;
    }
  }
  return ::DefWindowProcW(window, msg, wparam, lparam);
}

}  // namespace

bool acquire_single_instance() {
  // The handle stays open for the life of the process: that open handle is
  // what turns away a second tray in this session.
  ::CreateMutexW(nullptr, FALSE, widen(SINGLE_INSTANCE_MUTEX).c_str());
  return ::GetLastError() != ERROR_ALREADY_EXISTS;
}

BoxAnswer message(const std::string& title, const std::string& body, BoxStyle style) {
  return answer_of(::MessageBoxW(nullptr, widen(body).c_str(), widen(title).c_str(), box_flags(style)));
}

int run_tray(const std::string& portal_origin) {
  if (!acquire_single_instance()) return 0;

  // Lives as long as the process: an action's thread may still be closing
  // its box while the window ends the tray.
  Shell& shell = *new Shell;
  for (size_t i = 0; i < menu_entries().size(); ++i) shell.running.push_back(std::make_unique<Running>());
  shell.tray.portal_url = portal_url_from(platform::get_env("KAVREL_PORTAL_URL"), portal_origin);
  shell.tray.identity_folder = public_identity_folder(platform::get_env("PROGRAMDATA"));
  shell.tray.heartbeat_seconds =
      heartbeat_seconds_from(platform::get_env(std::string(common::variable_of("HEARTBEAT_INTERVAL"))));
  shell.tray.agent_running = [] { return task_is_running(); };
  shell.tray.message = message;
  shell.tray.open_browser = [](const std::string& url) {
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
      throw Failure(FailureKind::OSError,
                    "cannot open " + url + ": " + platform::system_error_text(static_cast<DWORD>(result)));
    }
  };

  // The small-icon frame of the icon file; a missing or unreadable file ends
  // the start with status 2, an icon the notification area refuses with 3.
  shell.icon = static_cast<HICON>(::LoadImageW(nullptr, resource_path(ICON_RESOURCE).wstring().c_str(), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                               LR_LOADFROMFILE));
  if (!shell.icon) return 2;
  shell.menu = build_menu();
  if (!shell.menu) return 3;

  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const std::wstring class_name = widen(WINDOW_CLASS);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.lpszClassName = class_name.c_str();
  if (!::RegisterClassExW(&window_class)) return 3;
  // A hidden top-level window (not message-only) so that it can own the
  // popup menu and come to the foreground. Its title is the icon's name.
  if (!::CreateWindowExW(0, class_name.c_str(), widen(ICON_NAME).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                         instance, &shell)) {
    return 3;
  }
  shell.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (!add_icon(shell)) {
    ::DestroyWindow(shell.window);
    return 3;
  }

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ::DestroyMenu(shell.menu);
  ::DestroyIcon(shell.icon);
  return 0;
}

}  // namespace kavrel::tray
