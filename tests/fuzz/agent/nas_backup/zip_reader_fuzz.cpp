// The archiver's own ZIP test on arbitrary bytes (written to a scratch file
// first, as the reader reads files): it names the first member that fails,
// passes the archive, or refuses it as a BadZipFile, and nothing else; the
// directory it reads never lists more members than the file can hold.
#include <unistd.h>

#include <fstream>

#include "agent/nas_backup/zip_reader.hpp"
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
  try {
    const std::vector<zip::MemberInfo> members = zip::read_directory(scratch());
    FUZZ_CHECK(members.size() <= size / CENTRAL_HEADER_SIZE);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::BadZipFile}));
  }
  try {
    if (const auto bad = zip::test_archive(scratch())) FUZZ_CHECK(bad->size() <= size);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::BadZipFile}));
  }
  return 0;
}
