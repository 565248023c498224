#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async_mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/poisonable_mutex.hpp"
#include "base/async/queue.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop_signal.hpp"
#include "tests/support/async_test.hpp"

namespace tellune::async {
namespace {

using namespace std::chrono_literals;

bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime runtime({.io_threads = 4});
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  constexpr int kWaiters = 16;

  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  // Queued from one strand, one after another, so the arrival order is known; once granted
  // each waiter continues on the multi-threaded io_context.
  auto strand = asio::make_strand(runtime.executor());
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        strand,
        [](AsyncMutex& mutex, Runtime& runtime, std::mutex& order_mutex, std::vector<int>& order,
           int i) -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          co_await asio::post(runtime.executor(), asio::use_awaitable);
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          co_await sleep_for(1ms);
        }(mutex, runtime, order_mutex, order, i),
        asio::use_future));
  }
  // Let every waiter queue up, then let a newcomer try to overtake them.
  run(runtime, asio::co_spawn(strand, sleep_for(20ms), asio::use_awaitable));
  holder->unlock();
  EXPECT_FALSE(mutex.try_lock()) << "the lock was handed to a waiter, not released";
  for (auto& f : done)
    f.get();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i)
    expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesUnderContentionOnManyThreads) {
  Runtime runtime({.io_threads = 8});
  AsyncMutex mutex;
  int counter = 0;  // deliberately unsynchronised: the mutex alone guards it
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Named, so that its captures outlive the coroutines it makes.
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0)
        overlapped = true;
      const int seen = counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i)
    done.push_back(asio::co_spawn(runtime.executor(), task(), asio::use_future));
  for (auto& f : done)
    f.get();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 16 * 50);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime runtime({.io_threads = 4});
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal cancel;
  std::promise<std::string> cancelled_outcome;
  asio::co_spawn(
      strand,
      [](AsyncMutex& mutex) -> asio::awaitable<std::string> {
        try {
          auto guard = co_await mutex.lock();
          co_return "locked";
        } catch (const boost::system::system_error& e) {
          co_return is_aborted(e) ? "aborted" : e.what();
        }
      }(mutex),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::string outcome) {
        cancelled_outcome.set_value(outcome);
      }));
  // A waiter queues inside its first step on its strand, so whatever is posted there after it
  // runs once it waits.
  const auto queued = [](auto& on) {
    auto ran = std::make_shared<std::promise<void>>();
    asio::post(on, [ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(60s), std::future_status::ready);
  };
  queued(strand);
  auto second_strand = asio::make_strand(runtime.executor());
  auto second = asio::co_spawn(
      second_strand,
      [](AsyncMutex& mutex) -> asio::awaitable<bool> {
        auto guard = co_await mutex.lock();
        co_return true;
      }(mutex),
      asio::use_future);
  queued(second_strand);

  // Cancellation is emitted on the waiter's own strand, as an asio parent would.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(cancelled_outcome.get_future().get(), "aborted");
  holder->unlock();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(mutex.try_lock()) << "the cancelled waiter must not keep the lock";
}

TEST(Race, FirstToEndWinsAndTheLoserIsCancelledBeforeTheRaceReturns) {
  Runtime runtime({.io_threads = 4});
  std::atomic<bool> loser_cancelled{false};
  auto loser = [](std::atomic<bool>& cancelled) -> asio::awaitable<std::string> {
    try {
      co_await sleep_for(10s);
    } catch (const boost::system::system_error& e) {
      cancelled = is_aborted(e);
      throw;
    }
    co_return "late";
  };
  auto winner = []() -> asio::awaitable<int> {
    co_await sleep_for(5ms);
    co_return 7;
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(runtime, race(winner(), loser(loser_cancelled)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(outcome.index(), 0u);
  EXPECT_EQ(std::get<0>(outcome), 7);
  EXPECT_TRUE(loser_cancelled) << "the race must not return before its loser has ended";

  // The second contender can win too, and void results are monostate.
  auto second_wins = run(runtime, race(sleep_for(10s), winner()));
  ASSERT_EQ(second_wins.index(), 1u);
  EXPECT_EQ(std::get<1>(second_wins), 7);
}

TEST(Race, WinnersExceptionIsRethrown) {
  Runtime runtime({.io_threads = 2});
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(run(runtime, race(failing(), sleep_for(10s))), std::runtime_error);
}

TEST(Race, CancellingTheRaceCancelsBoth) {
  Runtime runtime({.io_threads = 2});
  std::atomic<int> cancelled{0};
  auto waiter = [](std::atomic<int>& cancelled) -> asio::awaitable<void> {
    try {
      co_await sleep_for(10s);
    } catch (const boost::system::system_error&) {
      ++cancelled;
      throw;
    }
  };
  auto outer = [&]() -> asio::awaitable<std::size_t> {
    auto outcome = co_await race(sleep_for(10ms), race(waiter(cancelled), waiter(cancelled)));
    co_return outcome.index();
  };
  EXPECT_EQ(run(runtime, outer()), 0u);
  EXPECT_EQ(cancelled, 2);
}

TEST(StopSignal, WakesEveryWaiterAndStaysSet) {
  Runtime runtime({.io_threads = 4});
  StopSignal stop;
  EXPECT_FALSE(stop.is_stopped());
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.push_back(asio::co_spawn(runtime.executor(), stop.wait(), asio::use_future));
  std::this_thread::sleep_for(10ms);
  for (auto& w : waiters)
    EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  std::thread([&] { stop.stop(); }).join();
  for (auto& w : waiters)
    w.get();
  EXPECT_TRUE(stop.is_stopped());
  stop.stop();
  run(runtime, stop.wait());  // returns at once once set
}

TEST(StopSignal, WaitIsCancellable) {
  Runtime runtime({.io_threads = 2});
  StopSignal stop;
  auto outcome = run(runtime, race(stop.wait(), sleep_for(5ms)));
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_FALSE(stop.is_stopped());
}

TEST(Oneshot, DeliversAValueSentFromAnotherThread) {
  Runtime runtime({.io_threads = 2});
  auto [sender, receiver] = oneshot<std::string>();
  auto received = asio::co_spawn(runtime.executor(), receiver.receive(), asio::use_future);
  std::thread([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(std::move(sender).send("hello"));
  }).join();
  EXPECT_EQ(received.get(), "hello");
  // The value is taken once.
  EXPECT_EQ(run(runtime, receiver.receive()), std::nullopt);
}

TEST(Oneshot, ValueSentBeforeTheReceiveIsKept) {
  Runtime runtime({.io_threads = 1});
  auto [sender, receiver] = oneshot<int>();
  EXPECT_TRUE(std::move(sender).send(5));
  EXPECT_EQ(run(runtime, receiver.receive()), 5);
}

TEST(Oneshot, DroppedEndsAreNoticed) {
  Runtime runtime({.io_threads = 2});
  {
    auto [sender, receiver] = oneshot<int>();
    auto received = asio::co_spawn(runtime.executor(), receiver.receive(), asio::use_future);
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(sender); }
    EXPECT_EQ(received.get(), std::nullopt);
  }
  {
    auto [sender, receiver] = oneshot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(std::move(sender).send(1));
  }
}

TEST(Oneshot, CancelledReceiveLeavesTheValueForTheNextOne) {
  Runtime runtime({.io_threads = 2});
  auto [sender, receiver] = oneshot<int>();
  auto outcome = run(runtime, race(receiver.receive(), sleep_for(5ms)));
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_TRUE(std::move(sender).send(9));
  EXPECT_EQ(run(runtime, receiver.receive()), 9);
}

// Taking without a wait and waiting share one order; a closed queue gives nothing either way.
TEST(AsyncQueue, TakingWithoutWaitKeepsTheOrderOfWaits) {
  Runtime runtime({.io_threads = 1});
  auto queue = std::make_shared<AsyncQueue<int>>();
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  for (int value : {1, 2, 3})
    EXPECT_TRUE(queue->send(value));
  EXPECT_EQ(queue->try_receive(), 1);
  EXPECT_EQ(run(runtime, queue->receive()), 2);
  EXPECT_EQ(queue->try_receive(), 3);
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  EXPECT_TRUE(queue->send(4));
  queue->close();
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  EXPECT_EQ(run(runtime, queue->receive()), std::nullopt);
  EXPECT_FALSE(queue->send(5));
}

TEST(PoisonableMutex, HolderUnwindingThroughItPoisonsIt) {
  PoisonableMutex<std::vector<int>> state;
  std::thread([&] {
    try {
      auto guard = state.lock();
      ASSERT_TRUE(guard);
      (*guard)->push_back(1);
      panic("failed halfway");
    } catch (const Panic&) {
    }
  }).join();

  EXPECT_TRUE(state.is_poisoned());
  auto refused = state.lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "poisoned lock: another task failed inside");

  // Taken as if free, with the value as the failed holder left it.
  auto guard = state.lock_ignoring_poison();
  EXPECT_EQ(*guard, std::vector<int>{1});
}

TEST(PoisonableMutex, OrdinaryReleaseDoesNotPoison) {
  PoisonableMutex<int> state(3);
  { **state.lock() += 1; }
  // A guard taken and released inside a destructor that runs during unwinding did not
  // itself fail.
  struct LocksWhileUnwinding {
    PoisonableMutex<int>& state;
    ~LocksWhileUnwinding() { **state.lock() += 1; }
  };
  try {
    LocksWhileUnwinding locker{state};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_poisoned());
  EXPECT_EQ(**state.lock(), 5);
}

}  // namespace
}  // namespace tellune::async
