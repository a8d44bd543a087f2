// The package's action data (also behind the starter's fields) and the helper's answer as the custom actions
// read them, on arbitrary text: the action data is refused with a value or
// JSON failure or, when taken, written out again it reads back the same; the
// answer's lines are valid UTF-8 without line feeds.
#include <string>

#include "installer/msi_setup.hpp"
#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
namespace msi = kavrel::setup::msi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view given = fuzz::as_text(data, size);
  try {
    const msi::ActionData taken = msi::parse_action_data(given);
    const msi::ActionData again = msi::parse_action_data(msi::action_data_text(taken));
    FUZZ_CHECK(again.install_dir == taken.install_dir && again.version == taken.version &&
               again.first_install == taken.first_install && again.parameters == taken.parameters &&
               again.ca_bundle == taken.ca_bundle && again.previous == taken.previous &&
               again.previous_ca_bundle == taken.previous_ca_bundle);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValueError, FailureKind::JSONError}));
  }
  try {
    const auto deferred = msi::parse_deferred_data(given);
    FUZZ_CHECK(deferred.starter.user_sid.find('|') == std::string::npos);
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValueError, FailureKind::JSONError}));
  }
  for (const std::string& line : msi::utf16le_lines(given)) {
    FUZZ_CHECK(text::is_valid_utf8(line));
    FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
  return 0;
}
