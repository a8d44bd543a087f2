// The ZIP format as this archiver writes and reads it, after the PKWARE
// application note: record signatures and fixed field values, little-endian
// field helpers, and a member's central-directory facts.
//
// Every member is Deflate at the effort of level 3 (see zip_writer.hpp),
// dated 1980-01-01 00:00:00, carries no attributes of its source, and its
// local header holds the ZIP64 extended-information field, so that any
// member may pass 4 GiB. CRC-32 and sizes go into the local header when the
// member closes (no data descriptors). The end records switch to ZIP64 as
// soon as the member count or an offset or size of the central directory no
// longer fits the classic fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.hpp"

namespace kavrel::agent::zip {

inline constexpr std::size_t PIECE_SIZE = 1048576;

inline constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
inline constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
inline constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
inline constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
inline constexpr std::uint32_t LOCATOR_SIGNATURE = 0x07064b50;
inline constexpr std::uint16_t VERSION = 45;  // ZIP64
// Made by an NTFS host: no Unix modes are implied, and readers take the
// UTF-8 flag at its word instead of converting names from an OEM code page.
inline constexpr std::uint16_t MADE_BY = (10 << 8) | VERSION;
inline constexpr std::uint16_t UTF8_FLAG = 1u << 11;  // language encoding: the name is UTF-8
inline constexpr std::uint16_t DEFLATE = 8;
inline constexpr std::uint16_t DOS_TIME = 0;                        // 00:00:00
inline constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
inline constexpr std::uint32_t MAX32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t MAX16 = 0xFFFFu;
inline constexpr std::uint16_t ZIP64_FIELD = 0x0001;
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;
inline constexpr std::size_t END64_SIZE = 56;
inline constexpr std::size_t LOCATOR_SIZE = 20;

inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return get32(p) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// One piece of a long member as the writer made it: a run of Deflate blocks
// compressed on its own, without references to the data before it, ending
// at a byte boundary. A piece before the member's last ends with a block
// that is not marked final; `end_bit` is where that block's header starts,
// in bits from the piece's first byte: with its final mark set, the piece is
// a complete Deflate stream by itself.
struct Piece {
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t crc = 0;
  std::uint64_t end_bit = 0;  // pieces before the last only
};

// A member as the central directory lists it.
struct MemberInfo {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t offset = 0;
  // Where the writer cut the member's stream (none for a member written in
  // one piece, nor for one read from a file): lets the read-back inflate the
  // pieces of one member side by side.
  std::vector<Piece> pieces;
};

// The sizes and offset of a header, from its classic fields or, where those
// are full (MAX32), from its ZIP64 extended-information field.
struct Sizes {
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  std::uint64_t offset = 0;
};

enum class Zip64Fill {
  filled,         // every full field was taken from the ZIP64 field, or none was full
  missing,        // a field is full and there is no ZIP64 field
  short_field,    // the ZIP64 field lacks a field that is full
  damaged_extra,  // an extra field runs past the end of the extra data
};

// Walks the extra data of a header in order and takes the full fields of
// `sizes` (the offset only when `with_offset`: central records) from the
// first ZIP64 field; the first fault met is the outcome.
Zip64Fill fill_zip64(const std::uint8_t* extra, std::size_t length, Sizes& sizes, bool with_offset);

// One central-directory record: `fixed` holds its CENTRAL_HEADER_SIZE fixed
// bytes (signature included, not checked here), `rest` the name, extra
// field and comment that follow them, of central_rest_size(fixed) bytes.
std::size_t central_rest_size(const std::uint8_t* fixed);
struct CentralRecord {
  MemberInfo member;
  std::uint16_t disk = 0;  // the disk the member starts on
  Zip64Fill sizes = Zip64Fill::filled;
};
CentralRecord central_record(const std::uint8_t* fixed, const std::uint8_t* rest);

// What the end records say of the central directory: from the classic end
// record (`record` at its signature) or from the ZIP64 end record.
struct DirectoryPlace {
  std::uint64_t count = 0;         // records in all
  std::uint64_t on_this_disk = 0;  // records on the disk of the end records
  std::uint64_t size = 0;
  std::uint64_t start = 0;
};
DirectoryPlace classic_end_record(const std::uint8_t* record);
DirectoryPlace zip64_end_record(const std::uint8_t* record);

// The general-purpose flags of a member name: the language-encoding flag
// only where it is true. A name that is not UTF-8 (a Unix name in some other
// encoding) goes in as its bytes without it; pure ASCII needs none.
std::uint16_t name_flags(const std::string& name);

}  // namespace kavrel::agent::zip
