#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/failure.hpp"
#include "platform/os_posix.hpp"

namespace kavrel::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // On a throw here the already built `state_` is destroyed and frees the context, also when that
  // is null.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw Failure(FailureKind::OSError, "SHA-256 is not available");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  // Empty input never reaches OpenSSL, so its pointer may be null.
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1)
    throw Failure(FailureKind::OSError, "SHA-256 update failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != 32)
    throw Failure(FailureKind::OSError, "SHA-256 finish failed");
  return digest;
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t done = 0;
  // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // behind what has arrived.
  while (done < count) {
    const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure(FailureKind::OSError, posix::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace kavrel::platform
