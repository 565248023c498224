#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tellune {
namespace {

std::string hex(const Sha256Digest& digest) {
  return to_hex(digest);
}

TEST(Sha256, KnownAnswers) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases)
    EXPECT_EQ(hex(sha256(message)), digest) << message.size() << " bytes";
}

TEST(Sha256, StreamingMatchesOneShotWhateverTheSplitAndRestarts) {
  std::string message;
  for (int i = 0; i < 1000; ++i)
    message += static_cast<char>(i * 7);
  const Sha256Digest expected = sha256(message);
  Sha256 hasher;
  for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    for (std::size_t at = 0; at < message.size(); at += piece)
      hasher.update(std::string_view(message).substr(at, piece));
    EXPECT_EQ(hasher.finish(), expected) << "pieces of " << piece;
  }
  // finish() leaves the hasher empty again.
  EXPECT_EQ(hex(hasher.finish()), hex(sha256("")));
}

TEST(HmacSha256, Rfc4231TestCases) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view mac;  // a prefix where the RFC truncates the output
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
       "\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac) << c.data;
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::vector<std::uint8_t> bytes(32, 0);
    ASSERT_TRUE(random_bytes(bytes));
    seen.insert(to_hex(bytes));
  }
  EXPECT_EQ(seen.size(), 16u);

  // The last bytes of a large request are drawn too, not left as they were.
  std::vector<std::uint8_t> large((1 << 20) + 40, 0);
  ASSERT_TRUE(random_bytes(large));
  EXPECT_NE(to_hex(std::span(large).last(40)), std::string(80, '0'));
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("proof", "proof"));
  EXPECT_FALSE(constant_time_equal("proof", "proog"));
  EXPECT_FALSE(constant_time_equal("proof", "proo"));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace tellune
