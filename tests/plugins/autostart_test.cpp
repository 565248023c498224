#include "framework/plugins/autostart.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_override.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() { env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string()); }
  std::filesystem::path entry() const {
    return home_.path() / "config/autostart/com.brisca.tellune.desktop";
  }
  testing::TempDir home_;
  testing::EnvOverride env_;
};

TEST_F(AutostartTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
  const Autostart autostart("/usr/lib/tellune/tellune");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_EQ(testing::read_file(entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tellune\n"
            "Exec=/usr/lib/tellune/tellune\nTerminal=false\nIcon=com.brisca.tellune\n"
            "StartupWMClass=Tellune\nX-GNOME-Autostart-enabled=true\n");
  const testing::ProgramRun checked =
      testing::run_program("/usr/bin/desktop-file-validate", {entry()});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
  ASSERT_TRUE(autostart.enable());  // again: the same entry, written as a whole
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(autostart.disable());  // nothing to remove is not an error
}

TEST_F(AutostartTest, QuotesTheProgramAndItsArguments) {
  ASSERT_TRUE(Autostart("/opt/My Apps/tellune", {"--server", "https://a.example/?x=1&y"}).enable());
  EXPECT_NE(testing::read_file(entry()).find(
                "Exec=\"/opt/My Apps/tellune\" --server \"https://a.example/?x=1&y\"\n"),
            std::string::npos);
}

TEST_F(AutostartTest, FallsBackToTheHomeFolderAndFailsWithoutOne) {
  env_.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  env_.set("HOME", home_.path().string());
  ASSERT_TRUE(Autostart("/usr/bin/tellune").enable());
  EXPECT_TRUE(
      std::filesystem::exists(home_.path() / ".config/autostart/com.brisca.tellune.desktop"));

  env_.unset("HOME");
  const Autostart autostart("/usr/bin/tellune");
  EXPECT_FALSE(autostart.is_enabled());
  const auto failed = autostart.enable();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Cannot find the home folder to place .config in.");
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenFailsAndLeavesNoEntry) {
  home_.write("config/autostart", "a file where the folder should be");
  const auto failed = Autostart("/usr/bin/tellune").enable();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Cannot write " + entry().string()))
      << failed.error().message;
}

}  // namespace
}  // namespace tellune::framework
