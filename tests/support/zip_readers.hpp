// The outside readers that every archive must satisfy: Python's zipfile,
// Info-ZIP's unzip and 7-Zip. Linux build only (they are Unix programs).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/crypto.hpp"
#include "support/scratch.hpp"

namespace kavrel::test {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its output (both streams) goes to `output`.
inline int run_shell(const std::string& command, std::string* output = nullptr) {
  const auto file = platform::to_path(KAVREL_TEST_TMP) /
                    ("shell-output-" + platform::to_hex(platform::secure_random_bytes(8)) + ".txt");
  const int status = std::system((command + " >" + shell_quote(file.string()) + " 2>&1").c_str());
  if (output) *output = read_file(file);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return status;
}

// Python's view of the archive: every member's header fields, the bytes of
// its local extra field, the digest of its data, the testzip outcome and the
// file's SHA-256.
inline nlohmann::json python_view(const std::filesystem::path& archive) {
  static const char* script = R"PY(
import hashlib, json, struct, sys, zipfile
path = sys.argv[1]
out = {"members": []}
with zipfile.ZipFile(path) as z:
    out["testzip"] = z.testzip()
    raw = open(path, "rb")
    for i in z.infolist():
        raw.seek(i.header_offset)
        h = raw.read(30)
        n, e = struct.unpack("<HH", h[26:30])
        raw.seek(i.header_offset + 30 + n)
        extra = raw.read(e)
        digest = hashlib.sha256()
        with z.open(i) as m:
            while True:
                b = m.read(1 << 20)
                if not b: break
                digest.update(b)
        out["members"].append({"name": i.filename, "flags": i.flag_bits, "method": i.compress_type,
            "date_time": list(i.date_time), "size": i.file_size, "external_attr": i.external_attr,
            "local_version": struct.unpack("<H", h[4:6])[0], "local_sizes": list(struct.unpack("<II", h[18:26])),
            "local_extra": extra.hex(), "sha256": digest.hexdigest()})
h = hashlib.sha256()
with open(path, "rb") as f:
    for b in iter(lambda: f.read(1 << 20), b""): h.update(b)
out["file_sha256"] = h.hexdigest()
print(json.dumps(out))
)PY";
  const auto file = platform::to_path(KAVREL_TEST_TMP) /
                    ("python-view-" + platform::to_hex(platform::secure_random_bytes(8)) + ".py");
  write_file(file, script);
  std::string output;
  const int status = run_shell("python3 " + shell_quote(file.string()) + " " + shell_quote(archive.string()), &output);
  EXPECT_EQ(status, 0) << output;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return status == 0 ? nlohmann::json::parse(output) : nlohmann::json();
}

// All three readers test the archive clean.
inline void expect_readers_accept(const std::filesystem::path& archive) {
  std::string output;
  // unzip reports an archive without members as a warning (status 1).
  const int unzip = run_shell("unzip -tq " + shell_quote(archive.string()), &output);
  if (!(unzip != 0 && output.find("zipfile is empty") != std::string::npos)) {
    EXPECT_EQ(unzip, 0) << output;
  }
  EXPECT_EQ(run_shell("7z t -bso0 -bsp0 " + shell_quote(archive.string()), &output), 0) << output;
  EXPECT_EQ(
      run_shell("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
                    shell_quote(archive.string()),
                &output),
      0)
      << output;
}

}  // namespace kavrel::test
