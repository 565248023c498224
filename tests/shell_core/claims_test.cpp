// Device identity from an access token, and the credential fingerprint.

#include "shell_core/claims.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

namespace tellune::shell_core {
namespace {

constexpr const char* kSub = "6f1c2a9e-3b4d-4c5e-8f70-112233445566";
constexpr const char* kSid = "a0b1c2d3-e4f5-4a6b-9c7d-8e9f00112233";

std::string payload(std::string_view json) {
  return base64_encode(json, kBase64UrlUnpadded);
}

std::string claims(std::string_view sub, std::string_view sid, std::string_view type,
                   std::string_view extra = "") {
  return R"({"sub":")" + std::string(sub) + R"(","sid":")" + std::string(sid) + R"(","type":")" +
         std::string(type) + "\"" + std::string(extra) + "}";
}

std::string token(std::string_view json) {
  return "eyJhbGciOiJIUzI1NiJ9." + payload(json) + ".sig";
}

TEST(Claims, ReadsTheIdentityOfAnAccessToken) {
  const Result<DeviceIdentity> identity =
      device_identity("https://a.example", token(claims(kSub, kSid, "access")));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->origin, "https://a.example");
  EXPECT_EQ(identity->user_id.to_string(), kSub);
  EXPECT_EQ(identity->device_id.to_string(), kSid);
}

TEST(Claims, AcceptedTokens) {
  const std::string good = claims(kSub, kSid, "access");
  const std::string accepted[] = {
      "h." + payload(good) + ".",
      token(claims(kSub, kSid, "access", R"(,"exp":1700000000,"iss":"x")")),
      token(claims(kSub, "a0b1c2d3e4f54a6b9c7d8e9f00112233", "access")),
      token(claims("6F1C2A9E-3B4D-4C5E-8F70-112233445566", kSid, "access")),
      token(claims("{6f1c2a9e-3b4d-4c5e-8f70-112233445566}", "urn:uuid:" + std::string(kSid),
                   "access")),
      token(std::string(R"([")") + kSub + R"(",")" + kSid + R"(","access"])"),
      token(" \n" + good + " \t"),
  };
  for (const std::string& text : accepted) {
    const Result<DeviceIdentity> identity = device_identity("o", text);
    ASSERT_TRUE(identity.has_value()) << text;
    EXPECT_EQ(identity->user_id.to_string(), kSub) << text;
    EXPECT_EQ(identity->device_id.to_string(), kSid) << text;
  }
}

TEST(Claims, RefusedTokensGiveTheOneMessage) {
  const std::string good = claims(kSub, kSid, "access");
  const std::string refused[] = {
      "h." + payload(good),
      "h." + payload(good) + ".s.extra",
      "." + payload(good) + ".s",
      "h." + payload(good) + "=.s",
      "h." + payload(good) + "==.s",
      "h." + payload(good) + "*.s",
      "h.." + std::string("s"),
      token(claims(kSub, kSid, "refresh")),
      token(claims("00000000-0000-0000-0000-000000000000", kSid, "access")),
      token(claims(kSub, "00000000-0000-0000-0000-000000000000", "access")),
      token(claims("not-a-uuid", kSid, "access")),
      token(std::string(R"({"sub":")") + kSub + R"(","type":"access"})"),
      token(std::string(R"({"sub":")") + kSub + R"(","sub":")" + kSub + R"(","sid":")" + kSid +
            R"(","type":"access"})"),
      token(std::string(R"({"sub":")") + kSub + R"(","sid":")" + kSid + R"(","type":1})"),
      token(good + "{}"),
      token("\xEF\xBB\xBF" + good),
      token("null"),
  };
  for (const std::string& text : refused) {
    const Result<DeviceIdentity> identity = device_identity("o", text);
    ASSERT_FALSE(identity.has_value()) << text;
    EXPECT_EQ(identity.error().message, "The device session has no identity") << text;
  }
}

TEST(Claims, RefusesNonZeroLeftoverBits) {
  // "e30" is "{}"; "e31" decodes to the same bytes only if leftover bits were ignored.
  std::string text = payload(claims(kSub, kSid, "access"));
  ASSERT_TRUE(device_identity("o", "h." + text + ".s").has_value());
  if (text.size() % 4 != 0) {
    char& last = text.back();
    last = last == 'A' ? 'B' : static_cast<char>(last + 1);
    EXPECT_FALSE(device_identity("o", "h." + text + ".s").has_value()) << text;
  }
}

TEST(Claims, FingerprintOfTheCredential) {
  const std::string access = token(claims(kSub, kSid, "access"));
  const Result<StoredDeviceIdentity> stored =
      identity_and_fingerprint("https://a.example", access, "refresh-token");
  ASSERT_TRUE(stored.has_value());
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(credential_fingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(stored->credential_fingerprint, credential_fingerprint("refresh-token"));
  EXPECT_EQ(stored->credential_fingerprint.size(), 64u);
  EXPECT_TRUE(fingerprint_matches(*stored, "refresh-token"));
  EXPECT_FALSE(fingerprint_matches(*stored, "refresh-tokeN"));
  StoredDeviceIdentity upper = *stored;
  for (char& c : upper.credential_fingerprint)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(fingerprint_matches(upper, "refresh-token"));
  EXPECT_EQ(identity_and_fingerprint("o", "bad", "x").error().message,
            "The device session has no identity");
}

}  // namespace
}  // namespace tellune::shell_core
