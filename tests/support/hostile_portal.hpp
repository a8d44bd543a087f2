// A hostile portal for the tests: a TLS server on loopback that speaks just
// enough HTTP/1.1 to do what a broken proxy or a hostile portal would do
// (hold a request on a kept connection, drip, oversize and compressed-bomb
// bodies, a redirect without a target, a cookie flood, forged reason
// phrases, a flood of trailers, a switch of protocols, a wide object, a huge
// status, task ids past 64 bits, numbers under a long key, a connection
// closed once the request is read, compressed bodies refused, redirects, a
// poll of many tasks). Requests that get no hostile answer get a
// sound one: the
// telemetry call {"status": "accepted"}, the pending-task call [], the task
// report {}. It writes the bytes itself, which the ordinary portal's HTTP
// library would never let through.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/dev_portal/certificates.hpp"

namespace kavrel::test {

enum class Hostility {
  none,
  // Answers the first request on a connection soundly and holds every
  // later one on that connection without sending a byte, for `hold_for`
  // at most (then the connection is closed).
  hold_on_kept_connection,
  // Status line and headers at once, then a body of `drip_bytes` bytes, one
  // per `drip_every`.
  drip,
  // 200 with a body of `size` bytes, sent as fast as the client reads it.
  oversize,
  // 200 with "Content-Encoding: gzip": a small body that unpacks to `size` bytes.
  compressed_bomb,
  // 200 with "Content-Encoding: br", which no client of ours offers.
  unoffered_encoding,
  // 302 with an HTML body and no Location.
  redirect_without_location,
  // 300 with a task array for a body.
  multiple_choices,
  // A sound answer that sets `count` new cookies of 4000 bytes each, then
  // the same small session cookie every time.
  cookie_flood,
  // 500 whose reason phrase carries a CR, bytes that are not UTF-8 and a
  // line laid out as the agent's log lines are.
  forged_reason,
  // 200, chunked: a two-byte body "{}" (the pending-task call: "[]"), then
  // trailer lines of about 1 KB each without end (`size` bytes at most).
  trailer_flood,
  // 200, chunked: "{}" (the pending-task call: "[]"), whose trailer alone
  // says "Accept-Encoding: gzip".
  announce_in_trailer,
  // A final "101 Switching Protocols" followed by the sound body, then the
  // connection is closed.
  switching_protocols,
  // 200 with one JSON object of `count` members.
  wide_object,
  // 200 with a text of `count` U+0085 (NEL): the telemetry call as its
  // "status", the pending-task call as the id of one task.
  huge_status,
  // 200 with a list of three tasks (for the pending-task call) whose ids
  // are numbers that no 64-bit integer holds or that are written with an
  // exponent (BIG_TASK_IDS), of an action the agent does not know.
  big_task_ids,
  // 200 with a list of one task (for the pending-task call) whose id is
  // 1e0 and which has one member of a `count`-character key holding
  // `size` numbers 1e0, of an action the agent does not know.
  numbers_under_long_key,
  // Reads the whole request and closes the connection without a byte of
  // answer (with a TCP reset when `reset` is set).
  close_after_read,
  // "Accept-Encoding: gzip" on every answer; a gzip body gets `status` (415
  // unless set otherwise), any other request `plain_answer`. With
  // `drip_headers`, each answer's header section first drips `drip_bytes`
  // lines, one per `drip_every`.
  refuse_compressed,
  // 307 to `location`.
  redirect,
  // 200 with "Accept-Encoding: gzip" and (for the pending-task call) a list
  // of `count` tasks of an action of 300 characters that the agent does not
  // know, so that each report is long enough to be compressed: the id of
  // task i is "t" and i, then `id_chars` U+0085.
  many_tasks,
  // Reads the request (the portal has taken it) and holds the answer without
  // a byte for `hold_for` at most, on any connection; then closes it.
  hold_answer,
  // Reads the request and closes the connection without an answer.
  close_after_request,
  // Answers 500 (a sound status line).
  server_error,
};

// The ids of the big_task_ids answer, as written in it, in order.
inline constexpr const char* BIG_TASK_IDS[] = {"18446744073709551616", "12345678901234567890123", "1e2"};

std::string hostility_name(Hostility what);

struct Misbehaviour {
  Hostility what = Hostility::none;
  std::size_t times = 1;  // requests that get it; 0: every one
  std::chrono::milliseconds hold_for{60000};
  std::chrono::milliseconds drip_every{5000};
  std::size_t drip_bytes = 1000;
  std::size_t size = 256u * 1024 * 1024;
  std::size_t count = 60;
  bool reset = false;
  int status = 415;
  Hostility plain_answer = Hostility::none;
  bool drip_headers = false;
  std::string location = {};
  std::size_t id_chars = 0;
};

// One request as it arrived.
struct HostileRequest {
  std::size_t index = 0;          // in order of arrival
  std::size_t connection = 0;     // 1, 2, ... per accepted connection
  std::size_t on_connection = 0;  // 1 for the first request on its connection
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Hostility answered = Hostility::none;
  std::chrono::steady_clock::time_point received;

  std::string header(std::string_view name) const;  // "" when absent
};

class HostilePortal {
 public:
  // Listens on 127.0.0.1 at an ephemeral port with certs.server; with
  // `tls_1_1_only`, speaks no TLS newer than 1.1.
  explicit HostilePortal(const devportal::Certificates& certs, bool tls_1_1_only = false);
  ~HostilePortal();  // stop()
  HostilePortal(const HostilePortal&) = delete;
  HostilePortal& operator=(const HostilePortal&) = delete;

  int port() const;
  // "https://HOST:PORT" + path ("localhost" for programs under Wine).
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
  std::string telemetry_url(std::string_view host = "127.0.0.1") const;

  // Requests whose path ends with path_suffix get `how` (the longest
  // matching suffix wins) until its times are used up. A compressed bomb
  // is made here, before any request can wait for it.
  void misbehave(std::string_view path_suffix, Misbehaviour how);

  // The sound answer of the pending-task call lists these tasks (JSON
  // objects, in order, one id possibly twice) until a task report that got
  // a sound answer names the task's id: a portal that hands out again every
  // task whose report it has not acknowledged.
  void offer_tasks(std::vector<std::string> tasks);
  // The ids of the tasks offered whose report got a sound answer.
  std::vector<std::string> acknowledged_ids() const;

  std::vector<HostileRequest> requests() const;
  // Waits until `count` requests whose path ends with path_suffix have
  // arrived, or the time-out passes; returns those that did.
  std::vector<HostileRequest> wait_for(std::string_view path_suffix, std::size_t count,
                                       std::chrono::milliseconds timeout) const;

  // Stops listening and ends every connection, held ones included; waits
  // for the server's threads. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavrel::test
