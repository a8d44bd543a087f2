// The one read-back of a finished archive, through the handle that wrote it:
// every byte of the file is read once, from its start to its end, and goes
// both into the SHA-256 digest and through the archive test. The test holds
// the file to what the writer says it wrote: each local header, each
// member's data (inflated and compared with its CRC-32 and sizes), every
// record of the central directory and the end records, in order, up to the
// file's last byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/nas_backup/zip_format.hpp"
#include "platform/file_status.hpp"

namespace kavrel::agent::zip {

struct ReadBack {
  // The first member, in archive order, whose data does not inflate to its
  // recorded CRC-32 and size; nothing when every member passes.
  std::optional<std::string> failed_member;
  std::string sha256;            // of the whole file, 64 lower-case hexadecimal digits
  std::uint64_t bytes_read = 0;  // read from the file, all told
};

// Reads `file` once. `written` lists the members as the writer wrote them,
// in order, and `size` is where the writer's last byte ended. Headers,
// directory or end records that differ from what was written, and a file
// that ends elsewhere, throw Failure(FailureKind::BadZipFile); a read error
// throws the system's failure. `workers` threads inflate members side by
// side. `before_block`, when given, is called before each block is read and
// may throw to stop the read-back (the time limit).
ReadBack read_back(platform::File& file, const std::vector<MemberInfo>& written, std::uint64_t size,
                   unsigned workers = 1, const std::function<void()>& before_block = {});

}  // namespace kavrel::agent::zip
