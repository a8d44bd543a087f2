#include "tools/dev_portal/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavrel::devportal {
namespace {

namespace fs = std::filesystem;

constexpr const char* PORTAL_CA_NAME = "Kavrel Development CA";
constexpr long CA_DAYS = 3650;
// Both periods count from the moment of creation, so a server certificate made together with its
// CA ends long before it.
constexpr long SERVER_DAYS = 825;

// One overloaded deleter serves all the OpenSSL types here; unique_ptr doesn't call it for a null
// pointer.
struct Deleter {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;

// Adds the oldest queued OpenSSL error, if there is one, and then empties the queue so that the
// rest can't turn up in the text of a later failure. It never returns, so callers can use their
// pointers after a check.
[[noreturn]] void fail(const std::string& what) {
  std::string text = "certificate generation: " + what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// Holds an exclusive lock on dir/.lock for its lifetime, so that test
// programs started side by side do not generate the same files at once.
class DirLock {
 public:
  // Waits until the current holder lets go. The lock belongs to the opened file, so a second
  // DirLock on the same folder in one call chain would wait for itself forever; that is why
  // make_ca and make_server take none.
  explicit DirLock(const fs::path& dir) {
    fs::create_directories(dir);
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
    // lock.
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + (dir / ".lock").string());
  }
  // Closing the descriptor releases the lock. The .lock file stays for the next user.
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

KeyPtr new_key() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) fail("RSA key");
  return key;
}

// The context gives the "hash" and "keyid" values their source: the subject's public key and the
// issuer's key identifier. The public key must therefore be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the extension made here is still freed at the end; -1 appends
  // it.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("extension ") + OBJ_nid2sn(nid));
}

// A certificate with a random positive serial, valid from a day ago, with
// the subject's public key; signed later.
X509Ptr new_certificate(EVP_PKEY* subject_key, const std::string& common_name, long days) {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means version 3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("new certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  // Clearing the top bit avoids an extra zero byte in the encoding, and setting the lowest bit
  // keeps the first byte from being zero. A first byte of 80 hex becomes 00 and then 01, so the
  // serial always takes exactly 16 bytes.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  std::unique_ptr<BIGNUM, Deleter> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("serial");
  // Starting a day back tolerates a clock that runs behind. The end counts from now, so the whole
  // span is one day more than days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
  // Points into the certificate, so the entries below change it directly and nothing is freed
  // here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kavrel Development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  if (X509_set_pubkey(cert.get(), subject_key) != 1) fail("public key");
  return cert;
}

// Writes text to path through a temporary file and a rename, so that a
// reader sees the old file or the new one, never a part.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary file is in the same folder, because a rename can't cross file systems. The
  // process id keeps two processes from sharing one.
  const fs::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp.string());
  ::fchmod(fd, mode);
  std::size_t done = 0;
  // write may take only part of the data, so the loop continues from where it stopped.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  fs::rename(tmp, path);
}

// The buffer belongs to the BIO and has no terminating zero, so it is copied by length before the
// BIO goes away.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void save(const KeyPair& out, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> cb(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Deleter> kb(BIO_new(BIO_s_mem()));
  // Both texts are built before either file is touched, so a failed encoding leaves the old pair
  // as it was. The key is written without a passphrase.
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("PEM");
  // Only the owner may read the key; the certificate is readable by everyone. If the program stops
  // between the two writes, the halves don't match and usable turns the pair down.
  write_file(out.key, bio_text(kb.get()), 0600);
  write_file(out.cert, bio_text(cb.get()), 0644);
}

// Null means missing or unreadable alike. The error queue is emptied because a failed load is an
// expected answer here and must not colour a later message.
X509Ptr load_cert(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ERR_clear_error();
  return cert;
}

KeyPtr load_key(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ERR_clear_error();
  return key;
}

// The stem "ca" gives ca.pem and ca-key.pem.
KeyPair pair_in(const fs::path& dir, const std::string& stem) {
  return {dir / (stem + ".pem"), dir / (stem + "-key.pem")};
}

// The pair is readable, its key matches, it is valid for more than a day
// and, when issuer is given, its signature was made by the issuer's key.
bool usable(const KeyPair& pair, X509* issuer) {
  const X509Ptr cert = load_cert(pair.cert);
  const KeyPtr key = load_key(pair.key);
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return false;
  // The extra day keeps a certificate from running out during use. X509_cmp_time gives 0 for a
  // time it can't read, so the test below refuses that as well as an early end.
  time_t soon = time(nullptr) + 86400;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return false;
  bool ok = true;
  // Compares no names: only the signature is tested against the issuer's public key. A CA is
  // checked without an issuer.
  if (issuer) ok = X509_verify(cert.get(), X509_get0_pubkey(issuer)) == 1;
  ERR_clear_error();
  return ok;
}

KeyPair make_ca(const fs::path& dir, const std::string& stem, const std::string& common_name) {
  fs::create_directories(dir);
  const KeyPtr key = new_key();
  X509Ptr cert = new_certificate(key.get(), common_name, CA_DAYS);
  // Issuer and subject are the same name, which makes the certificate self-issued.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) fail("issuer");
  // A path length of 0 lets this CA sign server certificates but no further CA.
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to come before the next line: the certificate is its own issuer, and the authority
  // identifier is copied from this one.
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing the CA");
  const KeyPair out = pair_in(dir, stem);
  save(out, cert.get(), key.get());
  return out;
}

KeyPair make_server(const KeyPair& ca, const fs::path& dir, const std::string& stem,
                    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  if (dns_names.empty() && ip_addresses.empty()) throw std::invalid_argument("a server certificate needs a name");
  const X509Ptr ca_cert = load_cert(ca.cert);
  const KeyPtr ca_key = load_key(ca.key);
  if (!ca_cert || !ca_key) throw std::runtime_error("cannot read the CA " + ca.cert.string());
  fs::create_directories(dir);
  const KeyPtr key = new_key();
  // The common name is the first DNS name or, without any, the first address.
  X509Ptr cert = new_certificate(key.get(), dns_names.empty() ? ip_addresses.front() : dns_names.front(), SERVER_DAYS);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1) fail("issuer");
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& n : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + n;
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str());
  add_extension(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, while the certificate carries the server's own public key.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");
  const KeyPair out = pair_in(dir, stem);
  save(out, cert.get(), key.get());
  return out;
}

}  // namespace

// Always makes a new CA and replaces a pair of the same stem; certificates signed by the old key
// no longer verify against it.
KeyPair create_ca(const fs::path& dir, const std::string& stem, const std::string& common_name) {
  DirLock lock(dir);
  return make_ca(dir, stem, common_name);
}

KeyPair issue_server_certificate(const KeyPair& ca, const fs::path& dir, const std::string& stem,
                                 const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses) {
  // The lock covers the folder written to; the CA's files are only read.
  DirLock lock(dir);
  return make_server(ca, dir, stem, dns_names, ip_addresses);
}

Certificates ensure_certificates(const fs::path& dir, const std::vector<std::string>& names) {
  DirLock lock(dir);
  Certificates certs{fs::absolute(dir), pair_in(fs::absolute(dir), "ca"), pair_in(fs::absolute(dir), "server")};
  std::vector<std::string> dns_names = {"localhost"}, ip_addresses = {"127.0.0.1"};
  for (const auto& name : names) {
    unsigned char address[16];
    const bool ip = inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
    auto& list = ip ? ip_addresses : dns_names;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  const auto names_all = [&](const KeyPair& pair) {
    const X509Ptr cert = load_cert(pair.cert);
    if (!cert) return false;
    for (const auto& n : dns_names)
      if (X509_check_host(cert.get(), n.c_str(), n.size(), 0, nullptr) != 1) return false;
    for (const auto& n : ip_addresses)
      if (X509_check_ip_asc(cert.get(), n.c_str(), 0) != 1) return false;
    return true;
  };
  const bool ca_ok = usable(certs.ca, nullptr);
  const X509Ptr ca_cert = ca_ok ? load_cert(certs.ca.cert) : nullptr;
  if (ca_ok && ca_cert && usable(certs.server, ca_cert.get())) {
    if (names_all(certs.server)) return certs;
    // The CA stays (test computers may trust it already); only the server
    // certificate is issued again with every name.
    make_server(certs.ca, certs.dir, "server", dns_names, ip_addresses);
    return certs;
  }
  // Everything is made anew: a new server certificate under an old CA
  // would be fine, but a half-replaced set is harder to reason about.
  make_ca(certs.dir, "ca", PORTAL_CA_NAME);
  make_server(certs.ca, certs.dir, "server", dns_names, ip_addresses);
  return certs;
}

// In a folder shared with ensure_certificates the stem must not be "ca" or "server", or the two
// would overwrite each other's files.
KeyPair ensure_other_ca(const fs::path& dir, const std::string& stem) {
  DirLock lock(dir);
  const KeyPair pair = pair_in(fs::absolute(dir), stem);
  if (usable(pair, nullptr)) return pair;
  return make_ca(fs::absolute(dir), stem, "Kavrel Unrelated Test CA");
}

KeyPair ensure_wrong_host_certificate(const Certificates& certs, const std::string& wrong_host,
                                      const std::string& stem) {
  DirLock lock(certs.dir);
  const KeyPair pair = pair_in(certs.dir, stem);
  const X509Ptr ca_cert = load_cert(certs.ca.cert);
  if (!ca_cert) throw std::runtime_error("cannot read the CA " + certs.ca.cert.string());
  if (usable(pair, ca_cert.get())) {
    const X509Ptr cert = load_cert(pair.cert);
    // usable doesn't look at host names, so a stem used before with another host passes it. This
    // check catches that and leads to a new certificate.
    if (X509_check_host(cert.get(), wrong_host.c_str(), wrong_host.size(), 0, nullptr) == 1) return pair;
  }
  return make_server(certs.ca, certs.dir, stem, {wrong_host}, {});
}

}  // namespace kavrel::devportal
