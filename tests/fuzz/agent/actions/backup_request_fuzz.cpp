// The backup child's request file on arbitrary text, through every check of
// the request up to the share: nothing on the share is looked at or made
// (the share's status stands in and stops the run), and no snapshot is ever
// taken. The system drive is a scratch folder with the one profile "ana".
// The request gives a validation failure, a JSON failure or the system's
// answer about a missing profile folder, and nothing else; a request that
// reaches the share holds this endpoint's identity, the one profile there
// is and the share root as its check gives it.
#include <cstdlib>

#include "agent/actions/backup_job.hpp"
#include "agent/actions/backup_request.hpp"
#include "agent/nas_backup/guards.hpp"
#include "platform/env.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "support/fuzz_check.hpp"

using nlohmann::ordered_json;
using namespace kavrel;
using namespace kavrel::agent;

namespace {

// Thrown by the share's stand-in: the request passed every local check.
struct ReachedShare {
  std::filesystem::path share;
};

std::filesystem::path& drive() {
  static std::filesystem::path folder;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char made[] = "/tmp/kavrel-fuzz-drive-XXXXXX";
  if (!mkdtemp(made)) std::abort();
  for (const char* folder : {"Documents", "Desktop", "Pictures"})
    std::filesystem::create_directories(std::filesystem::path(made) / "Users" / "ana" / folder);
  platform::set_env("SystemDrive", made);
  drive() = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(drive(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The child reads no request larger than this.
  if (size > BACKUP_REQUEST_MAX_BYTES) return 0;
  NasBackupSeams seams;
  seams.is_windows = [] { return true; };
  seams.share_status = [](const std::filesystem::path& share) -> platform::LinkStatus { throw ReachedShare{share}; };
  seams.snapshot = [](const std::filesystem::path&, const std::filesystem::path&) -> ordered_json {
    FUZZ_FAIL("a snapshot is never taken before the share was looked at");
    return {};
  };
  ordered_json request;
  try {
    request = platform::parse_json(fuzz::as_text(data, size), "Malformed backup request");
    run_nas_backup(request, DeviceIdentity{"ACME", "0017"}, seams);
    FUZZ_FAIL("the run ends at the profile folder or the share");
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValidationError, FailureKind::JSONError, FailureKind::NotFoundError}));
  } catch (const ReachedShare& reached) {
    const ordered_json& policy = request["backup_policy"];
    FUZZ_CHECK(text::member_text(policy, "organization_code") == "ACME" &&
               text::member_text(policy, "device_number") == "0017");
    FUZZ_CHECK(text::member_text(request, "profile_name") == "ana");
    FUZZ_CHECK(reached.share.string() == checked_unc(text::member_text(policy, "root")));
  }
  return 0;
}
