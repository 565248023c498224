#include "platform/dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tellune/build_config.hpp"
#include "tests/support/env_override.hpp"

namespace tellune::platform {
namespace {

using testing::EnvOverride;

TEST(Dirs, XdgVariablesWhenAbsoluteElseHomeDefaults) {
  struct Case {
    const char* config_home;  // nullptr: unset
    const char* data_home;
    const char* want_config;
    const char* want_data;
  };
  const Case cases[] = {
      {"/x/config", "/x/data", "/x/config/com.brisca.tellune", "/x/data/com.brisca.tellune"},
      {nullptr, nullptr, "/h/.config/com.brisca.tellune", "/h/.local/share/com.brisca.tellune"},
      // Empty and relative values are invalid by the XDG rules and ignored.
      {"", "rel/data", "/h/.config/com.brisca.tellune", "/h/.local/share/com.brisca.tellune"},
  };
  for (const Case& c : cases) {
    EnvOverride env;
    env.set("HOME", "/h");
    c.config_home ? env.set("XDG_CONFIG_HOME", c.config_home) : env.unset("XDG_CONFIG_HOME");
    c.data_home ? env.set("XDG_DATA_HOME", c.data_home) : env.unset("XDG_DATA_HOME");
    EXPECT_EQ(config_dir().value(), c.want_config);
    EXPECT_EQ(data_dir().value(), c.want_data);
    EXPECT_EQ(local_data_dir().value(), c.want_data);
  }
}

TEST(Dirs, HomeFallsBackToThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    EnvOverride env;
    home ? env.set("HOME", home) : env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(home_dir().value(), entry->pw_dir);
    EXPECT_EQ(config_dir().value(),
              std::filesystem::path(entry->pw_dir) / ".config/com.brisca.tellune");
  }
}

TEST(Dirs, ProgramDataIsFixedAtBuildTime) {
  EnvOverride env;
  env.set("XDG_CONFIG_DIRS", "/elsewhere");
  env.set("PROGRAMDATA", "/elsewhere");
  env.unset("TELLUNE_TEST_PROGRAM_DATA_DIR");
  EXPECT_EQ(program_data_dir(), build::kProgramDataDir);
}

// Only test builds have this hook; a relative folder is ignored like the XDG variables'.
TEST(Dirs, TestBuildsTakeTheirOwnProgramDataFolder) {
  EnvOverride env;
  env.set("TELLUNE_TEST_PROGRAM_DATA_DIR", "/tmp/managed-case");
  EXPECT_EQ(program_data_dir(), "/tmp/managed-case");
  env.set("TELLUNE_TEST_PROGRAM_DATA_DIR", "relative");
  EXPECT_EQ(program_data_dir(), build::kProgramDataDir);
}

TEST(Dirs, RuntimeDirComesOnlyFromTheEnvironment) {
  EnvOverride env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1234");
  EXPECT_EQ(runtime_dir().value(), "/run/user/1234");
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir().error().message, "The runtime folder (XDG_RUNTIME_DIR) is not set.");
}

}  // namespace
}  // namespace tellune::platform
