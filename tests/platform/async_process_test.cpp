#include "platform/async_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
#include "tests/support/wait_until.hpp"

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
  // The answer does not wait for the killed tree to end; it ends right after.
  EXPECT_TRUE(
      testing::wait_until([&] { return !testing::process_running(child.child().pid()); }, 30s));
  const pid_t background = std::stoi(read_file(dir / "pid"));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(background); }, 30s));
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
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(pid); }, 30s));
}

TEST(AsyncProcess, WaitReportsTheExit) {
  asio::io_context io;
  AsyncChild child = start(io, "kill -KILL $$");
  auto status = run(io, child.wait());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGKILL);
}

// What an opener hands on to must not end with this process, nor hold what it holds.
TEST(HandedOff, ItsExitIsAwaitedWithinTheBoundAndOnlyTheStandardStreamsReachIt) {
  asio::io_context io;
  int kept[2];
  ASSERT_EQ(::pipe(kept), 0);  // not close-on-exec
  const std::string probe =
      "[ -e /proc/self/fd/" + std::to_string(kept[1]) + " ] && exit 9; exit 0";
  auto ended = run(io, run_handed_off("sh", {"-c", probe}, 10s));
  ::close(kept[0]);
  ::close(kept[1]);
  ASSERT_TRUE(ended) << ended.error().message;
  ASSERT_TRUE(*ended);
  EXPECT_EQ(**ended, (ExitStatus{0, 0}));

  auto missing = run(io, run_handed_off("no-such-opener-here", {}, 10s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(HandedOff, OneStillRunningAtTheBoundIsLeftToItselfAndItsLateEndIsSeen) {
  TempDir folder;
  const std::string go = (folder.path() / "go").string();
  asio::io_context io;
  std::optional<ExitStatus> late;
  auto ended = asio::co_spawn(
      io,
      run_handed_off("/bin/sh", {"-c", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 7"},
                     50ms, [&](const ExitStatus& status) { late = status; }),
      asio::use_future);
  // The answer comes at the bound, while the program still runs.
  while (ended.wait_for(0s) != std::future_status::ready && io.run_one() > 0) {
  }
  const auto answer = ended.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(late);
  folder.write("go", "");
  // The loop runs until the background watch has seen the end.
  io.run();
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (ExitStatus{7, 0}));
}

}  // namespace
}  // namespace tellune::platform
