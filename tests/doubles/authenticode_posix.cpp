#include <fstream>
#include <iterator>

#include "doubles/authenticode.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace kavrel::test {

namespace {

platform::CapturedRun tool(const std::vector<std::string>& argv) {
  return platform::run_captured(argv, std::chrono::seconds(60));
}

// The value after "KEY=" on the line of `text` that starts with it.
std::string field(const std::string& text, const std::string& key) {
  for (const std::string& line : text::lines_of(text))
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

}  // namespace

SignatureInfo authenticode_of(const fs::path& file, const fs::path& trusted_ca) {
  SignatureInfo info;
  const auto verify = tool({"osslsigncode", "verify", "-CAfile", trusted_ca.string(), "-in", file.string()});
  info.valid = verify.exit_code == 0 && verify.stdout_text.find("Signature verification: ok") != std::string::npos;
  // The signer: the certificate whose issuer and serial osslsigncode names
  // for signer #0 (a serial alone may be another issuer's too).
  const auto signer_at = verify.stdout_text.find("Signer #0:");
  if (signer_at == std::string::npos) return info;
  const auto value_after = [&](const std::string& key) {
    const auto at = verify.stdout_text.find(key, signer_at);
    if (at == std::string::npos) return std::string();
    const std::string rest = verify.stdout_text.substr(at + key.size());
    return text::trim(rest.substr(0, rest.find('\n')));
  };
  const std::string serial = text::ascii_lower(value_after("Serial : "));
  const std::string issuer = value_after("Issuer : ");
  if (serial.empty() || issuer.empty()) return info;

  const fs::path signature = fs::path(file.string() + ".signature.pem");
  const fs::path certificates = fs::path(file.string() + ".certificates.pem");
  tool({"osslsigncode", "extract-signature", "-pem", "-in", file.string(), "-out", signature.string()});
  tool({"openssl", "pkcs7", "-in", signature.string(), "-print_certs", "-out", certificates.string()});
  std::ifstream in(certificates, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string end_marker = "-----END CERTIFICATE-----";
  for (std::size_t at = all.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = all.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    const std::size_t end = all.find(end_marker, at);
    if (end == std::string::npos) break;
    const fs::path one = fs::path(file.string() + ".one.pem");
    std::ofstream(one, std::ios::binary) << all.substr(at, end + end_marker.size() - at) << '\n';
    const auto x509 = tool({"openssl", "x509", "-in", one.string(), "-noout", "-serial", "-fingerprint", "-sha256",
                            "-subject", "-nameopt", "sep_comma_plus_space,utf8,-esc_msb"});
    const auto x509_issuer = tool({"openssl", "x509", "-in", one.string(), "-noout", "-issuer", "-nameopt", "compat"});
    fs::remove(one);
    if (text::ascii_lower(text::trim(field(x509.stdout_text, "serial="))) != serial ||
        text::trim(field(x509_issuer.stdout_text, "issuer=")) != issuer)
      continue;
    std::string fingerprint;
    for (char c : field(x509.stdout_text, "sha256 Fingerprint="))
      if (c != ':') fingerprint += c;
    info.fingerprint = text::ascii_lower(text::trim(fingerprint));
    info.subject = text::trim(field(x509.stdout_text, "subject="));
    break;
  }
  std::error_code ignored;
  fs::remove(signature, ignored);
  fs::remove(certificates, ignored);
  return info;
}

}  // namespace kavrel::test
