// Certificates of the development portal: a private CA and server
// certificates signed by it, kept as PEM files in a folder of the caller's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::devportal {

// A PEM certificate and the PEM private key that belongs to it.
struct KeyPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// The portal's own CA and its server certificate for localhost and 127.0.0.1.
struct Certificates {
  std::filesystem::path dir;
  KeyPair ca;      // dir/ca.pem, dir/ca-key.pem
  KeyPair server;  // dir/server.pem, dir/server-key.pem
};

// Creates dir and, unless usable ones are already there, a new CA and a
// server certificate signed by it (RSA 2048, SHA-256). Files that are
// missing, unreadable, expiring within a day or do not belong together are
// replaced as a whole. Safe to call from several processes at once.
// `names`: further host names or IP addresses the server certificate must
// name beside localhost and 127.0.0.1 (a portal that other computers reach);
// a server certificate that lacks one is issued anew under the same CA.
Certificates ensure_certificates(const std::filesystem::path& dir, const std::vector<std::string>& names = {});

// A CA unrelated to the portal's (own key, own name) in dir/STEM.pem and
// dir/STEM-key.pem, made once and reused: a bundle of it must be refused.
KeyPair ensure_other_ca(const std::filesystem::path& dir, const std::string& stem = "other-ca");

// A server certificate signed by the portal's CA but made out only to
// wrong_host (a DNS name): a client that checks the host name must refuse it.
// Made once into certs.dir/STEM.pem and reused.
KeyPair ensure_wrong_host_certificate(const Certificates& certs, const std::string& wrong_host = "wrong.example",
                                      const std::string& stem = "wrong-host");

// Always makes a new CA (basicConstraints CA:TRUE, keyCertSign) into
// dir/STEM.pem and dir/STEM-key.pem, replacing what was there.
KeyPair create_ca(const std::filesystem::path& dir, const std::string& stem, const std::string& common_name);

// Always makes a new server certificate (serverAuth) for the given DNS names
// and IP addresses, signed by ca, into dir/STEM.pem and dir/STEM-key.pem.
KeyPair issue_server_certificate(const KeyPair& ca, const std::filesystem::path& dir, const std::string& stem,
                                 const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses = {});

}  // namespace kavrel::devportal
