#include "framework/plugins/opener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Opens `url` on a loop of one thread, as the runtime's tasks do, and gives the outcome as soon
// as there is one.
Result<void> open(std::string url, std::chrono::milliseconds wait = kOpenerWait) {
  asio::io_context io;
  auto outcome = asio::co_spawn(io, open_url(std::move(url), wait), asio::use_future);
  while (outcome.wait_for(0s) != std::future_status::ready && io.run_one() > 0) {
  }
  return outcome.get();
}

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

  // A fake xdg-open that ends with `code` once the file "go" exists (or the test's folder has
  // gone).
  void install_waiting_opener(int code) {
    const std::string folder = folder_.path().string();
    const auto script = folder_.write(
        "bin/xdg-open", "#!/bin/sh\nwhile [ -d \"" + folder + "\" ] && [ ! -e \"" + folder +
                            "/go\" ]; do sleep 0.05; done\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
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
  ASSERT_TRUE(open("https://morvik.example/auth?a=1&b=$(id) `x`;y"));
  EXPECT_EQ(recorded(), "https://morvik.example/auth?a=1&b=$(id) `x`;y\n");
}

TEST_F(OpenerTest, RefusesWhatXdgOpenWouldReadAsAnOption) {
  const auto refused = open("--help");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot open --help: it is not an address.");
  EXPECT_EQ(open("").error().message, "There is no address to open.");
}

TEST_F(OpenerTest, FailsWhenXdgOpenIsNotOnPath) {
  env_.set("PATH", (folder_.path() / "empty").string());
  const auto failed = open("https://morvik.example/");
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
    const auto failed = open("https://morvik.example/");
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error().message,
              std::string("Cannot open https://morvik.example/: ") + c.failure + ".");
  }
}

TEST_F(OpenerTest, AnOpenerStillRunningAfterTheWaitHasHandedTheAddressOn) {
  install_waiting_opener(5);
  EXPECT_TRUE(open("https://morvik.example/", 200ms));
}

// The opener is awaited, not waited for: the loop that awaits it goes on with its other work.
TEST_F(OpenerTest, WaitingForTheOpenerLeavesTheLoopFreeForOtherWork) {
  install_waiting_opener(3);
  asio::io_context io;
  auto opened = asio::co_spawn(io, open_url("https://morvik.example/", 60s), asio::use_future);
  // Only once the same thread has run this does the opener get to end.
  auto other = [&]() -> asio::awaitable<void> {
    asio::steady_timer soon(io, 50ms);
    co_await soon.async_wait(asio::use_awaitable);
    folder_.write("go", "");
  };
  asio::co_spawn(io, other(), asio::detached);
  io.run();
  const Result<void> outcome = opened.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "Cannot open https://morvik.example/: xdg-open exited with status 3.");
}

}  // namespace
}  // namespace tellune::framework
