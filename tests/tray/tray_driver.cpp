// Drives the real tray in a Wine desktop through one whole session and checks
// what the user would see: start, a refused second start, the default item,
// the menu, every dialog (caption, text, buttons, icon), the links handed to
// the browser and the hide question answered No and then Yes.
//
//   tray_driver.exe RUN_DIR
//
// RUN_DIR (a Windows path) is prepared by tray_gui_test.sh: "double\" is the
// tasklist double's control folder, "browser.log" collects the addresses that
// reach xdg-open, "shots\" is where NAME.req asks the script for a screenshot
// (content "shot" or "hover") and NAME.done reports it taken. The identity
// files are written to the prefix's own public identity folder. Prints one
// line per check; exits 0 when every check passed.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wide_text.hpp"
#include "build_info.h"

namespace fs = std::filesystem;
using kavrel::platform::narrow;
using kavrel::platform::widen;

namespace {

constexpr UINT TRAY_CALLBACK = WM_APP + 1;
constexpr const wchar_t* TRAY_CLASS = L"KavrelAgentTrayWindow";
constexpr DWORD WAIT_MS = 20000;

int failures = 0;
fs::path run_dir;

void check(bool ok, const std::string& what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void check_equal(const std::string& actual, const std::string& expected, const std::string& what) {
  check(actual == expected, what, actual == expected ? "" : "got " + quoted(actual) + ", want " + quoted(expected));
}

bool wait_for(const std::function<bool()>& ready, DWORD ms = WAIT_MS) {
  const ULONGLONG end = ::GetTickCount64() + ms;
  while (!ready()) {
    if (::GetTickCount64() > end) return false;
    ::Sleep(50);
  }
  return true;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asks the script for a screenshot and waits until it is taken.
void screenshot(const std::string& name, const std::string& kind = "shot") {
  const fs::path shots = run_dir / "shots";
  write_file(shots / (name + ".tmp"), kind);
  fs::rename(shots / (name + ".tmp"), shots / (name + ".req"));
  check(wait_for([&] { return fs::exists(shots / (name + ".done")); }, 30000), "screenshot " + name);
}

HWND tray_window() { return ::FindWindowW(TRAY_CLASS, nullptr); }

void post_icon_event(UINT mouse_message) { ::PostMessageW(tray_window(), TRAY_CALLBACK, 1, mouse_message); }

HWND visible_menu() {
  HWND menu = ::FindWindowW(L"#32768", nullptr);
  return menu && ::IsWindowVisible(menu) ? menu : nullptr;
}

bool open_menu(const std::string& shot = {}) {
  post_icon_event(WM_RBUTTONUP);
  const bool open = wait_for([] { return visible_menu() != nullptr; });
  check(open, "menu opens on the icon's right click");
  if (open && !shot.empty()) screenshot(shot);
  return open;
}

// Chooses the menu's position-th command (separators are skipped by the
// keyboard, so 1 is "Estado y protección" and 7 is "Ocultar icono").
void choose(int position, const std::string& shot = {}) {
  if (!open_menu(shot)) return;
  HWND menu = visible_menu();
  for (int i = 0; i < position; ++i) ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  check(wait_for([] { return visible_menu() == nullptr; }), "menu closes after the choice");
}

struct Box {
  HWND window = nullptr;
  std::string text;
  std::vector<int> buttons;
  std::string icon;  // "information", "warning", "other" or "none"
};

// The icon of a message box told apart by its colours, read back from the
// screen: the warning sign is yellow, the information sign blue.
std::string icon_kind(HWND icon) {
  RECT r;
  ::GetWindowRect(icon, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return "none";
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  int yellow = 0, blue = 0;
  const auto* px = static_cast<const unsigned char*>(bits);
  for (int i = 0; i < w * h; ++i) {
    const int b = px[4 * i], g = px[4 * i + 1], red = px[4 * i + 2];
    if (red > 180 && g > 140 && b < 110) ++yellow;
    if (b > 150 && red < 110) ++blue;
  }
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (yellow > 20 && yellow > blue) return "warning";
  if (blue > 20 && blue > yellow) return "information";
  return "other";
}

Box read_box(HWND window) {
  Box box;
  box.window = window;
  box.icon = "none";
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM param) -> BOOL {
        auto& b = *reinterpret_cast<Box*>(param);
        wchar_t cls[64] = {};
        ::GetClassNameW(child, cls, 64);
        const LONG style = ::GetWindowLongW(child, GWL_STYLE);
        if (_wcsicmp(cls, L"Button") == 0 && (style & WS_VISIBLE)) {
          b.buttons.push_back(::GetDlgCtrlID(child));
        } else if (_wcsicmp(cls, L"Static") == 0) {
          if ((style & SS_TYPEMASK) == SS_ICON) {
            b.icon = icon_kind(child);
          } else {
            const int n = ::GetWindowTextLengthW(child);
            std::wstring text(static_cast<size_t>(n) + 1, L'\0');
            ::GetWindowTextW(child, text.data(), n + 1);
            text.resize(static_cast<size_t>(n));
            if (!text.empty()) b.text = narrow(text);
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&box));
  return box;
}

HWND find_box(const std::string& caption) {
  HWND w = ::FindWindowW(L"#32770", widen(caption).c_str());
  return w && ::IsWindowVisible(w) ? w : nullptr;
}

// Waits for the box with this caption, checks it, screenshots it and presses
// `button` on it.
void answer_box(const std::string& caption, const std::string& text, const std::vector<int>& buttons,
                const std::string& icon, int button, const std::string& shot) {
  HWND window = nullptr;
  const bool shown = wait_for([&] { return (window = find_box(caption)) != nullptr; });
  check(shown, "message box " + quoted(caption) + " shows");
  if (!shown) return;
  // The icon is read back from the screen: give the box time to paint.
  Box box;
  wait_for(
      [&] {
        box = read_box(window);
        return box.icon == "information" || box.icon == "warning";
      },
      5000);
  check_equal(box.text, text, "text of " + shot);
  std::string got, want;
  for (int id : box.buttons) got += std::to_string(id) + " ";
  for (int id : buttons) want += std::to_string(id) + " ";
  check_equal(got, want, "buttons of " + shot);
  check_equal(box.icon, icon, "icon of " + shot);
  screenshot(shot);
  ::SendMessageW(::GetDlgItem(window, button), BM_CLICK, 0, 0);
  check(wait_for([&] { return !::IsWindow(window); }), shot + " closes on its button");
}

// How many visible message boxes have this caption.
int count_boxes(const std::string& caption) {
  struct Search {
    std::wstring caption;
    int found = 0;
  } search{widen(caption)};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[16] = {}, title[256] = {};
        if (::IsWindowVisible(window) && ::GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770" &&
            ::GetWindowTextW(window, title, 256) >= 0 && s->caption == title)
          ++s->found;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The tray's window answers a message within a second.
bool tray_answers() {
  DWORD_PTR ignored = 0;
  return ::SendMessageTimeoutW(tray_window(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &ignored) != 0;
}

// The addresses that reached the browser so far, one a line.
std::vector<std::string> browser_calls() {
  std::vector<std::string> lines;
  std::string all = read_file(run_dir / "browser.log"), line;
  for (char c : all) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

void expect_browser(size_t count, const std::string& url, const std::string& what) {
  const bool arrived = wait_for([&] { return browser_calls().size() >= count; });
  check(arrived, what + " reaches the browser");
  if (arrived) check_equal(browser_calls()[count - 1], url, what + " address");
}

struct Started {
  HANDLE process = nullptr;
};

Started start(const fs::path& program) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + program.wstring() + L"\"";
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    check(false, "start " + program.string(), kavrel::platform::system_error_text(::GetLastError()));
    return {};
  }
  ::CloseHandle(pi.hThread);
  return {pi.hProcess};
}

// The exit status, or -1 when the process has not ended within `ms`.
long long wait_exit(HANDLE process, DWORD ms) {
  if (!process || ::WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

std::string status_box_text(const std::string& state) {
  return "Estado: " + state +
         "\nVersión: " KAVREL_TRAY_VERSION
         "\nTelemetría: automática cada 60 segundos\nEjecución: protegida bajo la cuenta SYSTEM"
         "\n\nEquipo: SALA-02\r\n\r\nOficina central\n\nKavrel IT Management Platform";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_driver RUN_DIR\n");
    return 2;
  }
  run_dir = fs::path(argv[1]);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path tray_exe = fs::path(self).parent_path() / "kavrel_tray.exe";

  // The computer's set-up leaves the identity files; blank lines around the
  // text go, the blank line inside stays.
  wchar_t programdata[MAX_PATH] = {};
  ::GetEnvironmentVariableW(L"PROGRAMDATA", programdata, MAX_PATH);
  const fs::path identity = fs::path(programdata) / L"KavrelAgent" / L"public";
  write_file(identity / "identity.txt",
             "\r\n \xC2\xA0"
             "Equipo: SALA-02\r\n\r\nOficina central\r\n\t\r\n");
  write_file(identity / "identity.json",
             R"({"organization_code":"ORG","device_number":17,"device_label":"Sala de juntas & co = 1+1 ñ"})");
  // First query: the agent runs; second: the output names it but tasklist
  // fails, which counts as not running.
  const std::string agent_row = R"("kavrel_agent.exe","4242","Services","0","12.345 K")"
                                "\r\n";
  write_file(run_dir / "double" / "tasklist.1.reply.json", nlohmann::json{{"stdout", agent_row}}.dump());
  write_file(run_dir / "double" / "tasklist.2.reply.json",
             nlohmann::json{{"stdout", agent_row}, {"exit_code", 1}}.dump());
  ::SetEnvironmentVariableW(L"KAVREL_DOUBLE_DIR", (run_dir / "double").c_str());
  const std::string portal = "https://portal.example.test/base//";
  ::SetEnvironmentVariableW(L"KAVREL_PORTAL_URL", widen(portal).c_str());

  // Start, then a second start that must leave at once with status 0.
  const Started tray = start(tray_exe);
  check(wait_for([] { return tray_window() != nullptr; }), "tray window appears");
  if (!tray.process || !tray_window()) return 1;
  screenshot("icon-tooltip", "hover");
  const Started second = start(tray_exe);
  check_equal(std::to_string(wait_exit(second.process, WAIT_MS)), "0", "second start exits at once with status");
  check(wait_exit(tray.process, 0) == -1 && tray_window() != nullptr, "first tray stays after the second start");

  // The default item: a double click on the icon opens the status dialog.
  post_icon_event(WM_LBUTTONDOWN);
  post_icon_event(WM_LBUTTONUP);
  post_icon_event(WM_LBUTTONDBLCLK);
  post_icon_event(WM_LBUTTONUP);
  answer_box("Kavrel Agent", status_box_text("Protección activa"), {IDOK}, "information", IDOK, "status-running");
  const nlohmann::json call =
      nlohmann::json::parse(read_file(run_dir / "double" / "tasklist.1" / "call.json"), nullptr, false);
  const std::vector<std::string> want_args = {"/FI", "IMAGENAME eq kavrel_agent.exe", "/FO", "CSV", "/NH"};
  std::vector<std::string> args;
  if (call.is_object() && call["argv"].is_array()) args = call["argv"].get<std::vector<std::string>>();
  if (!args.empty()) args.erase(args.begin());
  check(args == want_args, "tasklist arguments", call.dump());
  check(!fs::exists(run_dir / "double" / "tasklist.2"), "one query per status dialog");

  // "Estado y protección" from the menu: the agent counts as not running.
  choose(1, "menu");
  answer_box("Kavrel Agent", status_box_text("Agente detenido o iniciando"), {IDOK}, "warning", IDOK, "status-stopped");

  choose(2);
  answer_box("Identificación de Kavrel", "Organización: ORG\nDispositivo: 17\nNombre: Sala de juntas & co = 1+1 ñ",
             {IDOK}, "information", IDOK, "identity");

  const std::string query = "&organization=ORG&device=17&label=Sala+de+juntas+%26+co+%3D+1%2B1+%C3%B1";
  choose(3);
  expect_browser(1, "https://portal.example.test/base/support.html?mode=ticket" + query, "ticket link");
  choose(4);
  expect_browser(2, "https://portal.example.test/base/support.html?mode=remote_assistance" + query,
                 "remote assistance link");
  choose(5);
  expect_browser(3, portal, "portal link");

  choose(6);
  answer_box("Acerca de Kavrel",
             "Kavrel IT Management Platform\nAgente para Windows " KAVREL_TRAY_VERSION
             "\n\n"
             "Monitoreo, inventario y administración remota de activos.",
             {IDOK}, "information", IDOK, "about");

  // A slow query (3 s): the icon keeps answering meanwhile, and clicks on
  // the same action while it queries or while its box is open bring no
  // second box (nor a second query).
  write_file(run_dir / "double" / "tasklist.3.reply.json",
             nlohmann::json{{"stdout", agent_row}, {"sleep_ms", 3000}}.dump());
  post_icon_event(WM_LBUTTONDBLCLK);
  ::Sleep(300);
  check(tray_answers(), "the icon answers while the agent is queried");
  post_icon_event(WM_LBUTTONDBLCLK);
  choose(1);
  check(wait_for([] { return find_box("Kavrel Agent") != nullptr; }), "the slow status box shows");
  ::Sleep(1000);
  post_icon_event(WM_LBUTTONDBLCLK);
  choose(1);
  ::Sleep(1500);
  check_equal(std::to_string(count_boxes("Kavrel Agent")), "1", "status boxes open after four more clicks");
  answer_box("Kavrel Agent", status_box_text("Protección activa"), {IDOK}, "information", IDOK, "status-slow");
  ::Sleep(1000);
  check_equal(std::to_string(count_boxes("Kavrel Agent")), "0", "status boxes left after the answer");
  check(!fs::exists(run_dir / "double" / "tasklist.4"), "one query for the clicks on an open status");

  const std::string question =
      "¿Desea ocultar el icono de Kavrel?\n\nEl servicio de protección continuará funcionando.";
  choose(7);
  answer_box("Kavrel Agent", question, {IDYES, IDNO}, "warning", IDNO, "hide-question");
  ::Sleep(500);
  check(wait_exit(tray.process, 0) == -1 && tray_window() != nullptr, "No keeps the tray");
  choose(7);
  answer_box("Kavrel Agent", question, {IDYES, IDNO}, "warning", IDYES, "hide-question-yes");
  check_equal(std::to_string(wait_exit(tray.process, WAIT_MS)), "0", "Yes ends the tray with status");
  check(tray_window() == nullptr, "tray window gone after Yes");
  check_equal(std::to_string(browser_calls().size()), "3", "addresses handed to the browser in all");

  std::printf("%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
