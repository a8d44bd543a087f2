/*
 * Decodes ZIP central-directory and end records from byte buffers the caller has already filled;
 * the fixed parts are read without a length check. For a central record, the caller sizes the
 * variable part with central_rest_size, then hands both parts to central_record, which widens full
 * 32-bit fields through fill_zip64. Damage in the extra data comes back as a value in the record,
 * not as an exception.
 */
#include "agent/nas_backup/zip_format.hpp"

namespace kavrel::agent::zip {

Zip64Fill fill_zip64(const std::uint8_t* extra, std::size_t length, Sizes& sizes, bool with_offset) {
  const bool need_uncompressed = sizes.uncompressed == MAX32, need_compressed = sizes.compressed == MAX32,
             need_offset = with_offset && sizes.offset == MAX32;
  bool found = false;
  const std::uint8_t* x = extra;
  const std::uint8_t* const end = extra + length;
  // A tail under 4 bytes cannot hold an id and length, and is ignored.
  while (end - x >= 4) {
    const std::uint16_t id = get16(x), n = get16(x + 2);
    if (end - x - 4 < n) return Zip64Fill::damaged_extra;
    // Later ZIP64 fields are only stepped over, but their lengths are still checked.
    if (id == ZIP64_FIELD && !found) {
      found = true;
      const std::uint8_t* v = x + 4;
      std::size_t left = n;
      const auto take = [&](std::uint64_t& field) {
        if (left < 8) return false;
        field = get64(v);
        v += 8;
        left -= 8;
        return true;
      };
      // Only full fields have a value here, in this order: if just the offset is full, it is the
      // first 8 bytes.
      if ((need_uncompressed && !take(sizes.uncompressed)) || (need_compressed && !take(sizes.compressed)) ||
          (need_offset && !take(sizes.offset)))
        return Zip64Fill::short_field;
    }
    x += 4 + n;
  }
  return found || (!need_uncompressed && !need_compressed && !need_offset) ? Zip64Fill::filled : Zip64Fill::missing;
}

std::size_t central_rest_size(const std::uint8_t* fixed) {
  return static_cast<std::size_t>(get16(fixed + 28)) + get16(fixed + 30) + get16(fixed + 32);
}

CentralRecord central_record(const std::uint8_t* fixed, const std::uint8_t* rest) {
  CentralRecord record;
  MemberInfo& m = record.member;
  m.flags = get16(fixed + 8);
  m.method = get16(fixed + 10);
  m.crc = get32(fixed + 16);
  const std::size_t name_length = get16(fixed + 28), extra_length = get16(fixed + 30);
  record.disk = get16(fixed + 34);
  m.name.assign(reinterpret_cast<const char*>(rest), name_length);
  // Uncompressed comes first in Sizes but second in the record, hence 24 before 20.
  Sizes sizes{get32(fixed + 24), get32(fixed + 20), get32(fixed + 42)};
  record.sizes = fill_zip64(rest + name_length, extra_length, sizes, true);
  m.uncompressed = sizes.uncompressed;
  m.compressed = sizes.compressed;
  m.offset = sizes.offset;
  return record;
}

DirectoryPlace classic_end_record(const std::uint8_t* record) {
  // The total at 10 fills `count`, ahead of this disk's number at 8.
  return {get16(record + 10), get16(record + 8), get32(record + 12), get32(record + 16)};
}

DirectoryPlace zip64_end_record(const std::uint8_t* record) {
  return {get64(record + 32), get64(record + 24), get64(record + 40), get64(record + 48)};
}

}  // namespace kavrel::agent::zip
