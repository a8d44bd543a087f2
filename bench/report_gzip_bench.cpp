// report_gzip_bench [PROGRAMS] [REPORTS]: what one telemetry report costs
// the network and the agent's CPU, plain and gzip-compressed, for a
// computer with PROGRAMS installed programs (default 200).
//
// The report is a full one (device figures, Windows details, the software
// list, local users, licences) with a made-up but realistic inventory: a
// seeded mix of publishers, product names, versions and install dates.
// It is sent REPORTS times (default 200) each way by the agent's HTTP
// client to the development portal, which runs in a forked child so that
// its CPU does not count. Printed: bytes of the body and of the whole
// request (request line, headers, body; without TLS framing) per report
// and per day at the 60-second heartbeat, the CPU time (user + system) of
// the agent's side per report, and the time the compression alone takes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "tools/dev_portal/portal.hpp"
#include "build_info.h"

namespace http = kavrel::platform::http;
using nlohmann::ordered_json;

namespace {

constexpr double REPORTS_PER_DAY = 24 * 60;  // the 60-second heartbeat

// The software list. Clustered, as on a real computer: about a third of
// the entries from one publisher, install dates from a dozen days (the
// day the computer was set up and the update days after it), and versions
// shared within each publisher's family. Unclustered: every publisher,
// date and version drawn anew, the worst case for compression.
ordered_json make_software(int programs, bool clustered) {
  std::mt19937 rng(20261221);
  const auto pick = [&](const auto& list) { return list[rng() % (sizeof list / sizeof list[0])]; };
  static const char* publishers[] = {"Microsoft Corporation",
                                     "Adobe Inc.",
                                     "Google LLC",
                                     "Mozilla",
                                     "Intel Corporation",
                                     "NVIDIA Corporation",
                                     "Realtek Semiconductor Corp.",
                                     "Oracle Corporation",
                                     "Dell Inc.",
                                     "HP Inc.",
                                     "Lenovo Group Limited",
                                     "Zoom Video Communications, Inc.",
                                     "Cisco Systems, Inc.",
                                     "The Document Foundation",
                                     "7-Zip",
                                     "VideoLAN",
                                     "Python Software Foundation",
                                     "Notepad++ Team",
                                     "Igor Pavlov",
                                     "Citrix Systems, Inc.",
                                     "Autodesk, Inc.",
                                     "Fortinet Inc.",
                                     "Logitech",
                                     "Apple Inc.",
                                     "Dropbox, Inc."};
  static const char* words[] = {
      "Update",          "Runtime",   "Driver", "Helper",     "Service",  "Tools",     "Client", "Agent",
      "Redistributable", "Studio",    "Viewer", "Reader",     "Manager",  "Framework", "SDK",    "Plugin",
      "Connector",       "Assistant", "Suite",  "Components", "Support",  "Pack",      "Audio",  "Graphics",
      "Network",         "Security",  "Office", "Sync",       "Launcher", "Host"};
  static const char* arch[] = {"", " (x64)", " (x86)", " 64-bit", ""};
  constexpr std::size_t PUBLISHERS = sizeof publishers / sizeof publishers[0];
  const auto random_version = [&] {
    return std::to_string(rng() % 30) + "." + std::to_string(rng() % 100) + "." + std::to_string(rng() % 10000) +
           (rng() % 3 ? "." + std::to_string(rng() % 1000) : "");
  };
  const auto random_date = [&] {
    char date[16];
    std::snprintf(date, sizeof date, "20%02u%02u%02u", static_cast<unsigned>(18 + rng() % 8),
                  static_cast<unsigned>(1 + rng() % 12), static_cast<unsigned>(1 + rng() % 28));
    return std::string(date);
  };
  std::vector<std::string> family_versions, days;
  for (std::size_t i = 0; i < PUBLISHERS * 3; ++i) family_versions.push_back(random_version());
  for (int i = 0; i < 12; ++i) days.push_back(random_date());
  ordered_json software = ordered_json::array();
  for (int i = 0; i < programs; ++i) {
    const std::size_t p = clustered && rng() % 3 == 0 ? 0 : rng() % PUBLISHERS;
    const std::string publisher = publishers[p];
    std::string name = publisher.substr(0, publisher.find(' ')) + " " + pick(words);
    if (rng() % 2) name += std::string(" ") + pick(words);
    name += pick(arch);
    std::string version = random_version();
    if (clustered && rng() % 2) version = family_versions[p * 3 + rng() % 3];
    const std::string date = clustered ? days[rng() % days.size()] : random_date();
    software.push_back({{"name", name + " " + version.substr(0, version.find('.', version.find('.') + 1))},
                        {"version", version},
                        {"publisher", publisher},
                        {"installed_at", rng() % 8 ? ordered_json(date) : ordered_json(nullptr)}});
  }
  return software;
}

ordered_json make_report(int programs, bool clustered) {
  ordered_json report;
  report["organization_code"] = "ACME";
  report["device_number"] = "PC-0042";
  report["device_label"] = "Front desk 2";
  report["agent_version"] = KAVREL_AGENT_VERSION;
  report["hostname"] = "ACME-FD-02";
  report["hardware_id"] = "4C4C4544-0042-3510-8052-B4C04F4E3332";
  report["serial_number"] = "B4N2Q33";
  report["os_info"] = "Windows 10 (10.0.19045)";
  report["cpu_info"] = "Intel64 Family 6 Model 140 Stepping 1, GenuineIntel";
  report["cpu_load"] = 7.3;
  report["ram_gb"] = 15.73;
  report["ram_usage_pct"] = 61.2;
  report["storage_total_gb"] = 475.69;
  report["storage_free_gb"] = 201.12;
  report["storage_free_pct"] = 42.28;
  report["alert"] = false;
  report["rustdesk_id"] = "123456789";
  report["windows_info"] = {{"Edition", "Microsoft Windows 10 Pro"},
                            {"Version", "10.0.19045"},
                            {"Build", "19045"},
                            {"Architecture", "64-bit"},
                            {"InstallDate", "2023-03-14T09:12:45.0000000+01:00"},
                            {"LastBoot", "2026-12-21T07:58:02.5000000+01:00"},
                            {"Domain", "WORKGROUP"},
                            {"Workgroup", "WORKGROUP"}};
  report["installed_software"] = make_software(programs, clustered);
  report["local_users"] = ordered_json::array();
  for (const char* user : {"Administrator", "DefaultAccount", "Guest", "frontdesk", "WDAGUtilityAccount"})
    report["local_users"].push_back({{"username", user}, {"account_type", "local"}, {"active", user[0] == 'f'}});
  report["licenses"] = {{{"product", "Windows(R), Professional edition"},
                         {"license_type", "Windows(R) Operating System, OEM_DM channel"},
                         {"status", "licensed"},
                         {"expires_at", nullptr}},
                        {{"product", "Office 19, Office19ProPlus2019R_Retail edition"},
                         {"license_type", "Office 19, RETAIL channel"},
                         {"status", "licensed"},
                         {"expires_at", nullptr}}};
  return report;
}

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The request as it went over the connection, less the TLS framing.
std::size_t request_bytes(const kavrel::devportal::RecordedRequest& r) {
  std::size_t bytes = r.method.size() + 1 + r.target.size() + 11;  // "POST /x HTTP/1.1\r\n"
  for (const auto& [name, value] : r.headers) bytes += name.size() + 2 + value.size() + 2;
  bytes += 2;
  return bytes + std::stoul(r.header("Content-Length").value_or("0"));
}

struct Figures {
  std::size_t plain_body = 0, packed_body = 0;
  std::size_t plain_request = 0, packed_request = 0;
  double plain_cpu = 0, packed_cpu = 0, pack_cpu = 0;
};

// Sends `report` `reports` times plain and as many times compressed.
Figures measure(const ordered_json& report, int reports, const kavrel::devportal::Certificates& certs) {
  const std::string body = kavrel::platform::to_wire(report);
  // The portal in a child: it answers every report and tells the parent,
  // through a pipe, the wire sizes of the two kinds of request it saw.
  int ready[2], sizes[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(sizes) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
  const pid_t portal_pid = ::fork();
  if (portal_pid == 0) {
    kavrel::devportal::PortalOptions options;
    options.server = certs.server;
    kavrel::devportal::Portal portal(options);
    portal.set_sticky("/telemetry", kavrel::devportal::Reply::json(200, {{"status", "accepted"}}));
    const int port = portal.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
    char go = 0;
    if (::read(done[0], &go, 1) != 1) _exit(1);
    std::size_t plain = 0, packed = 0;
    for (const auto& r : portal.requests("/telemetry")) {
      if (r.body != body) _exit(3);  // what arrived is the report, either way
      (r.header("Content-Encoding") ? packed : plain) = request_bytes(r);
    }
    const std::size_t both[2] = {plain, packed};
    if (::write(sizes[1], both, sizeof both) != sizeof both) _exit(1);
    _exit(0);
  }
  int port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) throw std::runtime_error("portal did not start");

  const auto send_all = [&](bool gzip) {
    http::Client client;
    http::Request request;
    request.method = "POST";
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/kavrel-api/api/v1/telemetry";
    request.ca_bundle = certs.ca.cert.string();
    request.content_type = "application/json";
    request.gzip_when_accepted = gzip;
    request.body = body;
    http::send(client, request);  // connection, TLS and the announcement
    const double start = cpu_seconds();
    for (int i = 0; i < reports; ++i) {
      // Each report is built into its text anew, as the agent does.
      request.body = kavrel::platform::to_wire(report);
      http::send(client, request);
    }
    return (cpu_seconds() - start) / reports;
  };
  Figures f;
  f.plain_body = body.size();
  f.plain_cpu = send_all(false);
  f.packed_cpu = send_all(true);
  const double pack_start = cpu_seconds();
  for (int i = 0; i < reports; ++i) f.packed_body = http::gzip_compress(body).size();
  f.pack_cpu = (cpu_seconds() - pack_start) / reports;

  const char go = 1;
  if (::write(done[1], &go, 1) != 1) throw std::runtime_error("pipe");
  std::size_t wire[2] = {0, 0};
  if (::read(sizes[0], wire, sizeof wire) != sizeof wire) throw std::runtime_error("pipe");
  int status = 0;
  ::waitpid(portal_pid, &status, 0);
  for (int fd : {ready[0], ready[1], sizes[0], sizes[1], done[0], done[1]}) ::close(fd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the portal did not get the report intact");
  f.plain_request = wire[0];
  f.packed_request = wire[1];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::stoi(argv[1]) : 200;
  const int reports = argc > 2 ? std::stoi(argv[2]) : 200;
  const auto dir = std::filesystem::temp_directory_path() / ("kavrel-gzip-bench-" + std::to_string(::getpid()));
  const auto certs = kavrel::devportal::ensure_certificates(dir / "certs");
  std::printf("%d programs, %d reports each way; request = request line, headers and body\n", programs, reports);
  std::printf("%-20s %9s %10s %15s %14s %16s\n", "inventory", "body B", "request B", "request MB/day", "CPU ms/report",
              "gzip alone ms");
  int status = 0;
  for (const bool clustered : {true, false}) {
    const ordered_json report = make_report(programs, clustered);
    try {
      const Figures f = measure(report, reports, certs);
      const char* kind = clustered ? "clustered" : "unclustered";
      std::printf("%-12s plain   %9zu %10zu %15.2f %14.3f\n", kind, f.plain_body, f.plain_request,
                  static_cast<double>(f.plain_request) * REPORTS_PER_DAY / 1e6, f.plain_cpu * 1e3);
      std::printf("%-12s gzip    %9zu %10zu %15.2f %14.3f %16.3f\n", kind, f.packed_body, f.packed_request,
                  static_cast<double>(f.packed_request) * REPORTS_PER_DAY / 1e6, f.packed_cpu * 1e3, f.pack_cpu * 1e3);
      std::printf("%-12s ratio %.2f, %.0f bytes per program plain\n", kind,
                  static_cast<double>(f.plain_body) / static_cast<double>(f.packed_body),
                  static_cast<double>(report["installed_software"].dump().size()) / programs);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
