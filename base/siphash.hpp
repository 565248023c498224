#pragma once

// SipHash, the keyed 64-bit hash, with its numbers of compression and finalization rounds
// as parameters: SipHash-2-4 is the standard variant, SipHash-1-3 the faster one used for
// hash tables.

#include <array>
#include <cstdint>
#include <string_view>

namespace tellune {

struct SipHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // The two key words from 16 bytes, each read little-endian, as the reference does.
  static SipHashKey from_bytes(const std::array<std::uint8_t, 16>& bytes);
};

std::uint64_t siphash(const SipHashKey& key, std::string_view data, int compression_rounds,
                      int finalization_rounds);

inline std::uint64_t siphash_2_4(const SipHashKey& key, std::string_view data) {
  return siphash(key, data, 2, 4);
}
inline std::uint64_t siphash_1_3(const SipHashKey& key, std::string_view data) {
  return siphash(key, data, 1, 3);
}

}  // namespace tellune
