#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tellune {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryAcceptedForm) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10B1-426f-9247-BB680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* form : forms) {
    const auto uuid = Uuid::parse(form);
    ASSERT_TRUE(uuid) << form;
    EXPECT_EQ(uuid->to_string(), kCanonical) << form;
  }
  EXPECT_EQ(Uuid::parse(kCanonical)->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(Uuid, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",    // short
      "67e55044-10b1-426f-9247-bb680e5fe0c80",  // long
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",  // white space
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "67e5504-410b1-426f-9247-bb680e5fe0c8",  // hyphen out of place
      "67e55044x10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0cg",  // not hex
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c-",
      "{67e5504410b1426f9247bb680e5fe0c8}",  // braces hold the hyphenated form only
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : refused)
    EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, NilIsReadAndRecognised) {
  const auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->is_nil());
  EXPECT_EQ(*nil, Uuid());
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
}

TEST(Uuid, VersionFourIsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto uuid = Uuid::new_v4();
    ASSERT_TRUE(uuid);
    const std::string text = uuid->to_string();
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(text), uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tellune
