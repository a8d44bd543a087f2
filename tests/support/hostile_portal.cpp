/*
 * Runs a TLS server on the loopback address that answers requests soundly or in a planned wrong
 * way, and records what it was asked. An acceptor thread gives each accepted connection its own
 * thread in State::serve, which reads a request, takes the plan for its path, records the request
 * and then acts on the plan. Tests set plans with misbehave and offer_tasks, and read the record
 * through requests and wait_for. One mutex guards this shared state, and its condition variable
 * signals new requests and the stop. The threads share ownership of State, and stop joins them
 * before it frees the listener and TLS context.
 */
#include "support/hostile_portal.hpp"

#include "support/gunzip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because std::tolower is undefined for a negative char, which
           // header bytes above 0x7f can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// gzip of `size` zero bytes, made once per size.
const std::string& gzip_of_zeros(std::size_t size) {
  // The lock is held while compressing, so two callers asking for the same size don't both do the
  // work. A std::map never moves its entries, so the returned reference stays valid after the lock
  // is gone and other sizes are added.
  static std::mutex mutex;
  static std::map<std::size_t, std::string> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(size); it != made.end()) return it->second;
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which asks zlib for a gzip header and check in place of
  // its own wrapper.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    // The same block of zeros is fed again and again, so the whole input never sits in memory: 2.5
    // MiB goes in as 1, 1 and 0.5 MiB. New input is set only once zlib has consumed the last.
    if (z.avail_in == 0 && left > 0) {
      const std::size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    // Once the last block is handed over, `left` stays 0 and every further pass says Z_FINISH, as
    // zlib requires until it reports Z_STREAM_END. A size of 0 finishes from the first pass and
    // gives an empty but whole gzip member.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  return made.emplace(size, std::move(out)).first->second;
}

// Goes by the end of the path, so whatever prefix the URL has doesn't matter. The task poll gets
// an array, other paths an object.
std::string sound_body(std::string_view path) {
  if (path.ends_with("/telemetry")) return R"({"status":"accepted"})";
  if (path.ends_with("/agent/tasks/pending")) return "[]";
  return "{}";
}

}  // namespace

// Without a default case the compiler can warn when a new enumerator has no name here; "?" is left
// for values outside the enumeration.
std::string hostility_name(Hostility what) {
  switch (what) {
    case Hostility::none:
      return "none";
    case Hostility::hold_on_kept_connection:
      return "hold_on_kept_connection";
    case Hostility::drip:
      return "drip";
    case Hostility::oversize:
      return "oversize";
    case Hostility::compressed_bomb:
      return "compressed_bomb";
    case Hostility::unoffered_encoding:
      return "unoffered_encoding";
    case Hostility::redirect_without_location:
      return "redirect_without_location";
    case Hostility::multiple_choices:
      return "multiple_choices";
    case Hostility::cookie_flood:
      return "cookie_flood";
    case Hostility::forged_reason:
      return "forged_reason";
    case Hostility::trailer_flood:
      return "trailer_flood";
    case Hostility::announce_in_trailer:
      return "announce_in_trailer";
    case Hostility::switching_protocols:
      return "switching_protocols";
    case Hostility::wide_object:
      return "wide_object";
    case Hostility::huge_status:
      return "huge_status";
    case Hostility::big_task_ids:
      return "big_task_ids";
    case Hostility::numbers_under_long_key:
      return "numbers_under_long_key";
    case Hostility::close_after_read:
      return "close_after_read";
    case Hostility::refuse_compressed:
      return "refuse_compressed";
    case Hostility::redirect:
      return "redirect";
    case Hostility::many_tasks:
      return "many_tasks";
    case Hostility::hold_answer:
      return "hold_answer";
    case Hostility::close_after_request:
      return "close_after_request";
    case Hostility::server_error:
      return "server_error";
  }
  return "?";
}

// The first header of that name wins. A missing header and an empty one look the same to the
// caller: both give "".
std::string HostileRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return "";
}

struct HostilePortal::State {
  // Set with the listener and port before the acceptor starts and left alone until stop has joined
  // the threads, so these are read without the lock.
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::thread acceptor;

  // Guards the fields below. It is not recursive: offered_answer, acknowledge and take_plan lock
  // it themselves, so their callers must not hold it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<HostileRequest> requests;
  // Path suffix to plan, at most one per suffix.
  std::map<std::string, Misbehaviour, std::less<>> plans;
  // Sockets whose serve thread has not closed them yet; stop shuts these down to wake threads
  // blocked in a read.
  std::vector<int> open_sockets;
  std::vector<std::thread> connections;
  std::size_t next_connection = 0;
  // Counted over all connections, so that each cookie flood uses fresh names.
  std::size_t cookies_set = 0;
  std::vector<std::pair<std::string, std::string>> offered;  // id, task
  std::vector<std::string> acknowledged;

  // The offered tasks not acknowledged yet, as a pending-task answer.
  std::string offered_answer() const {
    // Task texts go in just as they were offered, not parsed again. A body longer than 1 already
    // holds a task after the "[", so the next one needs a comma. With everything acknowledged the
    // answer is "[]".
    std::lock_guard lock(mutex);
    std::string body = "[";
    for (const auto& [id, task] : offered)
      if (std::find(acknowledged.begin(), acknowledged.end(), id) == acknowledged.end())
        body += (body.size() > 1 ? "," : "") + task;
    return body + "]";
  }
  void acknowledge(const std::string& report) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object, and the
    // report is ignored. Only a string `task_id` counts; a task offered with the number 7 is
    // stored as "7" and so matches a report of "7".
    const auto parsed = nlohmann::json::parse(report, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("task_id") || !parsed["task_id"].is_string()) return;
    std::lock_guard lock(mutex);
    const std::string id = parsed["task_id"].get<std::string>();
    if (std::find(acknowledged.begin(), acknowledged.end(), id) == acknowledged.end()) acknowledged.push_back(id);
  }

  // The plan for a request, used up by one when it applies.
  Misbehaviour take_plan(const std::string& path, std::size_t on_connection) {
    std::lock_guard lock(mutex);
    auto best = plans.end();
    // The longest matching suffix wins: for /agent/tasks/pending, a plan for "/tasks/pending"
    // beats one for "/pending".
    for (auto it = plans.begin(); it != plans.end(); ++it)
      if (path.ends_with(it->first) && (best == plans.end() || it->first.size() > best->first.size())) best = it;
    // A plan of `none` is never used up, and it shields its path from plans with shorter suffixes.
    if (best == plans.end() || best->second.what == Hostility::none) return {};
    Misbehaviour how = best->second;
    // Only a request on a kept connection can be held as such.
    if (how.what == Hostility::hold_on_kept_connection && on_connection < 2) return {};
    // `how` is already a copy, so erasing the plan is fine. A plan with times 2 drops to 1 and is
    // erased at its next use; with 0 it applies without limit. A request turned away by the
    // kept-connection check above costs no use.
    if (how.times == 1)
      plans.erase(best);
    else if (how.times > 1)
      --best->second.times;
    return how;
  }

  void serve(int fd, std::size_t connection);
};

namespace {

// Borrows both handles; serve frees the SSL object and closes the socket.
struct Tls {
  SSL* ssl;
  int fd;
  // SSL_write takes an int length, so data goes out in pieces of at most 64 KiB. Returns false
  // once the connection fails; empty data succeeds without touching it.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Waits for the stop, for the client to give up on the connection or for
// `how_long` to pass.
void hold(HostilePortal::State& state, Tls& tls, std::chrono::milliseconds how_long) {
  // A stop ends the wait at once through the condition variable, while a client's close is noticed
  // between slices of 100 ms.
  const auto until = Clock::now() + how_long;
  while (Clock::now() < until) {
    {
      // The inner scope releases the lock before the socket is read, since that read may block and
      // other connections need the mutex.
      std::unique_lock lock(state.mutex);
      if (state.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return state.stopping; })) return;
    }
    pollfd p{tls.fd, POLLIN, 0};
    // Readable can mean data or a close, and only a read tells which. The byte is thrown away,
    // which does no harm because both callers end the connection after the hold.
    if (::poll(&p, 1, 0) > 0) {
      char byte;
      if (SSL_read(tls.ssl, &byte, 1) <= 0) return;  // closed by the client
    }
  }
}

// Sleeps `how_long` unless the portal stops first; false when it stops.
bool pause(HostilePortal::State& state, std::chrono::milliseconds how_long) {
  std::unique_lock lock(state.mutex);
  // wait_for returns the predicate's value, so it is true on a stop and false when the time simply
  // ran out.
  return !state.changed.wait_for(lock, how_long, [&] { return state.stopping; });
}

}  // namespace

// Takes over `fd` and closes it at the end. Bytes read past one request stay in `buffer`, so
// requests sent back to back are answered in order.
void HostilePortal::State::serve(int fd, std::size_t connection) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Tls tls{ssl, fd};
  std::string buffer;
  std::size_t on_connection = 0;
  const auto read_more = [&] {
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // A failed handshake falls through to the clean-up and leaves no request in the record.
  if (SSL_accept(ssl) == 1) {
    for (bool open = true; open;) {
      size_t end;
      // The head may arrive in several reads. Once more than 1 MiB is buffered without a blank
      // line, the connection is given up.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (buffer.size() > (1 << 20) || !read_more()) goto done;
      HostileRequest req;
      {
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // For "POST /a/b?x=1 HTTP/1.1" the method is POST, the target /a/b?x=1 and the path /a/b.
        // Plans match the path, so a query string doesn't get in their way.
        const size_t s1 = request_line.find(' ');
        const size_t s2 = request_line.find(' ', s1 + 1);
        req.method = request_line.substr(0, s1);
        req.target = request_line.substr(s1 + 1, s2 - s1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        while (line_end != std::string::npos) {
          const size_t start = line_end + 2;
          line_end = head.find("\r\n", start);
          const std::string line =
              head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), value);
        }
      }
      // The body is measured by Content-Length alone; without that header it counts as empty.
      const std::string length = req.header("Content-Length");
      const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
      while (buffer.size() < body_size)
        if (!read_more()) goto done;
      req.body = buffer.substr(0, body_size);
      buffer.erase(0, body_size);
      req.connection = connection;
      req.on_connection = ++on_connection;
      req.received = Clock::now();
      // Taken only after the whole body is read, and before the request is recorded, so that the
      // record can say how it was answered.
      Misbehaviour how = take_plan(req.path, req.on_connection);
      const bool compressed = iequals(req.header("Content-Encoding"), "gzip");
      // A plain body to a refusing plan: its answer still announces gzip.
      bool announce = false;
      // A refusing plan turns away only gzip bodies. A plain one gets `plain_answer` instead, yet
      // has already used up one of the plan's times.
      if (how.what == Hostility::refuse_compressed && !compressed) {
        announce = true;
        how.what = how.plain_answer;
      }
      req.answered = how.what;
      {
        std::lock_guard lock(mutex);
        // The index is the request's position in `requests`. Recording comes before answering, so
        // a client that has its answer can count on finding the request here.
        req.index = requests.size();
        requests.push_back(req);
      }
      changed.notify_all();

      // The lambda drops the lock before offered_answer below, which takes the same mutex.
      const bool offering = [&] {
        std::lock_guard lock(mutex);
        return !offered.empty();
      }();
      const std::string sound =
          offering && req.path.ends_with("/agent/tasks/pending") ? offered_answer() : sound_body(req.path);
      // Each line in `extra_headers` must bring its own CRLF, while `status_line` must not. The
      // result goes into `open`: false ends the connection's loop.
      const auto answer = [&](std::string_view status_line, std::string_view extra_headers, std::string_view body) {
        return tls.write(std::string(status_line) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body));
      };
      // A chunked 200 of a two-byte body ("[]" for the task poll, else
      // "{}"), up to where its trailer lines begin.
      const auto chunked_two_bytes = [&](std::string_view trailer) {
        // The caller must add the trailer lines and the blank line that ends the answer.
        const std::string two = req.path.ends_with("/agent/tasks/pending") ? "[]" : "{}";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nTrailer: " +
               std::string(trailer) + "\r\n\r\n2\r\n" + two + "\r\n0\r\n";
      };
      switch (how.what) {
        case Hostility::none:
          open = answer("HTTP/1.1 200 OK", announce ? "Accept-Encoding: gzip\r\n" : "", sound);
          // A report counts only once its answer was written. A body that is not one whole gzip
          // member becomes "", which acknowledge ignores.
          if (open && offering && req.path.ends_with("/agent/tasks/report"))
            acknowledge(compressed ? gunzip(req.body).value_or("") : req.body);
          break;
        case Hostility::hold_answer:
          hold(*this, tls, how.hold_for);
          open = false;
          break;
        case Hostility::close_after_request:
          open = false;
          break;
        case Hostility::server_error:
          open = answer("HTTP/1.1 500 Internal Server Error", "", R"({"error":"down"})");
          break;
        case Hostility::hold_on_kept_connection:
          hold(*this, tls, how.hold_for);
          open = false;
          break;
        case Hostility::drip: {
          const std::string body(how.drip_bytes, ' ');
          open = tls.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n");
          // One byte per write, each after a pause: 10 bytes at 200 ms take about 2 seconds. The
          // client keeps seeing progress, so a limit on idle time alone won't end the wait.
          for (std::size_t i = 0; open && i < body.size(); ++i)
            open = pause(*this, how.drip_every) && tls.write(body.substr(i, 1));
          open = false;
          break;
        }
        case Hostility::oversize: {
          open = tls.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(how.size) + "\r\n\r\n");
          const std::string block(1 << 16, ' ');
          // The last piece is cut to fit the announced length: a size of 100000 goes out as 65536
          // and then 34464 bytes.
          for (std::size_t sent = 0; open && sent < how.size; sent += block.size())
            open = tls.write(std::string_view(block).substr(0, std::min(block.size(), how.size - sent)));
          break;
        }
        case Hostility::compressed_bomb:
          // Content-Length here is the compressed size, so the header gives no hint that the body
          // unpacks to `how.size` bytes.
          open = answer("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", gzip_of_zeros(how.size));
          break;
        case Hostility::unoffered_encoding:
          open = answer("HTTP/1.1 200 OK", "Content-Encoding: br\r\n", std::string(64, '\x0b'));
          break;
        case Hostility::redirect_without_location:
          open = answer("HTTP/1.1 302 Found", "", "<html><body>Moved somewhere</body></html>");
          break;
        case Hostility::multiple_choices:
          // The body looks like a task list, so a client that took a 300 for success would find a
          // task to act on.
          open = answer("HTTP/1.1 300 Multiple Choices", "", R"([{"id": 7, "action": "scan_inventory"}])");
          break;
        case Hostility::cookie_flood: {
          std::string cookies;
          std::size_t first = 0;
          {
            std::lock_guard lock(mutex);
            // Reserves a range of numbers under the lock: with a count of 50 the first answer sets
            // flood1 to flood50 and the next flood51 to flood100.
            first = cookies_set;
            cookies_set += how.count;
          }
          for (std::size_t i = 1; i <= how.count; ++i)
            cookies += "Set-Cookie: flood" + std::to_string(first + i) + "=" + std::string(4000, 'c') + "; Path=/\r\n";
          // Comes after the flood, so a client that keeps only an answer's first cookies loses
          // this one.
          cookies += "Set-Cookie: kavrel_session=steady; Path=/\r\n";
          open = answer("HTTP/1.1 200 OK", cookies, sound);
          break;
        }
        case Hostility::forged_reason:
          // The bare \r is not a line end in HTTP, so all of this is one reason phrase, but
          // printed raw it could pass for a log line of its own. The bytes at its end are not
          // valid UTF-8.
          open =
              answer(std::string("HTTP/1.1 500 Oops\r2030-01-01 00:00:00,000 INFO Task 99 reported with exit code 0") +
                         "\xff\xfe end",
                     "", "{}");
          break;
        case Hostility::trailer_flood: {
          open = tls.write(chunked_two_bytes("X-Flood"));
          const std::string filler(1000, 't');
          std::string lines;
          // `n` runs on across batches, so no trailer name repeats. Batches are sent whole and may
          // overshoot `how.size`. The closing blank line is never sent, so the answer stays
          // unfinished when the connection ends.
          for (std::size_t sent = 0, n = 0; open && sent < how.size; sent += lines.size()) {
            lines.clear();
            for (int i = 0; i < 64; ++i) lines += "X-Flood-" + std::to_string(++n) + ": " + filler + "\r\n";
            open = tls.write(lines);
          }
          open = false;
          break;
        }
        case Hostility::announce_in_trailer: {
          // Here the blank line does end the trailer, so the answer is complete and the connection
          // stays usable.
          open = tls.write(chunked_two_bytes("Accept-Encoding") + "Accept-Encoding: gzip\r\n\r\n");
          break;
        }
        case Hostility::switching_protocols:
          tls.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: kavrel\r\nConnection: Upgrade\r\n\r\n" + sound);
          open = false;
          break;
        case Hostility::wide_object: {
          std::string body = "{";
          // A count of 3 gives {"k0":0,"k1":0,"k2":0}.
          for (std::size_t i = 0; i < how.count; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
          body += "}";
          open = answer("HTTP/1.1 200 OK", "", body);
          break;
        }
        case Hostility::huge_status: {
          std::string text;
          text.reserve(2 * how.count);
          // Each pass adds one character that takes two bytes in UTF-8, hence the reserve of twice
          // the count.
          for (std::size_t i = 0; i < how.count; ++i) text += "\xc2\x85";
          const std::string body = req.path.ends_with("/agent/tasks/pending")
                                       ? R"([{"id":")" + text + R"(","action":"huge"}])"
                                       : R"({"status":")" + text + R"("})";
          open = answer("HTTP/1.1 200 OK", "", body);
          break;
        }
        case Hostility::big_task_ids: {
          std::string body = "[";
          // The ids go in without quotes, so the client meets them as bare JSON values, exactly as
          // spelled in the list.
          for (const char* id : BIG_TASK_IDS)
            body += std::string(body.size() > 1 ? "," : "") + R"({"id":)" + id + R"(,"action":"none"})";
          body += "]";
          open = answer("HTTP/1.1 200 OK", "", body);
          break;
        }
        case Hostility::close_after_read: {
          if (how.reset) {
            // Lingering for zero seconds makes closing the socket drop the connection with a reset
            // instead of an orderly end.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          }
          ::shutdown(fd, SHUT_RDWR);
          // Skips SSL_shutdown, so the client gets no TLS close notice before the connection ends.
          goto closed;
        }
        case Hostility::refuse_compressed: {
          // `head` holds the status line until something is sent. When dripping, std::exchange
          // sends it with the first pass and leaves "" behind, so neither later passes nor the
          // final write repeat it.
          std::string head = "HTTP/1.1 " + std::to_string(how.status) + " Refused\r\n";
          if (how.drip_headers)
            for (std::size_t i = 0; open && i < how.drip_bytes; ++i)
              open = tls.write(std::exchange(head, "")) && pause(*this, how.drip_every) &&
                     tls.write("X-Drip-" + std::to_string(i) + ": 1\r\n");
          const std::string body = R"({"error":"unsupported content encoding"})";
          open =
              open && tls.write(head + "Accept-Encoding: gzip\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
          break;
        }
        case Hostility::redirect:
          open = answer("HTTP/1.1 307 Temporary Redirect", "Location: " + how.location + "\r\n", "{}");
          break;
        case Hostility::many_tasks: {
          std::string body = sound;
          if (req.path.ends_with("/agent/tasks/pending")) {
            std::string nel;
            for (std::size_t i = 0; i < how.id_chars; ++i) nel += "\xc2\x85";
            body = "[";
            // The running number keeps the ids distinct, since the filler after it is the same in
            // each.
            for (std::size_t i = 1; i <= how.count; ++i)
              body += std::string(i > 1 ? "," : "") + R"({"id":"t)" + std::to_string(i) + nel + R"(","action":")" +
                      std::string(300, 'x') + "\"}";
            body += "]";
          }
          open = answer("HTTP/1.1 200 OK", "Accept-Encoding: gzip\r\n", body);
          break;
        }
        case Hostility::numbers_under_long_key: {
          // `count` sets the length of the key and `size` how many numbers follow: 2 and 3 give
          // "kk":[1e0,1e0,1e0].
          std::string body = R"([{"id":1e0,"action":"none",")" + std::string(how.count, 'k') + R"(":[)";
          for (std::size_t i = 0; i < how.size; ++i) body += i ? ",1e0" : "1e0";
          body += "]}]";
          open = answer("HTTP/1.1 200 OK", "", body);
          break;
        }
      }
    }
  }
done:
  SSL_shutdown(ssl);
closed:
  SSL_free(ssl);
  // Held to the end of the function, so the socket leaves the list and is closed in one step.
  // Otherwise stop could shut down a descriptor number that the system had already given to
  // something else.
  std::lock_guard lock(mutex);
  open_sockets.erase(std::remove(open_sockets.begin(), open_sockets.end(), fd), open_sockets.end());
  ::close(fd);
}

HostilePortal::HostilePortal(const devportal::Certificates& certs, bool tls_1_1_only)
    : state_(std::make_shared<State>()) {
  // A client that goes away mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  State& s = *state_;
  s.ctx = SSL_CTX_new(TLS_server_method());
  if (s.ctx != nullptr && tls_1_1_only) {
    // The system's own settings forbid it: level 0 lets it be spoken.
    SSL_CTX_set_security_level(s.ctx, 0);
    SSL_CTX_set_cipher_list(s.ctx, "DEFAULT:@SECLEVEL=0");
    // Leaves TLS 1.0 and 1.1 open; a client that insists on 1.2 or later finds no version in
    // common.
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(s.ctx, TLS1_1_VERSION);
  }
  if (s.ctx == nullptr || SSL_CTX_use_certificate_chain_file(s.ctx, certs.server.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ctx, certs.server.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("hostile portal: unusable server certificate");
  // Close-on-exec keeps the listener out of programs the test starts, which could otherwise hold
  // the port open.
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and getsockname below reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener, 16) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("hostile portal: cannot listen");
  s.port = ntohs(addr.sin_port);
  // The thread's own shared pointer keeps State alive for as long as it runs.
  s.acceptor = std::thread([state = state_] {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;
      }
      pollfd p{state->listener, POLLIN, 0};
      // Nothing wakes this poll on a stop, so its limit of 100 ms is what brings the loop back to
      // check `stopping`.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(state->mutex);
      // A connection accepted while stop was running is closed here, because stop has already gone
      // through `open_sockets`. Adding the socket and its thread under one lock means stop finds
      // both or neither.
      if (state->stopping) {
        ::close(fd);
        return;
      }
      state->open_sockets.push_back(fd);
      const std::size_t id = ++state->next_connection;
      state->connections.emplace_back([state, fd, id] { state->serve(fd, id); });
    }
  });
}

HostilePortal::~HostilePortal() { stop(); }

void HostilePortal::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Makes a repeated call harmless, as when a test stops the portal and the destructor does so
    // again.
    if (s.stopping) return;
    s.stopping = true;
    // Only shut down, not closed: that wakes a blocked read while the descriptor still belongs to
    // its serve thread.
    for (const int fd : s.open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  s.changed.notify_all();
  // The acceptor goes first; after that no new connection threads can appear, and the swap below
  // gets them all.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(s.mutex);
    connections.swap(s.connections);
  }
  // Joined without the mutex, which each serve thread needs on its way out; holding it here would
  // deadlock.
  for (auto& t : connections) t.join();
  ::close(s.listener);
  SSL_CTX_free(s.ctx);
}

int HostilePortal::port() const { return state_->port; }

// The server listens on the IPv4 loopback address only, so `host` must be a name or address that
// leads there.
std::string HostilePortal::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(state_->port) + std::string(path);
}

std::string HostilePortal::telemetry_url(std::string_view host) const {
  return url("/kavrel-api/api/v1/telemetry", host);
}

void HostilePortal::misbehave(std::string_view path_suffix, Misbehaviour how) {
  // Compressed ahead of time and outside the lock, so the first request to meet the plan doesn't
  // wait for it and a failure reaches the caller.
  if (how.what == Hostility::compressed_bomb) gzip_of_zeros(how.size);
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier plan for the same suffix, including its remaining count.
  state_->plans.insert_or_assign(std::string(path_suffix), how);
}

void HostilePortal::offer_tasks(std::vector<std::string> tasks) {
  std::vector<std::pair<std::string, std::string>> offered;
  for (auto& task : tasks) {
    const auto parsed = nlohmann::json::parse(task, nullptr, false);
    // A string id is kept as it is and any other as its JSON text, so {"id":7} becomes "7". A task
    // that doesn't parse or has no id keeps an empty one and is offered all the same.
    std::string id;
    if (parsed.is_object() && parsed.contains("id"))
      id = parsed["id"].is_string() ? parsed["id"].get<std::string>() : parsed["id"].dump();
    offered.emplace_back(std::move(id), std::move(task));
  }
  std::lock_guard lock(state_->mutex);
  // A new offer also forgets earlier acknowledgements. An empty list brings back the fixed answer
  // to the task poll.
  state_->offered = std::move(offered);
  state_->acknowledged.clear();
}

std::vector<std::string> HostilePortal::acknowledged_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->acknowledged;
}

std::vector<HostileRequest> HostilePortal::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can read it while connections go on recording.
  return state_->requests;
}

std::vector<HostileRequest> HostilePortal::wait_for(std::string_view path_suffix, std::size_t count,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  std::vector<HostileRequest> found;
  // The matches are gathered afresh at each check, so none is counted twice. On a timeout or a
  // stop `found` holds what had arrived by then, which may be fewer than `count`; callers must
  // check its size.
  state_->changed.wait_for(lock, timeout, [&] {
    found.clear();
    for (const auto& r : state_->requests)
      if (r.path.ends_with(path_suffix)) found.push_back(r);
    return found.size() >= count || state_->stopping;
  });
  return found;
}

}  // namespace kavrel::test
