#include "platform/async_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tests/support/proc_table.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::platform {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::read_file;
using testing::TempDir;

AsyncChild start(asio::io_context& io, std::string script) {
  auto child = start_child(testing::piped_shell(std::move(script)));
  EXPECT_TRUE(child) << child.error().message;
  return AsyncChild(io.get_executor(), std::move(*child));
}

// Runs `body` as a coroutine on one thread until it ends, and gives its value.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

TEST(AsyncProcess, BothStreamsAreDrainedAtOnceUnderTheirCaps) {
  asio::io_context io;
  AsyncChild child = start(io,
                           "head -c 20000000 /dev/zero | tr '\\0' o & "
                           "head -c 20000000 /dev/zero | tr '\\0' e >&2; wait; exit 3");
  std::size_t chunks = 0;
  auto outcome = run(io, child.run_to_end({1 << 20}, {32768, OutputCap::Keep::kTail}, 120s,
                                          [&](const OutputBuffer& kept) {
                                            ++chunks;
                                            EXPECT_LE(kept.bytes().size(), 32768u);
                                          }));
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->status);
  EXPECT_EQ(outcome->status->code, 3);
  EXPECT_EQ(outcome->out.total, 20'000'000u);
  EXPECT_EQ(outcome->err.total, 20'000'000u);
  EXPECT_EQ(outcome->out.bytes, std::string(1 << 20, 'o'));
  EXPECT_EQ(outcome->err.bytes, std::string(32768, 'e'));
  EXPECT_GT(chunks, 0u);
}

TEST(AsyncProcess, TimeOutEndsTheTreeAndKeepsWhatWasRead) {
  TempDir dir;
  asio::io_context io;
  AsyncChild child =
      start(io, "echo started; sleep 300 & echo $! > '" + (dir / "pid").string() + "'; sleep 300");
  auto outcome = run(io, child.run_to_end({1024}, {1024}, 500ms));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->status);
  EXPECT_EQ(outcome->out.bytes, "started\n");
  EXPECT_FALSE(testing::process_running(child.child().pid()));
  const pid_t background = std::stoi(read_file(dir / "pid"));
  for (int i = 0; i < 100 && testing::process_running(background); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(testing::process_running(background));
}

TEST(AsyncProcess, ChildrenRunSideBySideOnOneThread) {
  // The first child can only finish once the second has run: awaited one after the other on a
  // single thread, they would never both finish.
  TempDir dir;
  const std::string flag = (dir / "flag").string();
  asio::io_context io;
  AsyncChild waiter = start(io, "while [ ! -e '" + flag + "' ]; do sleep 0.01; done; echo waited");
  AsyncChild maker = start(io, "touch '" + flag + "'; echo made");
  auto both = run(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [a, b] =
        co_await (waiter.run_to_end({64}, {64}, 60s) && maker.run_to_end({64}, {64}, 60s));
    co_return std::pair{a->out.bytes, b->out.bytes};
  }());
  EXPECT_EQ(both.first, "waited\n");
  EXPECT_EQ(both.second, "made\n");
}

TEST(AsyncProcess, AWaitCanBeAbandonedAndTheDropEndsTheChild) {
  asio::io_context io;
  pid_t pid;
  {
    AsyncChild child = start(io, "sleep 300");
    pid = child.child().pid();
    const bool timer_won = run(io, [&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
      co_return first.index() == 1;
    }());
    EXPECT_TRUE(timer_won);
    EXPECT_TRUE(testing::process_running(pid));
  }
  EXPECT_FALSE(testing::process_running(pid));
}

TEST(AsyncProcess, WaitReportsTheExit) {
  asio::io_context io;
  AsyncChild child = start(io, "kill -KILL $$");
  auto status = run(io, child.wait());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace tellune::platform
