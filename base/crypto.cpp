#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <new>

namespace tellune {
namespace {

// OpenSSL fails these calls only when it cannot allocate; that is an out-of-memory
// condition like any other.
void check(int ok) {
  if (ok != 1)
    throw std::bad_alloc();
}

}  // namespace

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md;

  void start() { check(EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr)); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md.reset(EVP_MD_CTX_new());
  if (!context_->md)
    throw std::bad_alloc();
  context_->start();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  check(EVP_DigestUpdate(context_->md.get(), data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length));
  context_->start();
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest mac;
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
                mac.size(), &length) == nullptr)
    throw std::bad_alloc();
  return mac;
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  // Straight from the kernel's generator: OpenSSL's own would first seed and set itself up,
  // which costs more than a start-up's few identifiers. A large request comes in pieces, and a
  // signal may cut one short.
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t count = ::getrandom(out.data() + at, out.size() - at, 0);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return fail("The system's random number generator failed.");
    at += static_cast<std::size_t>(count);
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tellune
