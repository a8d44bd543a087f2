// snapshot_bench SOURCE DESTINATION: one snapshot with the default limits.
// The record goes to stdout as one JSON line; elapsed time, MB/s of source
// data, peak RSS and the bytes read back from the destination (beside the
// archive's size) go to stderr. On failure: the message on stderr, exit 1.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "agent/nas_backup/snapshot.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: snapshot_bench SOURCE DESTINATION\n";
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    std::uint64_t read_back = 0;
    kavrel::agent::SnapshotSeams seams;
    seams.read_back = [&](std::uint64_t bytes) { read_back = bytes; };
    const auto record = kavrel::agent::snapshot_directory(kavrel::platform::to_path(argv[1]),
                                                          kavrel::platform::to_path(argv[2]), {}, seams);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << record.dump() << std::endl;
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double mb = record["bytes"].get<double>() / 1e6;
    const auto archive_size =
        std::filesystem::file_size(kavrel::platform::to_path(record["archive"].get<std::string>()));
    std::fprintf(stderr, "elapsed %.3f s, %.1f MB/s, peak RSS %.1f MiB, read back %llu bytes of a %llu-byte archive\n",
                 seconds, seconds > 0 ? mb / seconds : 0.0, static_cast<double>(usage.ru_maxrss) / 1024.0,
                 static_cast<unsigned long long>(read_back), static_cast<unsigned long long>(archive_size));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
