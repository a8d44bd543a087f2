// The set-up's parameters on an arbitrary command line (the text that the
// installer hands to its helper): the line splits into arguments that join
// and split again unchanged; the switches are read without failing; the
// enrolment is given, absent or refused with a ValidationError, and nothing
// else. No message, summary or variable meant for everyone depends on the
// device token (the same line with the token's letters and digits changed
// gives the same texts), and an enrolment that passes holds values that the
// agent accepts; its texts for the tray are well-formed UTF-16.
#include <optional>
#include <vector>

#include "common/portal_url.hpp"
#include "installer/setup.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/fuzz_check.hpp"

using namespace kavrel;
using namespace kavrel::setup;

namespace {

char changed(char c) {
  if (c >= 'a' && c <= 'z') return c == 'z' ? 'a' : static_cast<char>(c + 1);
  if (c >= 'A' && c <= 'Z') return c == 'Z' ? 'A' : static_cast<char>(c + 1);
  if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
  return c;
}

// The arguments with the letters and digits of every /DEVICE_TOKEN= value
// changed: neither trimming nor the control-character test can tell them
// apart.
std::vector<std::string> token_changed(std::vector<std::string> args) {
  for (std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    if (arg.size() < 2 || arg[0] != '/' || eq == std::string::npos) continue;
    if (text::ascii_upper(arg.substr(1, eq - 1)) != "DEVICE_TOKEN") continue;
    for (std::size_t i = eq + 1; i < arg.size(); ++i) arg[i] = changed(arg[i]);
  }
  return args;
}

struct Outcome {
  std::optional<Enrolment> enrolment;
  std::string refusal;
};

Outcome outcome_of(const std::vector<std::string>& args) {
  try {
    return {parse_enrolment(args), ""};
  } catch (const Failure& f) {
    FUZZ_CHECK(fuzz::is_one_of(f, {FailureKind::ValidationError}));
    FUZZ_CHECK(f.what()[0] != '\0');
    return {std::nullopt, f.what()};
  }
}

// UTF-16LE after a byte-order mark, every surrogate in a pair.
bool is_utf16_text(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes.compare(0, 2, "\xFF\xFE") != 0) return false;
  bool expect_low = false;
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (expect_low != low) return false;
    expect_low = high;
  }
  return !expect_low;
}

std::string summary_text(const Enrolment& e) {
  std::string all;
  for (const std::string& line : enrolment_summary(e)) all += line + "\n";
  for (const auto& [name, value] : machine_variables(e, "C:\\Program Files\\Kavrel Agent\\portal-ca-bundle.pem"))
    all += name + "=" + value.value_or("(removed)") + "\n";
  return all + identity_json(e) + "\n" + identity_text(e, "\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const std::vector<std::string> args = split_command_line(line);
  FUZZ_CHECK(args.size() <= line.size());
  FUZZ_CHECK(split_command_line(platform::join_command_line(args)) == args);
  parse_switches(args);

  const Outcome given = outcome_of(args);
  const Outcome masked = outcome_of(token_changed(args));
  FUZZ_CHECK(given.refusal == masked.refusal);
  FUZZ_CHECK(given.enrolment.has_value() == masked.enrolment.has_value());
  if (!given.enrolment) return 0;
  const Enrolment& e = *given.enrolment;
  FUZZ_CHECK(summary_text(e) == summary_text(*masked.enrolment));

  // What the agent will read back from the machine's variables.
  FUZZ_CHECK(common::api_base_of(e.api_url).size() < e.api_url.size());
  FUZZ_CHECK(!e.device_token.empty() && text::trim(e.device_token) == e.device_token);
  for (const std::string* code : {&e.organization_code, &e.device_number}) {
    FUZZ_CHECK(!code->empty());
    FUZZ_CHECK(text::ascii_upper(text::trim(*code)) == *code);
  }
  const std::string json = identity_json(e);
  FUZZ_CHECK(std::all_of(json.begin(), json.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
  if (text::is_valid_utf8(e.device_label))
    FUZZ_CHECK(platform::parse_json(json, "identity.json")["device_label"] == e.device_label);
  FUZZ_CHECK(is_utf16_text(text::utf16le_with_bom(identity_text(e, "\r\n"))));
  return 0;
}
