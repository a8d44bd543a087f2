// kavrel_dev_portal: the development portal for people.
//   serve  runs the portal on loopback and prints what arrives;
//   queue  queues a task for devices of the running portal;
//   tasks  lists the tasks of the running portal, or waits for one's outcome.
#include "tools/dev_portal/portal.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
namespace dp = kavrel::devportal;

namespace {

// Telemetry reports kept per device (each also saved as a file).
constexpr std::size_t TELEMETRY_KEPT = 100;

// Local wall-clock time as HH:MM:SS, put before each event line that the portal reports.
// localtime_r fills a buffer of the caller's own, so server threads can format times at once
// without sharing one.
std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%H:%M:%S");
  return out.str();
}

// 24 random bytes written as 48 hexadecimal digits, so the token can go into a URL, a header or a
// text file as it is.
std::string new_secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::ostringstream out;
  // The width lasts for one output only and is set again for each byte; it keeps the leading zero,
  // so 10 becomes "0a". Without int() the byte would be printed as a character.
  for (const unsigned char b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int(b);
  return out.str();
}

void write_private(const fs::path& path, const std::string& text) {
  // The mode given to open counts only when the file is created; fchmod gives 0600 to a file left
  // by an earlier run as well. O_TRUNC drops that file's old text.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  ::fchmod(fd, 0600);
  // A short write counts as a failure. The result is kept until the descriptor is closed, so the
  // throw below does not leak it.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// SHA-256 of a file in lower-case hexadecimal, read in pieces.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> piece(1 << 20);
  // The last, partly filled read sets the stream's fail state but still delivers bytes, which
  // gcount() reports. A file of 2.5 MiB gives two full pieces, then half a piece, then a read of
  // nothing that ends the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, piece.data(), static_cast<size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::ostringstream out;
  for (unsigned int i = 0; i < length; ++i) out << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return out.str();
}

// Every download on offer with its URL and digest, so that an "update_agent"
// task can be queued for it.
void print_downloads(const dp::Portal& portal, const fs::path& downloads) {
  // Looks only at the top level of the folder, where serve() puts the installers; files in
  // subfolders are not printed.
  for (const auto& entry : fs::directory_iterator(downloads)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    std::cout << "  download          " << portal.download_origin() << dp::DOWNLOADS_PREFIX << name << "\n"
              << "    sha256          " << file_sha256(entry.path()) << "\n";
  }
}

int serve(int port, const fs::path& state_dir, const std::string& device_token,
          const std::vector<std::string>& installers, const std::string& download_origin, bool fresh,
          const std::string& listen, const std::vector<std::string>& names) {
  // Signals are taken by sigwait below: block them before any thread starts,
  // so that the server's threads inherit the mask.
  // A shell starts background programs with SIGINT ignored; Ctrl-C must
  // still stop the portal.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const fs::path state = fs::absolute(state_dir);
  const fs::path database = state / "portal.sqlite3";
  if (fresh)
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
  fs::create_directories(state / "downloads");
  fs::create_directories(state / "reports");
  // Installers on offer under /downloads/, by their own file names.
  for (const auto& installer : installers)
    fs::copy_file(installer, state / "downloads" / fs::path(installer).filename(),
                  fs::copy_options::overwrite_existing);
  const dp::Certificates certs = dp::ensure_certificates(state / "certs", names);
  const std::string admin_token = new_secret();
  write_private(state / "admin-token", admin_token + "\n");

  dp::PortalOptions options;
  options.port = port;
  options.host = listen;
  options.server = certs.server;
  options.downloads_dir = state / "downloads";
  options.reports_dir = state / "reports";
  options.device_token = device_token;
  options.admin_token = admin_token;
  options.database = database;
  options.telemetry_kept = TELEMETRY_KEPT;
  options.download_origin =
      !download_origin.empty()
          ? download_origin
          : "https://" + (names.empty() ? std::string("localhost") : names.front()) + ":" + std::to_string(port);
  options.on_event = [](const std::string& line) { std::cout << now_text() << "  " << line << std::endl; };
  dp::Portal portal(std::move(options));

  std::cout << "Development portal on " << portal.url("/")
            << (listen == "127.0.0.1" ? std::string("  (loopback only)") : "  (listening on " + listen + ")");
  for (const auto& name : names) std::cout << "  also " << portal.url("/", name);
  std::cout << "\n"
            << "  page              " << portal.url("/#token=" + admin_token)
            << "  (the link carries the admin token; the browser must trust the CA)\n"
            << "  admin token       " << (state / "admin-token").string() << "\n"
            << "  telemetry URL     " << portal.telemetry_url() << "\n"
            << "  KAVREL_CA_BUNDLE=" << certs.ca.cert.string() << "\n"
            << "  downloads         " << (state / "downloads").string() << "  (GET /downloads/NAME)\n"
            << "  reports saved in  " << (state / "reports").string() << "\n"
            << "  state             " << database.string() << "  (devices, reports and tasks; --fresh forgets them)\n"
            << "  download origin   " << portal.download_origin()
            << "  (update_agent needs an agent built with -DKAVREL_PORTAL_ORIGIN=" << portal.download_origin() << ")\n";
  print_downloads(portal, state / "downloads");
  std::cout << (device_token.empty() ? std::string("  any device token is accepted\n")
                                     : "  device token      required: X-Device-Token must match\n")
            << "Ctrl-C stops the portal." << std::endl;

  int signal_number = 0;
  sigwait(&signals, &signal_number);
  std::cout << "Stopping the development portal." << std::endl;
  portal.stop();
  return 0;
}

// The running portal's admin side, with the admin token of its state folder.
class AdminClient {
 public:
  AdminClient(int port, const fs::path& state_dir, const char* command)
      : state_(fs::absolute(state_dir)), client_("127.0.0.1", port), port_(port), command_(command) {
    // A file that cannot be opened leaves the token empty, just like an empty first line, so one
    // check covers both.
    std::ifstream token_file(state_ / "admin-token");
    std::getline(token_file, token_);
    if (token_.empty())
      throw std::runtime_error(std::string(command) + ": no admin token in " + (state_ / "admin-token").string() +
                               " (is the portal running? --state names its folder)");
    // Checks the server against the CA in this state folder, not the system's list. A --state that
    // belongs to another portal therefore fails here or at the token.
    client_.set_ca_cert_path((state_ / "certs" / "ca.pem").c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_connection_timeout(5, 0);
    client_.set_read_timeout(10, 0);
  }

  // The answer's JSON; throws with the portal's reason on any failure.
  dp::ordered_json call(const std::string& method, const std::string& path, const dp::ordered_json& body = nullptr) {
    const httplib::Headers headers{{dp::ADMIN_TOKEN_HEADER, token_}};
    // Every method but "POST" is sent as a GET, and the body is then ignored.
    const auto res = method == "POST" ? client_.Post(path.c_str(), headers, body.dump(), "application/json")
                                      : client_.Get(path.c_str(), headers);
    if (!res)
      throw std::runtime_error(command_ + ": no answer from https://127.0.0.1:" + std::to_string(port_) + " (" +
                               httplib::to_string(res.error()) + ")");
    // Parsing without exceptions gives a discarded value for bad JSON. The status is looked at
    // first, so a refusal that is not JSON is still shown with its number and raw text.
    const auto answer = dp::ordered_json::parse(res->body, nullptr, false);
    if (res->status != 200) {
      // The portal's refusals carry their reason in "detail". dump() keeps the quotes: queue: the
      // portal refused with 403: "admin token refused".
      const std::string why = answer.is_object() && answer.contains("detail") ? answer["detail"].dump() : res->body;
      throw std::runtime_error(command_ + ": the portal refused with " + std::to_string(res->status) + ": " + why);
    }
    if (answer.is_discarded()) throw std::runtime_error(command_ + ": the portal's answer is not JSON");
    return answer;
  }

 private:
  fs::path state_;
  httplib::SSLClient client_;
  int port_;
  std::string command_;
  // Never empty once the constructor is done. It is read once, so a portal restarted during a long
  // wait refuses the next call, and the wait ends with an error.
  std::string token_;
};

// A JSON value for display: null becomes empty text, a string loses its quotes, and anything else
// is dumped, so the number 0 becomes "0".
std::string text_of(const dp::ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Builds the task, posts it once for all the devices and prints a line for each. Returns 2 for a
// malformed parameter, before the portal is contacted; a refusal by the portal throws.
int queue(int port, const fs::path& state_dir, const std::string& org, const std::vector<std::string>& devices,
          const std::string& action, const std::string& id, const std::vector<std::string>& params,
          const std::vector<std::string>& json_params) {
  dp::ordered_json task = dp::ordered_json::object();
  // Left out when empty, because the portal numbers a task only if it names no id.
  if (!id.empty()) task["id"] = id;
  task["action"] = action;
  dp::ordered_json parameters = dp::ordered_json::object();
  for (const auto& p : params) {
    const auto eq = p.find('=');
    // Only the first "=" divides, so "filter=a=b" gives the value "a=b". "name=" is an empty text,
    // while "=x" has no name and is refused.
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "queue: --param needs NAME=VALUE, not '" << p << "'\n";
      return 2;
    }
    // The value stays text: "count=5" gives "5" here but the number 5 with --param-json. A name
    // given twice keeps its last value.
    parameters[p.substr(0, eq)] = p.substr(eq + 1);
  }
  for (const auto& p : json_params) {
    const auto eq = p.find('=');
    // Without "=", eq + 1 would wrap round to 0 and the whole argument would be parsed. The null
    // used instead does not count as discarded, so the check below tests eq as well.
    const auto value =
        eq == std::string::npos ? dp::ordered_json() : dp::ordered_json::parse(p.substr(eq + 1), nullptr, false);
    if (eq == std::string::npos || eq == 0 || value.is_discarded()) {
      std::cerr << "queue: --param-json needs NAME=JSON, not '" << p << "'\n";
      return 2;
    }
    // Comes after the text parameters, so a JSON one of the same name replaces the text.
    parameters[p.substr(0, eq)] = value;
  }
  task["parameters"] = parameters;
  dp::ordered_json targets = dp::ordered_json::array();
  for (const auto& device : devices) targets.push_back({{"organization_code", org}, {"device_number", device}});
  AdminClient admin(port, state_dir, "queue");
  // The list form is used even for one device, because the portal then answers with "results"; the
  // single form would return a bare object.
  const auto answer = admin.call("POST", "/dev/queue", {{"devices", targets}, {"task", task}});
  for (const auto& result : answer.value("results", dp::ordered_json::array())) {
    // Warnings go to stderr, so stdout holds just the queued lines. The task has been queued all
    // the same.
    if (result.contains("warning"))
      std::cerr << "queue: warning: " << text_of(result["warning"]) << " (a typo? the task waits for it)\n";
    // "queued" is the task as the portal holds it, including an id it numbered itself; that id is
    // what "tasks --wait" needs.
    std::cout << "queued for " << text_of(result["organization_code"]) << "/" << text_of(result["device_number"])
              << ": " << result["queued"].dump() << std::endl;
  }
  return 0;
}

// One row of /dev/api/tasks as a line. The portal fills every key, with null where nothing has
// happened yet, so the keys are read without a check.
std::string task_line(const dp::ordered_json& t) {
  std::string line = text_of(t["organization_code"]) + "/" + text_of(t["device_number"]) + "  task " +
                     text_of(t["id"]) + "  " + text_of(t["action"]) + "  ";
  // The status is null until a report brings one, so the line shows the state, such as "handed
  // out", and afterwards something like "executed exit 0".
  line += t["status"].is_null() ? text_of(t["state"]) : text_of(t["status"]) + " exit " + text_of(t["exit_code"]);
  // Cuts the three letters "_at" from the key, so "handed_out_at" is shown as "handed_out"; times
  // that are still null are left out.
  for (const char* when : {"queued_at", "handed_out_at", "cancelled_at", "reported_at"})
    if (t[when].is_string())
      line += std::string("  ") + std::string(when).substr(0, std::strlen(when) - 3) + " " + text_of(t[when]);
  return line;
}

// Lists the tasks, or waits until the task `wait_id` has an outcome: exits 0
// when it was executed, 1 when it failed or was cancelled, 2 on time-out.
int tasks(int port, const fs::path& state_dir, const std::string& org, const std::string& device,
          const std::string& wait_id, int timeout_seconds) {
  AdminClient admin(port, state_dir, "tasks");
  httplib::Params query;
  // Filters that were not given are not sent, and the portal then matches every organisation or
  // device.
  if (!org.empty()) query.emplace("organization_code", org);
  if (!device.empty()) query.emplace("device_number", device);
  if (wait_id.empty()) {
    const auto answer = admin.call("GET", httplib::append_query_params("/dev/api/tasks", query));
    for (const auto& t : answer["tasks"]) std::cout << task_line(t) << "\n";
    std::cout << std::flush;
    return 0;
  }
  query.emplace("id", wait_id);
  // The steady clock keeps the wait right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // The state last shown, so that a line is printed only when something changes; "none" means the
  // notice about a missing task has been given.
  std::string last_state;
  for (;;) {
    const auto answer = admin.call("GET", httplib::append_query_params("/dev/api/tasks", query));
    const auto& list = answer["tasks"];
    if (!list.empty()) {
      // Without --org and --device the same id may exist on several devices; the wait then follows
      // the row with the latest time, which can change from one round to the next.
      const auto& t = list[0];  // the newest of that id
      const std::string state = text_of(t["state"]);
      if (state != last_state) std::cout << task_line(t) << std::endl;
      last_state = state;
      // Only these two states are final; a waiting or handed-out task goes round again.
      if (state == "reported" || state == "cancelled") {
        if (!text_of(t["stdout"]).empty()) std::cout << "stdout:\n" << text_of(t["stdout"]) << "\n";
        if (!text_of(t["stderr"]).empty()) std::cout << "stderr:\n" << text_of(t["stderr"]) << "\n";
        std::cout << std::flush;
        // A cancelled task has no status, which reads as empty text and so gives 1, as a failed
        // one does.
        return text_of(t["status"]) == "executed" ? 0 : 1;
      }
    } else if (last_state.empty()) {
      std::cout << "tasks: no task " << wait_id << " yet; waiting" << std::endl;
      last_state = "none";
    }
    // Tested after the request, so the portal is asked at least once, and a slow answer can
    // stretch the wait beyond the time given.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "tasks: no outcome of task " << wait_id << " within " << timeout_seconds << " s\n";
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Kavrel development portal: an HTTPS portal on loopback for the agent"};
  app.require_subcommand(1);
  int port = 8443;
  // scripts/dev.sh's folder, seen from the top of the work tree.
  std::string state = "build/dev-portal";

  auto* serve_cmd = app.add_subcommand("serve", "run the portal and print every report and poll");
  std::string device_token;
  serve_cmd->add_option("--port", port, "port on 127.0.0.1")->capture_default_str()->check(CLI::Range(1, 65535));
  serve_cmd->add_option("--state", state, "folder for certificates, downloads and saved reports")
      ->capture_default_str();
  serve_cmd->add_option("--token", device_token, "require this X-Device-Token on the agent's calls");
  std::vector<std::string> installers;
  serve_cmd->add_option("--installer", installers, "offer this file under /downloads/ (repeatable)")
      ->check(CLI::ExistingFile);
  std::string download_origin;
  serve_cmd->add_option("--download-origin", download_origin,
                        "origin of the download URLs on offer, the one the agents are built for "
                        "(default: https://localhost:PORT)");
  bool fresh = false;
  serve_cmd->add_flag("--fresh", fresh, "forget the devices, reports and tasks of earlier runs");
  // Another computer (a Windows test machine) reaches the portal at an
  // address and a name its certificate names.
  std::string listen = "127.0.0.1";
  serve_cmd->add_option("--listen", listen, "address to listen on (0.0.0.0: every address)")->capture_default_str();
  std::vector<std::string> names;
  serve_cmd->add_option("--name", names,
                        "a host name or address the other computers use for the portal; the server certificate "
                        "names it beside localhost and 127.0.0.1 (repeatable; the first also names the downloads)");

  auto* queue_cmd = app.add_subcommand("queue", "queue a task for devices of the running portal");
  std::string org, device, action, id;
  std::vector<std::string> devices;
  std::vector<std::string> params, json_params;
  queue_cmd->add_option("--port", port, "port of the running portal")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  queue_cmd->add_option("--state", state, "the running portal's state folder")->capture_default_str();
  queue_cmd->add_option("--org", org, "organisation code")->required();
  queue_cmd->add_option("--device", devices, "device number (repeatable: the task for each device)")->required();
  queue_cmd->add_option("--action", action, "task action, e.g. scan_inventory")->required();
  queue_cmd->add_option("--id", id, "task id (default: the portal numbers it)");
  queue_cmd->add_option("--param", params, "parameter NAME=VALUE (text), repeatable");
  queue_cmd->add_option("--param-json", json_params, "parameter NAME=JSON, repeatable");

  auto* tasks_cmd = app.add_subcommand("tasks", "list the tasks of the running portal, or wait for one's outcome");
  std::string wait_id;
  int timeout_seconds = 120;
  tasks_cmd->add_option("--port", port, "port of the running portal")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  tasks_cmd->add_option("--state", state, "the running portal's state folder")->capture_default_str();
  tasks_cmd->add_option("--org", org, "only this organisation's tasks");
  tasks_cmd->add_option("--device", device, "only this device's tasks");
  tasks_cmd->add_option("--wait", wait_id, "wait for the outcome of the task of this id (exit 0: executed)");
  tasks_cmd->add_option("--timeout", timeout_seconds, "seconds to wait with --wait")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (*serve_cmd) return serve(port, state, device_token, installers, download_origin, fresh, listen, names);
    if (*tasks_cmd) return tasks(port, state, org, device, wait_id, timeout_seconds);
    return queue(port, state, org, devices, action, id, params, json_params);
  } catch (const std::exception& e) {
    std::cerr << "kavrel_dev_portal: " << e.what() << std::endl;
    return 1;
  }
}
