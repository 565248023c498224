#include "framework/plugins/opener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

using namespace std::chrono_literals;

class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() {
    // A fake xdg-open that writes each argument it got on a line of its own.
    const auto script = folder_.write(
        "bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            (folder_.path() / "args.tmp").string() + "\"\nmv \"" +
                            (folder_.path() / "args.tmp").string() + "\" \"" +
                            (folder_.path() / "args").string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    env_.set("PATH", (folder_.path() / "bin").string() + ":/usr/bin:/bin");
  }

  std::string recorded() const {
    const auto file = folder_.path() / "args";
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(10ms);
    return testing::read_file(file);
  }

  testing::TempDir folder_;
  testing::EnvOverride env_;
};

TEST_F(OpenerTest, HandsTheAddressToXdgOpenAsOneArgument) {
  ASSERT_TRUE(open_url("https://morvik.example/auth?a=1&b=$(id) `x`;y"));
  EXPECT_EQ(recorded(), "https://morvik.example/auth?a=1&b=$(id) `x`;y\n");
}

TEST_F(OpenerTest, RefusesWhatXdgOpenWouldReadAsAnOption) {
  const auto refused = open_url("--help");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot open --help: it is not an address.");
  EXPECT_EQ(open_url("").error().message, "There is no address to open.");
}

TEST_F(OpenerTest, FailsWhenXdgOpenIsNotOnPath) {
  env_.set("PATH", (folder_.path() / "empty").string());
  const auto failed = open_url("https://morvik.example/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Cannot open https://morvik.example/: xdg-open was not found on PATH.");
}

TEST_F(OpenerTest, AnOpenerThatFailsIsAnsweredWithItsFailure) {
  const struct {
    const char* body;
    const char* failure;
  } cases[] = {{"exit 4", "xdg-open exited with status 4"},
               {"kill -TERM $$", "xdg-open ended by signal 15"}};
  for (const auto& c : cases) {
    const auto script = folder_.write("bin/xdg-open", std::string("#!/bin/sh\n") + c.body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto failed = open_url("https://morvik.example/");
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error().message,
              std::string("Cannot open https://morvik.example/: ") + c.failure + ".");
  }
}

TEST_F(OpenerTest, AnOpenerStillRunningAfterTheWaitHasHandedTheAddressOn) {
  const auto script = folder_.write("bin/xdg-open", "#!/bin/sh\nexec /bin/sleep 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_TRUE(open_url("https://morvik.example/", 200ms));
}

}  // namespace
}  // namespace tellune::framework
