// The check of one member's Deflate data against what its records say: the
// stream ends exactly where the data ends, with exactly the recorded size
// and CRC-32. Data that is all at hand is inflated at once (faster than
// streaming it through zlib); longer data is inflated as it comes by.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct libdeflate_decompressor;

namespace kavrel::agent::zip {

using Decompressor = std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>;
// Throws Failure(ZipError) when it cannot be made.
Decompressor make_decompressor();

// The CRC-32 of `size` bytes, continued from `crc`.
std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// `size` bytes of raw Deflate inflated at once into `out`, which has room for
// `uncompressed` bytes.
bool inflates_whole(libdeflate_decompressor* inflater, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                    std::uint64_t uncompressed, std::uint32_t crc);

// A raw Deflate stream fed in runs of data, in order; `out` is its working
// buffer (kept by the caller, reused for every run).
class StreamCheck {
 public:
  StreamCheck(std::uint8_t* out, std::size_t out_size);
  ~StreamCheck();
  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;

  // The next run of data; false once the stream is damaged or data goes on
  // after its end.
  bool feed(const std::uint8_t* data, std::size_t size);
  // Once all of the data was fed: whether `compressed` bytes made exactly
  // one whole stream of `uncompressed` bytes with this CRC-32.
  bool passes(std::uint64_t compressed, std::uint64_t uncompressed, std::uint32_t crc) const;

 private:
  z_stream z_{};
  std::uint8_t* out_;
  std::size_t out_size_;
  std::uint64_t taken_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool ended_ = false;
  bool ok_ = true;
};

}  // namespace kavrel::agent::zip
