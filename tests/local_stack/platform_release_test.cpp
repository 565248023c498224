// Release numbers: parsing, the release a stack's .env records, the check that no instance is
// moved to an older release, and the switch of a stack's files to a new release with the
// backup's files put back when it fails.

#include "src/local_stack/platform_release.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using testing::TempDir;

TEST(PlatformRelease, ParsesThreeDecimalNumbersOfReleaseOne) {
  struct Case {
    std::string text;
    std::optional<PlatformVersion> expected;
  };
  const Case cases[] = {
      {"1.90.1", PlatformVersion{1, 90, 1}},
      {"1.090.1", PlatformVersion{1, 90, 1}},
      {"01.0.4294967295", PlatformVersion{1, 0, 4294967295u}},
      {"1.0.4294967296", std::nullopt},
      {"2.0.0", std::nullopt},
      {"0.90.1", std::nullopt},
      {"1.90", std::nullopt},
      {"1.90.1.0", std::nullopt},
      {"1.90.1-beta", std::nullopt},
      {"1.+90.1", std::nullopt},
      {"1..1", std::nullopt},
      {" 1.90.1", std::nullopt},
      {"1.90.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<PlatformVersion> parsed = parse_platform_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, kInvalidRelease) << c.text;
    }
  }
}

TEST(PlatformRelease, ChecksByNumberThatTheInstalledReleaseIsNotNewer) {
  struct Case {
    std::string installed;
    std::string target;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"1.90.1", "1.90.1", std::nullopt},   {"1.090.1", "1.90.1", std::nullopt},
      {"1.89.3", "1.90.1", std::nullopt},   {"1.9.99", "1.90.1", std::nullopt},
      {"1.90.2", "1.90.1", kNewerRelease},  {"1.91.0", "1.90.1", kNewerRelease},
      {"1.100.0", "1.90.1", kNewerRelease}, {"1.90", "1.90.1", kInvalidRelease},
      {"1.90.1", "2.0.0", kInvalidRelease},
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_platform_release(c.installed, c.target);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.installed << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.installed << " against " << c.target;
      EXPECT_EQ(checked.error().message, *c.error) << c.installed << " against " << c.target;
    }
  }
}

TEST(PlatformRelease, ReadsTheFirstVersionLineOfTheStacksEnv) {
  struct Case {
    std::string name;
    std::string env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "SECRET_KEY=x\nMORVIK_VERSION=1.90.1\n", "1.90.1"},
      {"double quotes and blanks", "MORVIK_VERSION=  \"1.90.1\"  \n", "1.90.1"},
      {"single quotes", "MORVIK_VERSION='1.89.3'", "1.89.3"},
      {"kept as written", "MORVIK_VERSION=1.090.1\n", "1.090.1"},
      {"carriage returns", "A=1\r\nMORVIK_VERSION=1.90.1\r\nB=2\r\n", "1.90.1"},
      {"first line decides", "MORVIK_VERSION=1.89.0\nMORVIK_VERSION=1.90.1\n", "1.89.0"},
      {"invalid first line", "MORVIK_VERSION=2.0.0\nMORVIK_VERSION=1.90.1\n", std::nullopt},
      {"empty value", "MORVIK_VERSION=\n", std::nullopt},
      {"only quotes", "MORVIK_VERSION=\"\"\n", std::nullopt},
      {"indented line not seen", "  MORVIK_VERSION=1.90.1\n", std::nullopt},
      {"other key", "MORVIK_VERSIONS=1.90.1\n", std::nullopt},
      {"no line", "SECRET_KEY=x\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir stack;
    stack.write(".env", c.env);
    const Result<std::optional<std::string>> read = read_env_platform_version(stack.path());
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(PlatformRelease, AnUnreadableEnvIsAnErrorWithTheSystemsText) {
  TempDir stack;
  Result<std::optional<std::string>> missing = read_env_platform_version(stack.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory.");

  stack.write(".env", "MORVIK_VERSION=1.90.1\n\xff\n");
  Result<std::optional<std::string>> garbled = read_env_platform_version(stack.path());
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message, "The file is not valid UTF-8.");

  std::filesystem::remove(stack / ".env");
  std::filesystem::create_directory(stack / ".env");
  Result<std::optional<std::string>> folder = read_env_platform_version(stack.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory.");
}

// A stack folder that an update has readied, and its backup.
class SwitchRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_.write("backup/.env", "MORVIK_VERSION=1.89.0\nSECRET_KEY=old\n");
    stack_.write("backup/docker-compose.yml", "old template\n");
    stack_.write("stack/docker-compose.yml", "old template\n");
    stack_.write("stack/docker-compose.update.yml", "new template\n");
  }
  std::filesystem::path folder() const { return stack_ / "stack"; }
  std::filesystem::path backup() const { return stack_ / "backup"; }
  std::string file(const char* name) const { return testing::read_file(folder() / name); }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      found.insert(entry.path().filename().string());
    return found;
  }

  TempDir stack_;
};

TEST_F(SwitchRelease, TheVersionLineGoesFirstAndEveryOtherLineFollowsWithLineFeeds) {
  struct Case {
    std::string name;
    std::string env;
    std::string expected;
  };
  const Case cases[] = {
      {"CRLF and two version lines",
       "SECRET_KEY=a\r\nMORVIK_VERSION=1.89.0\r\nPORT=1\r\nMORVIK_VERSION=\"1.88.0\"\r\nLAST=z",
       "MORVIK_VERSION=1.90.1\nSECRET_KEY=a\nPORT=1\nLAST=z\n"},
      {"an indented version line is dropped too", "  \tMORVIK_VERSION=2.0.0\nA=1\n",
       "MORVIK_VERSION=1.90.1\nA=1\n"},
      {"other lines kept as written", "# note\n\n A = \"x\" \nMORVIK_VERSIONS=1\n",
       "MORVIK_VERSION=1.90.1\n# note\n\n A = \"x\" \nMORVIK_VERSIONS=1\n"},
      {"empty", "", "MORVIK_VERSION=1.90.1\n"},
  };
  for (const Case& c : cases) {
    stack_.write("stack/.env", c.env);
    stack_.write("stack/docker-compose.update.yml", "new template\n");
    ASSERT_TRUE(set_env_platform_version(folder(), backup(), "1.90.1")) << c.name;
    EXPECT_EQ(file(".env"), c.expected) << c.name;
    EXPECT_EQ(file("docker-compose.yml"), "new template\n") << c.name;
    EXPECT_EQ(names(), (std::set<std::string>{".env", "docker-compose.yml"})) << c.name;
  }
}

TEST_F(SwitchRelease, AFailedSwitchPutsTheBackupsFilesBack) {
  // The compose file's rename fails after .env was replaced.
  stack_.write("stack/.env", "MORVIK_VERSION=1.89.0\nSECRET_KEY=changed\n");
  std::filesystem::remove(folder() / "docker-compose.update.yml");
  stack_.write("stack/docker-compose.yml", "hand edited\n");
  auto missing = set_env_platform_version(folder(), backup(), "1.90.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory.");
  EXPECT_TRUE(missing.error().old_release_in_place);
  EXPECT_EQ(file(".env"), "MORVIK_VERSION=1.89.0\nSECRET_KEY=old\n");
  EXPECT_EQ(file("docker-compose.yml"), "old template\n");
  EXPECT_EQ(names(), (std::set<std::string>{".env", "docker-compose.yml"}));

  // An invalid release is refused before anything is written, and the backup still restores.
  stack_.write("stack/docker-compose.update.yml", "new template\n");
  auto invalid = set_env_platform_version(folder(), backup(), "1.90");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, kInvalidRelease);
  EXPECT_TRUE(invalid.error().old_release_in_place);
  EXPECT_EQ(file("docker-compose.update.yml"), "new template\n");
}

TEST_F(SwitchRelease, ABackupThatCannotBeCopiedBackIsSaidAndTellsWhatTheStackNames) {
  // .env replaced, the compose rename failing, and no .env in the backup to put back.
  stack_.write("stack/.env", "MORVIK_VERSION=1.89.0\n");
  std::filesystem::remove(folder() / "docker-compose.update.yml");
  std::filesystem::remove(backup() / ".env");
  auto failed = set_env_platform_version(folder(), backup(), "1.90.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "No such file or directory. Could not restore the previous configuration: No such "
            "file or directory.");
  EXPECT_FALSE(failed.error().old_release_in_place);
  EXPECT_EQ(file(".env"), "MORVIK_VERSION=1.90.1\n");
  EXPECT_EQ(names(), (std::set<std::string>{".env", "docker-compose.yml"}));

  // Before .env was replaced (it cannot be read), the old release is still in place.
  std::filesystem::remove(folder() / ".env");
  auto unread = set_env_platform_version(folder(), backup(), "1.90.1");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().old_release_in_place);
}

}  // namespace
}  // namespace tellune::local_stack
