/*
 * SHA-256 and random bytes both come from CNG, with each failing status turned into an OSError
 * failure that names the call. A hash object holds a provider handle and a hash handle made from
 * it; update feeds the latter and finish ends it.
 */
#include <windows.h>
// windows.h first: bcrypt.h builds on it.
#include <bcrypt.h>

#include "platform/crypto.hpp"
#include "platform/failure.hpp"

namespace kavrel::platform {
namespace {
// The status is shown as eight hexadecimal digits, such as 0xC000000D; with "0x" and the
// terminator that takes 11 of the 16 characters.
Failure cng_error(const char* what, NTSTATUS status) {
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(status));
  return Failure(FailureKind::OSError, std::string(what) + " failed with status " + code);
}
}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // The hash goes before the provider it was created from; either may be null when the
    // constructor threw midway.
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (status < 0) throw cng_error("BCryptOpenAlgorithmProvider", status);
  // With no buffer given, CNG allocates the hash object itself; the null secret means a plain
  // hash, not a keyed one.
  status = ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (status < 0) throw cng_error("BCryptCreateHash", status);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three calls.
    const ULONG piece = static_cast<ULONG>(size > 0x40000000u ? 0x40000000u : size);
    const NTSTATUS status = ::BCryptHashData(state_->hash, const_cast<PUCHAR>(p), piece, 0);
    if (status < 0) throw cng_error("BCryptHashData", status);
    p += piece;
    size -= piece;
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), 32, 0);
  if (status < 0) throw cng_error("BCryptFinishHash", status);
  return digest;
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // The data pointer of an empty vector may be null, so the system is not asked at all.
  if (count == 0) return out;
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) throw cng_error("BCryptGenRandom", status);
  return out;
}

}  // namespace kavrel::platform
