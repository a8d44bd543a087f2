// What the PowerShell double reads of a file's Authenticode signature, as
// Get-AuthenticodeSignature would report it: whether it is valid (the file's
// digest matches the signature and the signer's chain ends at a trusted
// root), the signer certificate's subject and the SHA-256 fingerprint of
// that certificate's DER bytes. Windows asks the system (WinVerifyTrust,
// with the test's CA added to the machine's root store first); elsewhere
// osslsigncode and openssl check the file against the test's CA.
#pragma once

#include <filesystem>
#include <string>

namespace kavrel::test {

struct SignatureInfo {
  bool valid = false;
  std::string subject;      // "CN=..., O=..."; "" without a signer
  std::string fingerprint;  // lower-case hex; "" without a signer
};

SignatureInfo authenticode_of(const std::filesystem::path& file, const std::filesystem::path& trusted_ca);

}  // namespace kavrel::test
