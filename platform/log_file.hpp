// The files of the agent's log. The log lives in folders that may be
// reachable by other users before the agent makes them its own, and the
// agent writes with full rights: the file is opened only when it is a plain
// file of its own, never through a link and never waiting on a pipe. Both
// the agent and its backup child append to the same file and either may
// rotate it while the other holds it open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_status.hpp"

namespace kavrel::platform {

// Opens `path` for appending, creating it (readable by its owner only where
// the system has modes) when missing. Refused with Failure(OSError): a link
// or reparse point at `path`, anything but a regular file (a FIFO is refused
// at once, without waiting for a reader), a file with more than one name, and
// elsewhere than Windows a file that another user owns. On Windows the file
// is shared for reading, writing and deletion, so that other processes may
// append to it and rename it while it is open here.
File open_log_file(const std::filesystem::path& path);
// The same for the entry `name` (one name, no separators) of the open
// folder `folder`, named relative to its handle: nothing on the way to the
// folder is looked up again.
File open_log_file_at(const Directory& folder, const std::string& name);

// Gives the running process `process_id` a handle of its own to the open log
// `file`, with the same access, and returns that handle's value as that
// process knows it: a program that must not open the log by path (it would
// follow a link) writes through it. Windows only; elsewhere, and when the
// system refuses, throws Failure(OSError).
std::uint64_t share_log_file(const File& file, std::uint32_t process_id);

// Appends all of `text` at the end of the file, as one write where the system
// allows. Throws Failure(OSError).
void append_to_log_file(File& file, std::string_view text);

// How many of `wanted` bytes the next system write of a log record may put
// down; fewer cuts the write short there, as a full disk does. For tests.
using LogWriteLimit = std::function<std::size_t(std::size_t wanted)>;

// Appends `text` at the end of the file and returns how many bytes went
// down: all of them, or fewer when the system (or `limit`) cut the write
// short and the rest failed. Throws Failure(OSError) when nothing was written.
std::size_t append_log_record(File& file, std::string_view text, const LogWriteLimit& limit = {});

// Cuts the file back to `size` bytes (a record that went down only in
// part). Throws Failure(OSError) where the system refuses, as Windows does
// for a file opened for appending only.
void cut_log_file(File& file, std::uint64_t size);

// Whether the open log has been deleted while it stays open here (no name
// left; on Windows: delete pending, the name goes with the last handle).
bool log_file_deleted(const File& file);

// Moves the file `from` to the name `to` in the same folder, replacing what
// has that name. Fails (Failure(OSError)) when the system refuses, for example
// on Windows while another process holds `from` open without delete sharing.
void move_log_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavrel::platform
