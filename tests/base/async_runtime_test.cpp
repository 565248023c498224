#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async/panic.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::async {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingJobRunsOffTheIoThreadsAndResumesOnThem) {
  Runtime runtime({.io_threads = 4});
  struct Seen {
    bool job_on_io_thread;
    bool resumed_on_io_thread;
    std::thread::id job_thread;
    int value;
  };
  auto io = runtime.executor();
  const Seen seen = run(runtime, [](Runtime& runtime, auto io) -> asio::awaitable<Seen> {
    Seen seen{};
    seen.value = co_await runtime.spawn_blocking([&] {
      seen.job_on_io_thread = io.running_in_this_thread();
      seen.job_thread = std::this_thread::get_id();
      return 42;
    });
    seen.resumed_on_io_thread = io.running_in_this_thread();
    co_return seen;
  }(runtime, io));
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.job_on_io_thread);
  EXPECT_TRUE(seen.resumed_on_io_thread);
  EXPECT_NE(seen.job_thread, std::this_thread::get_id());
}

TEST(Runtime, BlockingJobFailuresReachTheAwaiter) {
  Runtime runtime({.io_threads = 2});
  try {
    run(runtime, runtime.spawn_blocking([] { panic("the job broke"); }));
    FAIL() << "a panicking job completed";
  } catch (const JobError& e) {
    EXPECT_EQ(e.reason(), JobError::Reason::kPanicked);
    EXPECT_STREQ(e.what(), "A background job failed.");
  }
  // An ordinary exception keeps its type, so the edge can turn it into its own text.
  EXPECT_THROW(
      run(runtime, runtime.spawn_blocking([]() -> int { throw std::invalid_argument("x"); })),
      std::invalid_argument);
  // The pool is still serving after both.
  EXPECT_EQ(run(runtime, runtime.spawn_blocking([] { return 7; })), 7);
}

TEST(Runtime, BlockingPoolGrowsSoJobsDoNotWaitForEachOther) {
  // Eight jobs that can only finish together: a fixed small pool would deadlock here.
  Runtime runtime({.io_threads = 2, .max_blocking_threads = 16});
  std::latch all_running(8);
  auto task = [](Runtime& runtime, std::latch& all_running) -> asio::awaitable<int> {
    int done = 0;
    for (int i = 0; i < 8; ++i) {
      auto job = [&all_running] { all_running.arrive_and_wait(); };
      runtime.start_blocking(job);
    }
    co_await runtime.spawn_blocking([&] { ++done; });
    co_return done;
  };
  EXPECT_EQ(run(runtime, task(runtime, all_running)), 1);
  all_running.wait();
}

TEST(Runtime, JobsStartedInOrderRunOneAtATimeInThatOrderPastAFailure) {
  Runtime runtime({.io_threads = 2, .max_blocking_threads = 16});
  std::mutex mutex;
  std::vector<int> ran;
  int running = 0;
  int most_at_once = 0;
  std::promise<void> first_may_end;
  std::shared_future<void> first_ends = first_may_end.get_future().share();
  std::latch all_ended(20);
  for (int i = 0; i < 20; ++i) {
    runtime.start_in_order("file", [&, i] {
      {
        std::lock_guard lock(mutex);
        most_at_once = std::max(most_at_once, ++running);
      }
      // The first holds the others back until all are handed over.
      if (i == 0)
        first_ends.wait();
      {
        std::lock_guard lock(mutex);
        --running;
        ran.push_back(i);
      }
      all_ended.count_down();
      if (i == 5)
        throw std::runtime_error("one job failed");
    });
  }
  first_may_end.set_value();
  all_ended.wait();
  std::vector<int> in_order(20);
  std::iota(in_order.begin(), in_order.end(), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, in_order);
  EXPECT_EQ(most_at_once, 1);
}

TEST(Runtime, AJobHeldInOneOrderHoldsBackNoOtherOrder) {
  Runtime runtime({.io_threads = 2, .max_blocking_threads = 16});
  std::promise<void> stuck_may_end;
  std::shared_future<void> stuck_ends = stuck_may_end.get_future().share();
  std::promise<void> other_ran;
  std::promise<void> behind_ran;
  runtime.start_in_order("keychain", [&] { stuck_ends.wait(); });
  runtime.start_in_order("keychain", [&] { behind_ran.set_value(); });
  runtime.start_in_order("file", [&] { other_ran.set_value(); });
  // The file's job ends while the keychain's first job still holds its order.
  other_ran.get_future().get();
  std::future<void> behind = behind_ran.get_future();
  EXPECT_EQ(behind.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  stuck_may_end.set_value();
  behind.get();
}

TEST(Runtime, CancelledWaitResumesAtOnceWhileTheJobRunsToItsEnd) {
  Runtime runtime({.io_threads = 2});
  std::promise<void> release;
  std::atomic<bool> job_finished{false};
  auto task = [&]() -> asio::awaitable<std::size_t> {
    auto outcome = co_await race(runtime.spawn_blocking([&] {
      release.get_future().wait();
      job_finished = true;
      return 1;
    }),
                                 sleep_for(20ms));
    co_return outcome.index();
  };
  EXPECT_EQ(run(runtime, task()), 1u);
  EXPECT_FALSE(job_finished);
  release.set_value();
  // The job was not abandoned: the runtime waits for it when it shuts down.
}

TEST(BlockingPool, ShutdownDropsQueuedJobsAndWaitsForRunningOnes) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::atomic<bool> first_finished{false};
  std::atomic<bool> second_ran{false};
  std::atomic<bool> second_dropped{false};
  pool.submit({.run =
                   [&] {
                     started.set_value();
                     std::this_thread::sleep_for(30ms);
                     first_finished = true;
                   },
               .drop = [] {}});
  pool.submit({.run = [&] { second_ran = true; }, .drop = [&] { second_dropped = true; }});
  started.get_future().wait();
  pool.shutdown();
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(second_dropped);

  // After shutdown a job is dropped at once.
  bool late_dropped = false;
  pool.submit({.run = [] {}, .drop = [&] { late_dropped = true; }});
  EXPECT_TRUE(late_dropped);
}

TEST(BlockingPool, EveryQueuedJobGetsAThreadOfItsOwn) {
  BlockingPool pool(8);
  // One thread that has finished its job and sits idle.
  std::promise<void> warmed;
  pool.submit({.run = [&] { warmed.set_value(); }, .drop = [] {}});
  warmed.get_future().wait();
  std::this_thread::sleep_for(10ms);

  // Two jobs submitted back to back that can only finish together.
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  auto meet = [&] {
    ++arrived;
    if (testing::wait_until([&] { return arrived >= 2; }))
      ++met;
    ++done;
  };
  pool.submit({.run = meet, .drop = [] {}});
  pool.submit({.run = meet, .drop = [] {}});
  ASSERT_TRUE(testing::wait_until([&] { return done == 2; }, 2 * testing::kWaitCeiling));
  EXPECT_EQ(met, 2);
}

TEST(Panic, CarriesMessageAndCallerLocation) {
  const auto line = std::source_location::current().line() + 2;
  try {
    panic("index out of range");
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "index out of range");
    EXPECT_EQ(p.location().line(), line);
    EXPECT_STREQ(p.location().file_name(), __FILE__);
  }
}

std::atomic<int> hook_calls{0};
std::atomic<unsigned> hook_line{0};

void record_panic(const Panic& p) noexcept {
  ++hook_calls;
  hook_line = p.location().line();
}
void other_hook(const Panic&) noexcept {}

// In a child process of its own, since the hook is set once per process.
void check_hook_in_child() {
  auto require = [](bool holds, const char* what) {
    if (!holds) {
      std::fprintf(stderr, "failed: %s\n", what);
      std::_Exit(1);
    }
  };
  require(install_panic_hook(&record_panic), "first install");
  require(!install_panic_hook(&other_hook), "second install refused");
  require(installed_panic_hook() == &record_panic, "first hook kept");

  const auto line = std::source_location::current().line() + 2;
  try {
    panic("broken");
  } catch (const Panic&) {
    require(hook_calls == 1, "hook ran before the throw");
  }
  require(hook_line == line, "hook saw the caller's location");

  // A panic in a blocking job is reported from the job's own thread.
  Runtime runtime({.io_threads = 1});
  bool job_failed = false;
  try {
    run(runtime, runtime.spawn_blocking([] { panic("in a job"); }));
  } catch (const JobError&) {
    job_failed = true;
  }
  require(job_failed && hook_calls == 2, "job panic reported and turned into a job failure");
  std::_Exit(0);
}

TEST(Panic, HookIsInstalledOnceAndSeesEveryPanicBeforeTheThrow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_hook_in_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tellune::async
