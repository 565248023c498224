#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "data/siphash_vectors.inc"

namespace tellune {
namespace {

// The published vectors: key 00 01 .. 0f, message i made of the bytes 00 01 .. (i-1).
TEST(SipHash, ReferenceVectors) {
  std::array<std::uint8_t, 16> key_bytes;
  for (std::uint8_t i = 0; i < 16; ++i)
    key_bytes[i] = i;
  const SipHashKey key = SipHashKey::from_bytes(key_bytes);
  std::string message;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(siphash_2_4(key, message), kSipHash24Vectors[i]) << "2-4, length " << i;
    EXPECT_EQ(siphash_1_3(key, message), kSipHash13Vectors[i]) << "1-3, length " << i;
    EXPECT_EQ(siphash(key, message, 2, 4), kSipHash24Vectors[i]);
    message += static_cast<char>(i);
  }
}

TEST(SipHash, KeyWordsAreLittleEndian) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = 0x80;
  const SipHashKey key = SipHashKey::from_bytes(bytes);
  EXPECT_EQ(key.k0, 0x01u);
  EXPECT_EQ(key.k1, 0x8000000000000000u);
}

}  // namespace
}  // namespace tellune
