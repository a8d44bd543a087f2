/*
 * Checks raw Deflate data in one of two ways, with libdeflate when all of it is in memory and with
 * zlib when it arrives in runs. Both accept only if the stream ends at the last input byte and the
 * output matches in size and CRC-32. For a stream, feed() gathers the totals and passes() compares
 * them after the last run.
 */
#include "agent/nas_backup/inflate_check.hpp"

#include <libdeflate.h>

#include "platform/failure.hpp"

namespace kavrel::agent::zip {

Decompressor make_decompressor() {
  Decompressor inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) throw Failure(FailureKind::ZipError, "Inflate set-up failed");
  return inflater;
}

std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

bool inflates_whole(libdeflate_decompressor* inflater, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                    std::uint64_t uncompressed, std::uint32_t crc) {
  std::size_t used = 0, produced = 0;
  const libdeflate_result rc = libdeflate_deflate_decompress_ex(
      inflater, data, size, out, static_cast<std::size_t>(uncompressed), &used, &produced);
  // Success alone is not enough: `used` also shows up bytes that follow the stream's end.
  return rc == LIBDEFLATE_SUCCESS && used == size && produced == uncompressed &&
         libdeflate_crc32(0, out, produced) == crc;
}

StreamCheck::StreamCheck(std::uint8_t* out, std::size_t out_size) : out_(out), out_size_(out_size) {
  // Negative window bits make zlib expect raw Deflate, with no header or checksum around it.
  if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw Failure(FailureKind::ZipError, "Inflate set-up failed");
}

StreamCheck::~StreamCheck() { inflateEnd(&z_); }

bool StreamCheck::feed(const std::uint8_t* data, std::size_t size) {
  if (!ok_ || size == 0) return ok_;
  taken_ += size;
  z_.next_in = const_cast<std::uint8_t*>(data);
  z_.avail_in = static_cast<uInt>(size);
  // On while input is left, and while the output filled up (more may be
  // waiting inside the inflater).
  do {
    if (ended_) {
      ok_ = false;  // data after the end of the Deflate stream
      break;
    }
    z_.next_out = out_;
    z_.avail_out = static_cast<uInt>(out_size_);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t n = out_size_ - z_.avail_out;
    // Each turn overwrites the buffer, so its bytes must enter the CRC now.
    crc_ = libdeflate_crc32(crc_, out_, n);
    produced_ += n;
    if (rc == Z_STREAM_END)
      ended_ = true;
    else if (rc == Z_BUF_ERROR && z_.avail_in == 0)
      break;  // needs the next run
    else if (rc != Z_OK)
      ok_ = false;
  } while (ok_ && (z_.avail_in > 0 || (z_.avail_out == 0 && !ended_)));
  return ok_;
}

bool StreamCheck::passes(std::uint64_t compressed, std::uint64_t uncompressed, std::uint32_t crc) const {
  // A stream cut short raises no error in feed(), so `ended_` is what reveals it.
  return ok_ && ended_ && z_.avail_in == 0 && taken_ == compressed && produced_ == uncompressed && crc_ == crc;
}

}  // namespace kavrel::agent::zip
