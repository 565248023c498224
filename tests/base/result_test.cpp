#include "base/result.hpp"

#include <gtest/gtest.h>

namespace tellune {
namespace {

TEST(ErrorKind, WireNames) {
  const std::pair<ErrorKind, std::string_view> cases[] = {
      {ErrorKind::kDenied, "denied"},
      {ErrorKind::kNotFound, "not_found"},
      {ErrorKind::kIo, "io"},
      {ErrorKind::kTooLarge, "too_large"},
      {ErrorKind::kTimeout, "timeout"},
      {ErrorKind::kIsDir, "is_dir"},
      {ErrorKind::kReadOnly, "read_only"},
  };
  for (const auto& [kind, name] : cases)
    EXPECT_EQ(error_kind_name(kind), name);
}

TEST(Result, FailCarriesTextAndKind) {
  const Result<int> plain = fail("Cannot read the file.");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "Cannot read the file.");
  EXPECT_FALSE(plain.error().kind);

  const Result<int> kinded = fail(ErrorKind::kTooLarge, "The file is too large.");
  ASSERT_FALSE(kinded);
  EXPECT_EQ(kinded.error().kind, ErrorKind::kTooLarge);
}

}  // namespace
}  // namespace tellune
