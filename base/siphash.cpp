#include "base/siphash.hpp"

#include <bit>

namespace tellune {
namespace {

std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(int count) {
    for (int i = 0; i < count; ++i)
      round();
  }

  void absorb(std::uint64_t m, int compression_rounds) {
    v3 ^= m;
    rounds(compression_rounds);
    v0 ^= m;
  }
};

}  // namespace

SipHashKey SipHashKey::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  return {read_le64(bytes.data()), read_le64(bytes.data() + 8)};
}

std::uint64_t siphash(const SipHashKey& key, std::string_view data, int compression_rounds,
                      int finalization_rounds) {
  State s{key.k0 ^ 0x736F6D6570736575ULL, key.k1 ^ 0x646F72616E646F6DULL,
          key.k0 ^ 0x6C7967656E657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8;
  for (std::size_t i = 0; i < whole; ++i, p += 8)
    s.absorb(read_le64(p), compression_rounds);
  // The last word: the remaining bytes, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = 0; i < data.size() % 8; ++i)
    last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  s.absorb(last, compression_rounds);
  s.v2 ^= 0xFF;
  s.rounds(finalization_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tellune
