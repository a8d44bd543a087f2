// The archiver's own ZIP test on arbitrary bytes (written to a scratch file
// first, as the reader reads files): it names the first member that fails,
// passes the archive, or refuses it as a BadZipFile, and nothing else, with
// the same verdict on one worker as on several; the directory it reads never
// lists more members than the file can hold.
#include <unistd.h>

#include <fstream>

#include "support/zip_reader.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::agent;

namespace {

// The smallest central directory header.
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;

std::filesystem::path& scratch() {
  static std::filesystem::path file;
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch() = std::filesystem::temp_directory_path() / ("kavrel-fuzz-zip-" + std::to_string(getpid()) + ".zip");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(scratch(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  std::size_t listed = 0;
  try {
    listed = zip::read_directory(scratch()).size();
    FUZZ_CHECK(listed <= size / CENTRAL_HEADER_SIZE);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::BadZipFile}));
  }
  // One worker and several name the same first failing member.
  std::string verdicts[2];
  for (const unsigned workers : {1u, 3u}) {
    std::string& verdict = verdicts[workers == 1 ? 0 : 1];
    try {
      const auto bad = zip::test_archive(scratch(), workers);
      verdict = bad ? "fails at " + *bad : "passes";
      if (bad) FUZZ_CHECK(bad->size() <= size);
    } catch (const Failure& f) {
      FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::BadZipFile}));
      verdict = f.what();
    }
    if (listed < 2) break;
  }
  if (listed >= 2) FUZZ_CHECK(verdicts[0] == verdicts[1]);
  return 0;
}
