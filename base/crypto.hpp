#pragma once

// Cryptographic helpers: SHA-256 (one-shot and streaming) and HMAC-SHA-256 over OpenSSL 3,
// random bytes from the operating system's generator, constant-time comparison and
// lower-case hex.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// SHA-256 over data given in pieces; the digest equals sha256() of the concatenation.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view data);
  // The digest of everything given so far; the hasher then starts again, empty.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Fills `out` from the cryptographic random generator. A generator failure is an error,
// never silently weak bytes.
Result<void> random_bytes(std::span<std::uint8_t> out);

// Whether `a` and `b` are equal, in a time that depends on their length only, not on where
// they differ. Different lengths compare unequal (the length is not treated as secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tellune
