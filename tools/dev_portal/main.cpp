// kavrel_dev_portal: the development portal for people.
//   serve  runs the portal on loopback and prints what arrives;
//   queue  queues a task for a device in the running portal.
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

#include <csignal>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
namespace dp = kavrel::devportal;

namespace {

std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%H:%M:%S");
  return out.str();
}

std::string new_secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::ostringstream out;
  for (const unsigned char b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int(b);
  return out.str();
}

void write_private(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  ::fchmod(fd, 0600);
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
  for (const auto& entry : fs::directory_iterator(downloads)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    std::cout << "  download          " << portal.url(dp::DOWNLOADS_PREFIX + name, "localhost") << "\n"
              << "    sha256          " << file_sha256(entry.path()) << "\n";
  }
}

int serve(int port, const fs::path& state_dir, const std::string& device_token,
          const std::vector<std::string>& installers) {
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
  fs::create_directories(state / "downloads");
  fs::create_directories(state / "reports");
  // Installers on offer under /downloads/, by their own file names.
  for (const auto& installer : installers)
    fs::copy_file(installer, state / "downloads" / fs::path(installer).filename(),
                  fs::copy_options::overwrite_existing);
  const dp::Certificates certs = dp::ensure_certificates(state / "certs");
  const std::string admin_token = new_secret();
  write_private(state / "admin-token", admin_token + "\n");

  dp::PortalOptions options;
  options.port = port;
  options.server = certs.server;
  options.downloads_dir = state / "downloads";
  options.reports_dir = state / "reports";
  options.device_token = device_token;
  options.admin_token = admin_token;
  options.on_event = [](const std::string& line) { std::cout << now_text() << "  " << line << std::endl; };
  dp::Portal portal(std::move(options));

  std::cout << "Development portal on " << portal.url("/") << "\n"
            << "  page              " << portal.url("/#token=" + admin_token)
            << "  (the link carries the admin token; the browser must trust the CA)\n"
            << "  admin token       " << (state / "admin-token").string() << "\n"
            << "  telemetry URL     " << portal.telemetry_url() << "\n"
            << "  KAVREL_CA_BUNDLE=" << certs.ca.cert.string() << "\n"
            << "  downloads         " << (state / "downloads").string() << "  (GET /downloads/NAME)\n"
            << "  reports saved in  " << (state / "reports").string() << "\n";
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

int queue(int port, const fs::path& state_dir, const std::string& org, const std::string& device,
          const std::string& action, const std::string& id, const std::vector<std::string>& params,
          const std::vector<std::string>& json_params) {
  const fs::path state = fs::absolute(state_dir);
  std::ifstream token_file(state / "admin-token");
  std::string token;
  std::getline(token_file, token);
  if (token.empty()) {
    std::cerr << "queue: no admin token in " << (state / "admin-token").string() << " (is the portal running?)\n";
    return 1;
  }
  dp::ordered_json task = dp::ordered_json::object();
  if (!id.empty()) task["id"] = id;
  task["action"] = action;
  dp::ordered_json parameters = dp::ordered_json::object();
  for (const auto& p : params) {
    const auto eq = p.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "queue: --param needs NAME=VALUE, not '" << p << "'\n";
      return 2;
    }
    parameters[p.substr(0, eq)] = p.substr(eq + 1);
  }
  for (const auto& p : json_params) {
    const auto eq = p.find('=');
    const auto value =
        eq == std::string::npos ? dp::ordered_json() : dp::ordered_json::parse(p.substr(eq + 1), nullptr, false);
    if (eq == std::string::npos || eq == 0 || value.is_discarded()) {
      std::cerr << "queue: --param-json needs NAME=JSON, not '" << p << "'\n";
      return 2;
    }
    parameters[p.substr(0, eq)] = value;
  }
  task["parameters"] = parameters;
  const dp::ordered_json body = {{"organization_code", org}, {"device_number", device}, {"task", task}};

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path((state / "certs" / "ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  const auto res =
      client.Post("/dev/queue", httplib::Headers{{dp::ADMIN_TOKEN_HEADER, token}}, body.dump(), "application/json");
  if (!res) {
    std::cerr << "queue: no answer from https://127.0.0.1:" << port << " (" << httplib::to_string(res.error()) << ")\n";
    return 1;
  }
  if (res->status != 200) {
    std::cerr << "queue: the portal refused with " << res->status << ": " << res->body << "\n";
    return 1;
  }
  const auto answer = dp::ordered_json::parse(res->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("queued")) {
    std::cout << "queued: " << res->body << std::endl;
    return 0;
  }
  std::cout << "queued for " << answer.value("organization_code", "") << "/" << answer.value("device_number", "")
            << ": " << answer["queued"].dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Kavrel development portal: an HTTPS portal on loopback for the agent"};
  app.require_subcommand(1);
  int port = 8443;
  std::string state = "dev-portal";

  auto* serve_cmd = app.add_subcommand("serve", "run the portal and print every report and poll");
  std::string device_token;
  serve_cmd->add_option("--port", port, "port on 127.0.0.1")->capture_default_str()->check(CLI::Range(1, 65535));
  serve_cmd->add_option("--state", state, "folder for certificates, downloads and saved reports")
      ->capture_default_str();
  serve_cmd->add_option("--token", device_token, "require this X-Device-Token on the agent's calls");
  std::vector<std::string> installers;
  serve_cmd->add_option("--installer", installers, "offer this file under /downloads/ (repeatable)")
      ->check(CLI::ExistingFile);

  auto* queue_cmd = app.add_subcommand("queue", "queue a task for a device in the running portal");
  std::string org, device, action, id;
  std::vector<std::string> params, json_params;
  queue_cmd->add_option("--port", port, "port of the running portal")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  queue_cmd->add_option("--state", state, "the running portal's state folder")->capture_default_str();
  queue_cmd->add_option("--org", org, "organisation code")->required();
  queue_cmd->add_option("--device", device, "device number")->required();
  queue_cmd->add_option("--action", action, "task action, e.g. scan_inventory")->required();
  queue_cmd->add_option("--id", id, "task id (default: the portal numbers it)");
  queue_cmd->add_option("--param", params, "parameter NAME=VALUE (text), repeatable");
  queue_cmd->add_option("--param-json", json_params, "parameter NAME=JSON, repeatable");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (*serve_cmd) return serve(port, state, device_token, installers);
    return queue(port, state, org, device, action, id, params, json_params);
  } catch (const std::exception& e) {
    std::cerr << "kavrel_dev_portal: " << e.what() << std::endl;
    return 1;
  }
}
