// The tray's portable logic: identity files, texts, the query encoding, the
// agent-process rule and the menu actions against a recording desktop.
#include "tray/actions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>

#include "platform/env.hpp"
#include "platform/failure.hpp"
#include "support/failure_of.hpp"
#include "support/scratch.hpp"
#include "build_info.h"

namespace kt = kavrel::tray;
namespace kp = kavrel::platform;
namespace fs = std::filesystem;
using kavrel::test::failure_kind_of;
using kavrel::test::write_file;

namespace {

// Each test passes a folder name of its own, so no identity file leaks from one test into another;
// "hide" becomes "tray_hide".
fs::path fresh_folder(const std::string& name) { return kavrel::test::fresh_dir("tray_" + name); }

// The dialog text up to the identity part, ending in a blank line. A test appends only the
// identity text, another blank line and the product name.
const std::string STATUS_HEAD_RUNNING = "Estado: Protección activa\nVersión: " KAVREL_TRAY_VERSION
                                        "\nTelemetría: automática cada 60 segundos\n"
                                        "Ejecución: protegida bajo la cuenta SYSTEM\n\n";

// A desktop that records what the actions show and open.
struct Recorder {
  struct Box {
    std::string title, body;
    kt::BoxStyle style;
  };
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  // boxes and opened keep the contents, but only this list shows the order across the different
  // kinds of call.
  std::vector<std::string> events;  // the order of queries, boxes and links
  // Other stands for an answer that is neither Yes nor No; tests that care about the answer set it
  // before the action runs.
  kt::BoxAnswer answer = kt::BoxAnswer::Other;
  bool running = true;

  // The callbacks capture this recorder by pointer, so it must outlive the returned tray and stay
  // where it is. They read running and answer at call time: changing either field later also
  // changes what a tray built earlier reports.
  kt::Tray tray(const fs::path& folder, const std::string& portal = "https://portal.example/") {
    kt::Tray t;
    t.portal_url = portal;
    t.identity_folder = folder;
    t.agent_running = [this] {
      events.push_back("query");
      return running;
    };
    t.message = [this](const std::string& title, const std::string& body, kt::BoxStyle style) {
      events.push_back("box");
      boxes.push_back({title, body, style});
      return answer;
    };
    t.open_browser = [this](const std::string& url) {
      events.push_back("open");
      opened.push_back(url);
    };
    return t;
  }
};

}  // namespace

// Every slash at the end of the portal address goes before "/support.html" is added, so
// ".../app///" gives ".../app/support.html" and an empty address gives just the path. Values are
// form-encoded: a space becomes "+", a real plus "%2B", and "ñ" its two UTF-8 bytes "%C3%B1".
// Empty fields keep their keys, so the query has the same shape for a computer without an
// identity.
TEST(TrayText, SupportLinks) {
  const kt::EnrolmentIdentity sala{"ORG", "17", "Sala de juntas 2"};
  const std::string sala_query = "&organization=ORG&device=17&label=Sala+de+juntas+2";
  const struct {
    std::string portal, mode;
    kt::EnrolmentIdentity identity;
    std::string url;
  } cases[] = {
      {"https://portal.example/", "ticket", sala, "https://portal.example/support.html?mode=ticket" + sala_query},
      {"https://portal.example", "ticket", sala, "https://portal.example/support.html?mode=ticket" + sala_query},
      {"https://portal.example/app///", "remote_assistance", sala,
       "https://portal.example/app/support.html?mode=remote_assistance" + sala_query},
      {"https://portal.example/",
       "ticket",
       {},
       "https://portal.example/support.html?mode=ticket&organization=&device=&label="},
      {"https://p/",
       "ticket",
       {"O&G", "1=1", "a+b ñ"},
       "https://p/support.html?mode=ticket&organization=O%26G&device=1%3D1&label=a%2Bb+%C3%B1"},
      {"https://p/", "ticket", {"", "", " "}, "https://p/support.html?mode=ticket&organization=&device=&label=+"},
      {"", "ticket", {}, "/support.html?mode=ticket&organization=&device=&label="},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::support_url(c.portal, c.mode, c.identity), c.url) << c.portal;
}

// Input that can't be used gives an identity with all fields empty, not an error. Numbers and
// booleans turn into text, null counts as empty, and the last of two equal keys wins. The string
// "0017" keeps its zeros while the number 17 gives "17". A byte order mark, a top level that isn't
// an object, a cut-off object and a byte C3 without its continuation byte each void the whole
// input, even where a valid code stands in it.
TEST(TrayIdentity, IdentityJsonParsing) {
  const kt::EnrolmentIdentity none;
  const struct {
    std::string bytes;
    kt::EnrolmentIdentity want;
  } cases[] = {
      {R"({"organization_code":"org","device_number":"0017","device_label":" Sala ñ "})", {"org", "0017", " Sala ñ "}},
      {R"({"device_number":17,"extra":[1,2]})", {"", "17", ""}},
      {R"({"organization_code":"A","organization_code":"B"})", {"B", "", ""}},
      {R"({"organization_code":null,"device_number":-4,"device_label":true})", {"", "-4", "true"}},
      {"\xEF\xBB\xBF{\"organization_code\":\"ORG\"}", none},
      {R"([{"organization_code":"ORG"}])", none},
      {R"("ORG")", none},
      {R"({"organization_code":"ORG")", none},
      {"{\"organization_code\":\"\xC3\x28\"}", none},
      {"", none},
      // Nested far too deep for any stack: refused without being built.
      {"{\"organization_code\":\"ORG\",\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}", none},
  };
  // The message is cut to 60 bytes because the nested case alone is over 100000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(kt::parse_identity_json(c.bytes), c.want) << c.bytes.substr(0, 60);
}

// Each call reads the file again and keeps nothing from the call before. The second file has no
// number or label, so those come back empty instead of staying "17" and "Sala".
TEST(TrayIdentity, IdentityFileIsReadAfreshAndNeverFails) {
  const fs::path dir = fresh_folder("identity_json");
  EXPECT_EQ(kt::device_identity(dir), kt::EnrolmentIdentity{});
  EXPECT_EQ(kt::device_identity(dir / "missing-folder"), kt::EnrolmentIdentity{});
  write_file(dir / "identity.json", R"({"organization_code":"ORG","device_number":17,"device_label":"Sala"})");
  EXPECT_EQ(kt::device_identity(dir), (kt::EnrolmentIdentity{"ORG", "17", "Sala"}));
  write_file(dir / "identity.json", R"({"organization_code":"NEW"})");
  EXPECT_EQ(kt::device_identity(dir), (kt::EnrolmentIdentity{"NEW", "", ""}));
  // The file has to go first, since a directory can't be created under a name that a file holds.
  fs::remove(dir / "identity.json");
  fs::create_directory(dir / "identity.json");  // exists, but cannot be read as a file
  EXPECT_EQ(kt::device_identity(dir), kt::EnrolmentIdentity{});
}

TEST(TrayIdentity, IdentityTextOfTheStatusDialog) {
  const fs::path dir = fresh_folder("identity_txt");
  EXPECT_EQ(kt::identity_text(dir), "Identidad no disponible");
  write_file(dir / "identity.txt", "");
  EXPECT_EQ(kt::identity_text(dir), "");
  write_file(dir / "identity.txt", "\r\n\r\n Equipo: SALA-02\n\nOficina\t\n\n");
  EXPECT_EQ(kt::identity_text(dir), "Equipo: SALA-02\n\nOficina");
  write_file(dir / "identity.txt", "Equipo \xC3\x28");
  EXPECT_EQ(failure_kind_of([&] { kt::identity_text(dir); }), "UnicodeDecodeError") << "invalid UTF-8 accepted";
}

TEST(TrayText, DialogTexts) {
  EXPECT_EQ(kt::status_text(true, "Equipo 1", 60), STATUS_HEAD_RUNNING + "Equipo 1\n\nKavrel IT Management Platform");
  EXPECT_EQ(kt::status_text(false, "Identidad no disponible", 60),
            "Estado: Agente detenido o iniciando\nVersión: " KAVREL_TRAY_VERSION
            "\nTelemetría: automática cada 60 segundos\n"
            "Ejecución: protegida bajo la cuenta SYSTEM\n\nIdentidad no disponible\n\nKavrel IT Management Platform");
  EXPECT_NE(kt::status_text(true, "", 60).find("SYSTEM\n\n\n\nKavrel IT Management Platform"), std::string::npos);
  EXPECT_EQ(kt::status_style(true), kt::BoxStyle::Information);
  EXPECT_EQ(kt::status_style(false), kt::BoxStyle::Warning);

  EXPECT_EQ(kt::identity_dialog_text({}),
            "Organización: No disponible\nDispositivo: No disponible\nNombre: No disponible");
  EXPECT_EQ(kt::identity_dialog_text({"ORG", "17", " "}), "Organización: ORG\nDispositivo: 17\nNombre:  ");
  EXPECT_EQ(kt::about_text(), "Kavrel IT Management Platform\nAgente para Windows " KAVREL_TRAY_VERSION
                              "\n\n"
                              "Monitoreo, inventario y administración remota de activos.");
  EXPECT_EQ(kt::hide_question(),
            "¿Desea ocultar el icono de Kavrel?\n\nEl servicio de protección continuará funcionando.");
  EXPECT_EQ(std::string(kt::TOOLTIP), "Kavrel Agent — Protección activa");
}

// The agent counts as running only when the exit code is 0 and the output holds the full program
// name, in upper or lower case. The exit code alone isn't enough, because the "no tasks" message
// also comes with 0. A failed query counts as not running even when its output names the agent.
// Bytes that aren't valid UTF-8, such as FF FE before the row, must not hide the match.
TEST(TrayQuery, TasklistOutputRule) {
  const std::string row = "\"kavrel_agent.exe\",\"4242\",\"Services\",\"0\",\"12.345 K\"\r\n";
  const struct {
    std::uint32_t exit_code;
    std::string output;
    bool running;
  } cases[] = {
      {0, row, true},
      {0, "\"KAVREL_AGENT.EXE\",\"1\"", true},
      {0, "\xFF\xFE" + row, true},
      {0, "INFO: No tasks are running which match the given criteria.\r\n", false},
      {0, "", false},
      {1, row, false},
      {0xC0000005u, row, false},
      {0, "\"kavrel_agent.ex\",\"1\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::agent_runs_from(c.exit_code, c.output), c.running) << c.output;
  // The arguments go as separate list items, so the filter with its spaces is one item and carries
  // no quotes of its own.
  EXPECT_EQ(kt::tasklist_arguments(),
            (std::vector<std::string>{"/FI", "IMAGENAME eq kavrel_agent.exe", "/FO", "CSV", "/NH"}));
}

TEST(TrayValues, PortalUrlIdentityFolderAndResources) {
  EXPECT_EQ(kt::portal_url_from(std::nullopt, "https://portal.kavrel.net"), "https://portal.kavrel.net/");
  EXPECT_EQ(kt::portal_url_from(std::string(), "https://portal.kavrel.net"), "");
  EXPECT_EQ(kt::portal_url_from(std::string("  https://x.example  "), "https://o"), "  https://x.example  ");

  // Unset or empty: the system's own program data folder, never a relative path.
  for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(kt::public_identity_folder(unset), kp::known_program_data_directory() / "KavrelAgent" / "public");
  EXPECT_EQ(kt::public_identity_folder(std::string("D:\\Datos ñ")),
            kp::to_path("D:\\Datos ñ") / "KavrelAgent" / "public");

  EXPECT_EQ(kt::resource_path("assets/kavrel-mark.ico"),
            kp::executable_path().parent_path() / "assets" / "kavrel-mark.ico");
}

// The status names the interval the agent keeps for the configured value:
// raised to the floor, the default when unset or refused by the agent.
TEST(TrayText, StatusNamesTheConfiguredHeartbeat) {
  const std::pair<std::optional<std::string>, long long> cases[] = {
      {std::nullopt, 60}, {"120", 120}, {" 45 ", 45}, {"5", 30}, {"-1", 30}, {"", 60}, {"1m", 60},
  };
  for (const auto& [value, seconds] : cases)
    EXPECT_EQ(kt::heartbeat_seconds_from(value), seconds) << value.value_or("<unset>");
  EXPECT_NE(kt::status_text(true, "x", 120).find("\nTelemetría: automática cada 120 segundos\n"), std::string::npos);

  const fs::path dir = fresh_folder("status_interval");
  Recorder r;
  kt::Tray tray = r.tray(dir);
  tray.heartbeat_seconds = 300;
  kt::show_status(tray);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_NE(r.boxes[0].body.find("cada 300 segundos"), std::string::npos) << r.boxes[0].body;
}

TEST(TrayActions, DialogsAndLinksThroughTheDesktop) {
  const fs::path dir = fresh_folder("actions");
  write_file(dir / "identity.txt", "\n Equipo 7 \n");
  write_file(dir / "identity.json", R"({"organization_code":"ORG","device_number":17,"device_label":"Sala & 2"})");
  Recorder r;
  // The two slashes at the end tell the link builders apart: the support links drop them, while
  // opening the portal passes the address on untouched.
  const kt::Tray tray = r.tray(dir, "https://portal.example//");

  kt::show_status(tray);
  // The tray is const, yet its next query answers false, because the callback reads this field
  // through the recorder.
  r.running = false;
  kt::menu_entries()[0].action(tray);  // the default item is the status dialog
  // A fatal check, since the lines below index into the list.
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_EQ(r.boxes[0].title, "Kavrel Agent");
  EXPECT_EQ(r.boxes[0].body, STATUS_HEAD_RUNNING + "Equipo 7\n\nKavrel IT Management Platform");
  EXPECT_EQ(r.boxes[0].style, kt::BoxStyle::Information);
  EXPECT_EQ(r.boxes[1].style, kt::BoxStyle::Warning);
  // One query per status dialog, made before its box so that the state shown is current.
  EXPECT_EQ(r.events, (std::vector<std::string>{"query", "box", "query", "box"}));

  kt::show_device_identity(tray);
  EXPECT_EQ(r.boxes[2].title, "Identificación de Kavrel");
  EXPECT_EQ(r.boxes[2].body, "Organización: ORG\nDispositivo: 17\nNombre: Sala & 2");
  EXPECT_EQ(r.boxes[2].style, kt::BoxStyle::Information);
  kt::show_about(tray);
  EXPECT_EQ(r.boxes[3].title, "Acerca de Kavrel");
  EXPECT_EQ(r.boxes[3].style, kt::BoxStyle::Information);

  kt::create_ticket(tray);
  kt::request_remote_assistance(tray);
  kt::open_portal(tray);
  // The "&" in the label must arrive as "%26"; left as it is, it would end the label and start a
  // new parameter.
  EXPECT_EQ(
      r.opened,
      (std::vector<std::string>{
          "https://portal.example/support.html?mode=ticket&organization=ORG&device=17&label=Sala+%26+2",
          "https://portal.example/support.html?mode=remote_assistance&organization=ORG&device=17&label=Sala+%26+2",
          "https://portal.example//"}));

  // Identity files changed or gone: the next choice shows it.
  fs::remove(dir / "identity.txt");
  // Valid JSON but not an object, so all three fields come out empty, just as with a missing file.
  write_file(dir / "identity.json", "[]");
  kt::show_status(tray);
  EXPECT_NE(r.boxes.back().body.find("\n\nIdentidad no disponible\n\n"), std::string::npos);
  kt::show_device_identity(tray);
  EXPECT_EQ(r.boxes.back().body, "Organización: No disponible\nDispositivo: No disponible\nNombre: No disponible");
  kt::create_ticket(tray);
  EXPECT_EQ(r.opened.back(), "https://portal.example/support.html?mode=ticket&organization=&device=&label=");
}

TEST(TrayActions, FailuresEndTheActionBeforeItsDialog) {
  const fs::path dir = fresh_folder("action_failures");
  Recorder r;
  kt::Tray tray = r.tray(dir);
  // Replaces only the query. It records no event, so what the recorder holds at the end comes from
  // the second attempt.
  tray.agent_running = []() -> bool {
    throw kavrel::Failure(kavrel::FailureKind::TimeoutError, "query passed its limit");
  };
  EXPECT_THROW(kt::show_status(tray), kavrel::Failure);
  // The byte FF can't occur in UTF-8, so reading the identity text throws after the query has
  // already been answered.
  write_file(dir / "identity.txt", "\xFF");
  // A new tray brings back the recording query in place of the one that throws.
  tray = r.tray(dir);
  EXPECT_THROW(kt::show_status(tray), kavrel::Failure);
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_EQ(r.events, (std::vector<std::string>{"query"}));  // the query runs before the file is read
  // A failure to open the browser passes through the action to its caller.
  tray.open_browser = [](const std::string&) { throw kavrel::Failure(kavrel::FailureKind::OSError, "no browser"); };
  EXPECT_THROW(kt::open_portal(tray), kavrel::Failure);
}

TEST(TrayActions, HideQuestionAndMenu) {
  const fs::path dir = fresh_folder("hide");
  const struct {
    kt::BoxAnswer answer;
    bool hides;
  } answers[] = {{kt::BoxAnswer::Yes, true},
                 {kt::BoxAnswer::No, false},
                 {kt::BoxAnswer::None, false},
                 {kt::BoxAnswer::Other, false}};
  // Only Yes hides the icon. A box that gave no answer, or an unexpected one, leaves it in place.
  for (const auto& a : answers) {
    // A new recorder for each answer keeps the count of boxes at one per round.
    Recorder r;
    r.answer = a.answer;
    EXPECT_EQ(kt::confirm_hide(r.tray(dir)), a.hides) << static_cast<int>(a.answer);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].title, "Kavrel Agent");
    EXPECT_EQ(r.boxes[0].style, kt::BoxStyle::WarningYesNo);
  }

  std::vector<std::string> texts;
  for (const auto& entry : kt::menu_entries()) {
    texts.push_back(entry.text);
    // Exactly the separators, which have an empty text, and the hide entry have no action. Whoever
    // runs the menu must therefore check for a null action and treat the hide flag separately.
    EXPECT_EQ(entry.action == nullptr, entry.text.empty() || entry.hide) << entry.text;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Estado y protección", "Identificación del equipo", "",
                                             "Levantar un ticket", "Solicitar asistencia remota", "",
                                             "Abrir portal Kavrel", "", "Acerca de Kavrel", "Ocultar icono"}));
  // The positions count the separators at 2, 5 and 7, so "Levantar un ticket" is entry 3 although
  // it is the third command. Inserting an entry shifts every index below it.
  EXPECT_EQ(kt::menu_entries()[0].action, &kt::show_status);
  EXPECT_EQ(kt::menu_entries()[1].action, &kt::show_device_identity);
  EXPECT_EQ(kt::menu_entries()[3].action, &kt::create_ticket);
  EXPECT_EQ(kt::menu_entries()[4].action, &kt::request_remote_assistance);
  EXPECT_EQ(kt::menu_entries()[6].action, &kt::open_portal);
  EXPECT_EQ(kt::menu_entries()[8].action, &kt::show_about);
  EXPECT_TRUE(kt::menu_entries()[9].hide);
}
