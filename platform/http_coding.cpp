// Content codings of request bodies: which ones a server says it takes, and
// the gzip packing itself (zlib, the same code on every system).
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace kavrel::platform::http {

namespace {

std::string_view trimmed_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A weight as HTTP writes it: "0" or "1", optionally followed by "." and up
// to three digits ("1" only with zeros). nullopt for anything else.
std::optional<bool> weight_above_zero(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  const bool one = q[0] == '1';
  if (q.size() == 1) return one;
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  bool any_nonzero = false;
  for (const char c : q.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (c != '0') any_nonzero = true;
  }
  if (one) return any_nonzero ? std::nullopt : std::optional<bool>(true);
  return any_nonzero;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  // A list of codings, each with an optional weight: "gzip", "gzip;q=0.5",
  // "br, gzip;q=0". Only a coding named gzip (or its old alias x-gzip)
  // with a weight above zero counts; a gzip entry with a zero or a
  // malformed weight refuses it, whatever else the list says, and a "*"
  // does not stand for it.
  bool accepted = false;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = trimmed_ows(element.substr(0, semicolon));
    if (!text::iequals(coding, "gzip") && !text::iequals(coding, "x-gzip")) continue;
    std::optional<bool> weight = true;
    // Each parameter after a ";" must be the weight (an empty one too is
    // malformed).
    bool more = semicolon != std::string_view::npos;
    std::string_view params = more ? element.substr(semicolon + 1) : std::string_view{};
    while (more && weight) {
      const std::size_t next = params.find(';');
      const std::string_view param = trimmed_ows(params.substr(0, next));
      more = next != std::string_view::npos;
      params = more ? params.substr(next + 1) : std::string_view{};
      const std::size_t eq = param.find('=');
      const std::string_view name = trimmed_ows(param.substr(0, eq));
      if (!text::iequals(name, "q")) {
        weight = std::nullopt;  // codings take no other parameter
        break;
      }
      weight = eq == std::string_view::npos ? std::nullopt : weight_above_zero(trimmed_ows(param.substr(eq + 1)));
    }
    if (!weight || !*weight) return false;
    accepted = true;
  }
  return accepted;
}

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the Deflate data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Failure(FailureKind::OSError, "Unable to start gzip compression");
  struct Ender {
    z_stream* s;
    ~Ender() { deflateEnd(s); }
  } ender{&stream};
  std::string out;
  std::size_t done_in = 0;
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts in unsigned int: large inputs go in pieces.
    const std::size_t piece = std::min<std::size_t>(data.size() - done_in, UINT_MAX / 2);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + done_in));
    stream.avail_in = static_cast<uInt>(piece);
    const int flush = done_in + piece == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) throw Failure(FailureKind::OSError, "gzip compression failed");
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    done_in += piece - stream.avail_in;
    if (flush == Z_NO_FLUSH && stream.avail_in != 0) throw Failure(FailureKind::OSError, "gzip compression stalled");
  }
  return out;
}

}  // namespace kavrel::platform::http
