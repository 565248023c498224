#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <string>

namespace tellune {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string padded;
    std::string unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    for (Base64Form form : {kBase64Standard, kBase64Url}) {
      EXPECT_EQ(base64_encode(c.bytes, form), c.padded);
      EXPECT_EQ(base64_decode(c.padded, form), c.bytes);
    }
    for (Base64Form form : {kBase64StandardUnpadded, kBase64UrlUnpadded}) {
      EXPECT_EQ(base64_encode(c.bytes, form), c.unpadded);
      EXPECT_EQ(base64_decode(c.unpadded, form), c.bytes);
    }
  }
}

TEST(Base64, AlphabetsDifferInTheirLastTwoDigits) {
  const std::string bytes = "\xfb\xef\xbe\xff";
  EXPECT_EQ(base64_encode(bytes, kBase64Standard), "++++/w==");
  EXPECT_EQ(base64_encode(bytes, kBase64Url), "----_w==");
  EXPECT_EQ(base64_encode(bytes, kBase64UrlUnpadded), "----_w");
  EXPECT_EQ(base64_decode("----_w", kBase64UrlUnpadded), bytes);
}

TEST(Base64, StrictDecodersRefuse) {
  const std::string character = "The text holds a character that is not base64.";
  const std::string padding = "The base64 text has wrong padding.";
  const std::string length = "The base64 text has a length that no encoding gives.";
  const std::string bits = "The base64 text has non-zero bits after its last byte.";
  struct Case {
    Base64Form form;
    std::string text;
    const std::string& error;
  };
  const Case cases[] = {
      {kBase64Standard, "Zg", padding},          {kBase64Standard, "Zg=", padding},
      {kBase64Standard, "Zg===", padding},       {kBase64Standard, "Z===", padding},
      {kBase64Standard, "Zm9vYg===", padding},   {kBase64Standard, "Zg=a", padding},
      {kBase64Standard, "Zm=vYmFy", padding},    {kBase64Standard, "====", padding},
      {kBase64Standard, "Zm9 YmFy", character},  {kBase64Standard, "Zm9v\nYmE", character},
      {kBase64Standard, "Zm9vYmE\t", character}, {kBase64Standard, "Zm9v\r\nYm", character},
      {kBase64Standard, "Zm9-YmFy", character},  {kBase64Standard, "Zm9\xc3YmFy", character},
      {kBase64Standard, "Zh==", bits},           {kBase64Standard, "Zm9=", bits},
      {kBase64Url, "+/8=", character},           {kBase64UrlUnpadded, "Zg==", padding},
      {kBase64UrlUnpadded, "Zm8=", padding},     {kBase64UrlUnpadded, "Z", length},
      {kBase64UrlUnpadded, "Zm9vY", length},     {kBase64UrlUnpadded, "Zh", bits},
      {kBase64UrlUnpadded, "Zm9", bits},         {kBase64UrlUnpadded, "Zm9v Zg", character},
      {kBase64UrlUnpadded, "Zm/v", character},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text, c.form);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.error) << c.text;
  }
}

TEST(Base64, RoundTripsAndAgreesWithOpenSsl) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 300; ++size) {
    std::string bytes(size, '\0');
    for (char& b : bytes)
      b = static_cast<char>(random());
    for (Base64Form form :
         {kBase64Standard, kBase64StandardUnpadded, kBase64Url, kBase64UrlUnpadded}) {
      const std::string text = base64_encode(bytes, form);
      EXPECT_EQ(base64_decode(text, form), bytes) << size;
      // Encoding into storage of the caller's gives the same text, in exactly its length.
      std::string in_place(base64_encoded_size(size, form), '?');
      base64_encode_to(bytes, form, in_place);
      EXPECT_EQ(in_place, text) << size;
    }
    std::string expected(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(size));
    expected.resize(static_cast<std::size_t>(written));
    EXPECT_EQ(base64_encode(bytes, kBase64Standard), expected) << size;
  }
}

TEST(Base64, EncodingInPlaceRefusesStorageOfTheWrongLength) {
  std::string short_by_one(3, '?');
  EXPECT_THROW(base64_encode_to("abcd", kBase64Standard, short_by_one), std::length_error);
  EXPECT_EQ(short_by_one, "???");
}

}  // namespace
}  // namespace tellune
