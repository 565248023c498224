#include "src/local_stack/free_storage.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

constexpr std::string_view kFourGigabytesShort =
    "Tellune needs at least 4 GB of free storage for local setup. Free up resources or connect to "
    "a company server, then retry.";

TEST(FreeStorage, FourGibibytesAreTheLeastThatPasses) {
  struct Case {
    std::uint64_t available;
    bool passes;
  };
  for (const Case c : {Case{4'294'967'296, true}, Case{4'294'967'295, false}, Case{0, false},
                       Case{UINT64_MAX, true}}) {
    SCOPED_TRACE(c.available);
    Result<void> checked = require_free_storage(c.available);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(checked.error().message, kFourGigabytesShort);
    }
  }
}

TEST(FreeStorage, MeasuresTheFileSystemOfAFolderOrAFile) {
  const testing::TempDir dir;
  struct statvfs stats {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &stats), 0);
  const std::uint64_t expected = std::uint64_t{stats.f_bavail} * stats.f_frsize;
  for (const std::filesystem::path& path : {dir.path(), dir.write("file", "x")}) {
    Result<std::uint64_t> available = available_storage(path);
    ASSERT_TRUE(available) << available.error().message;
    // Other writers on the machine move the figure a little between the two readings.
    EXPECT_NEAR(static_cast<double>(*available), static_cast<double>(expected), 256.0 * (1 << 20));
  }
  EXPECT_TRUE(check_free_storage(dir.path(), 1));
  EXPECT_FALSE(check_free_storage(dir.path(), UINT64_MAX));
}

TEST(FreeStorage, APathThatCannotBeMeasuredIsAClearError) {
  const testing::TempDir dir;
  EXPECT_EQ(check_free_storage(dir / "missing/folder").error().message,
            "Could not determine available storage. Retry setup.");
}

}  // namespace
}  // namespace tellune::local_stack
