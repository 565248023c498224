// Storage and engine memory before a download: the engine's answer as docker prints it, the
// floors, and the order of the two checks, with a fake docker on PATH.

#include "src/local_stack/runtime_resources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kUnknownMemory =
    "Could not determine local runtime memory. Retry setup.";
constexpr std::string_view kShortOfMemory =
    "Tellune needs at least 3 GB of runtime memory for local setup. Free up resources or connect "
    "to a company server, then retry.";

TEST(ReadEngineMemory, OnlyANonNegativeJsonIntegerIsRead) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> memory;
  };
  const std::vector<Case> cases = {
      {"3221225472\n", 3'221'225'472},
      {" \t8589934592\r\n", 8'589'934'592},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"8e9", std::nullopt},
      {"\"8589934592\"", std::nullopt},
      {"8 GiB", std::nullopt},
      {"8589934592 1", std::nullopt},
      {"+8589934592", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::uint64_t> read = read_engine_memory(c.output);
    if (c.memory) {
      EXPECT_EQ(read, *c.memory) << c.output;
    } else {
      ASSERT_FALSE(read) << c.output;
      EXPECT_EQ(read.error().message, kUnknownMemory);
    }
  }
}

class RuntimeResources : public ::testing::Test {
 protected:
  // The result of the check with the engine printing `memory`, and the fake's calls.
  Result<void> check_with(const std::string& ending, ResourceFloors floors = {.storage = 1}) {
    docker_ = write_fake_docker(dir_, "bin", {.info_ending = ending});
    return check_runtime_resources(stack_.app(), docker_, dir_.path(), floors);
  }
  std::string calls() const { return fake_docker_calls(dir_, "bin"); }

  testing::TempDir dir_;
  StackApp stack_;
  std::filesystem::path docker_;
};

TEST_F(RuntimeResources, ThreeGibibytesOfEngineMemoryAreTheLeastThatPasses) {
  EXPECT_TRUE(check_with("echo 3221225472"));
  EXPECT_THAT(calls(), HasSubstr("info --format {{json .MemTotal}}"));
  const Result<void> short_by_one = check_with("echo 3221225471");
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().message, kShortOfMemory);
  const Result<void> with_unit = check_with("echo 3.5GiB");
  ASSERT_FALSE(with_unit);
  EXPECT_EQ(with_unit.error().message, kUnknownMemory);
}

TEST_F(RuntimeResources, AFailedQueryIsTheRunsFailure) {
  const Result<void> failed = check_with("echo 'Cannot connect to the Docker daemon' >&2; exit 1");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("Could not check local memory. "));
}

TEST_F(RuntimeResources, StorageIsCheckedFirstAndAShortfallAsksNoEngine) {
  const Result<void> checked =
      check_with("echo 1", {.storage = UINT64_MAX, .memory = kRequiredRuntimeMemory});
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, HasSubstr("GB of free storage for local setup."));
  EXPECT_THAT(calls(), Not(HasSubstr("info")));
}

}  // namespace
}  // namespace tellune::local_stack
