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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// How a contender of a race ends. The two that end only through their cancellation stand for
// the two ways operations answer it: Beast's websocket operations complete their handler in
// place, inside the cancellation, while a timer's wait ends through a post.
enum class Ends {
  kAtOnce,               // with a value, without waiting for anything
  kSoon,                 // with a value after a short wait
  kThrowingSoon,         // with an exception after a short wait
  kInsideCancellation,   // only when cancelled, in place
  kAfterCancellation,    // only when cancelled, through a post
  kDespiteCancellation,  // ignores the cancellation and ends with a value a little later
};

// Waits until cancelled, then completes in place inside the cancellation.
asio::awaitable<void> wait_ended_in_place_by_cancellation() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        slot.assign([handler = std::move(handler)](asio::cancellation_type) mutable {
          // Moved out first: completing may reassign the slot, which holds this lambda.
          auto ending = std::move(handler);
          std::move(ending)(asio::error::operation_aborted);
        });
      },
      asio::use_awaitable);
}

// Counts a contender's end, however its coroutine ends.
struct EndCount {
  std::shared_ptr<std::atomic<int>> ended;
  ~EndCount() { ++*ended; }
};

asio::awaitable<int> contender(Ends how, std::shared_ptr<std::atomic<int>> ended) {
  const EndCount count{std::move(ended)};
  switch (how) {
    case Ends::kAtOnce:
      co_return 1;
    case Ends::kSoon:
      co_await sleep_for(5ms);
      co_return 2;
    case Ends::kThrowingSoon:
      co_await sleep_for(5ms);
      throw std::runtime_error("broken");
    case Ends::kInsideCancellation:
      co_await wait_ended_in_place_by_cancellation();
      co_return 3;
    case Ends::kAfterCancellation:
      co_await sleep_for(10min);
      co_return 4;
    case Ends::kDespiteCancellation: {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      co_return 5;
    }
  }
  co_return 0;
}

struct RaceCase {
  const char* name;
  Ends first;
  Ends second;
  // The index of the winner; none when the race fails.
  std::optional<std::size_t> winner;
};

// Where the race runs: race() on a strand of the shared threads, or race_on() on the link's one
// thread with the awaiting coroutine there too, as the device link runs it.
enum class RacePlace { kStrand, kOneThread };

asio::awaitable<std::size_t> race_in(RacePlace place, Runtime& runtime, asio::awaitable<int> first,
                                     asio::awaitable<int> second) {
  if (place == RacePlace::kStrand)
    co_return (co_await race(std::move(first), std::move(second))).index();
  co_return (co_await race_on(runtime.link_executor(), std::move(first), std::move(second)))
      .index();
}

std::future<std::size_t> start_race(RacePlace place, Runtime& runtime, asio::awaitable<int> first,
                                    asio::awaitable<int> second) {
  auto racing = race_in(place, runtime, std::move(first), std::move(second));
  if (place == RacePlace::kStrand)
    return asio::co_spawn(runtime.executor(), std::move(racing), asio::use_future);
  return asio::co_spawn(runtime.link_executor(), std::move(racing), asio::use_future);
}

// Whichever contender ends first and however the loser ends (in place inside its cancellation,
// through a post, or by itself later), the race answers once, with the first to end, and only
// after both have ended.
TEST(Race, AnswersOnceForEveryOrderOfEnds) {
  const RaceCase cases[] = {
      {"first ends, second ends inside its cancellation", Ends::kSoon, Ends::kInsideCancellation,
       0},
      {"first ends, second ends after its cancellation", Ends::kSoon, Ends::kAfterCancellation, 0},
      {"first ends, second ends despite its cancellation", Ends::kSoon, Ends::kDespiteCancellation,
       0},
      {"first ends at once, second inside its cancellation", Ends::kAtOnce,
       Ends::kInsideCancellation, 0},
      {"first fails, second ends inside its cancellation", Ends::kThrowingSoon,
       Ends::kInsideCancellation, std::nullopt},
      {"second ends, first ends inside its cancellation", Ends::kInsideCancellation, Ends::kSoon,
       1},
      {"second ends, first ends after its cancellation", Ends::kAfterCancellation, Ends::kSoon, 1},
      {"second ends, first ends despite its cancellation", Ends::kDespiteCancellation, Ends::kSoon,
       1},
      {"second ends at once, first inside its cancellation", Ends::kInsideCancellation,
       Ends::kAtOnce, 1},
      {"second fails, first ends after its cancellation", Ends::kAfterCancellation,
       Ends::kThrowingSoon, std::nullopt},
      {"both end at once", Ends::kAtOnce, Ends::kAtOnce, 0},
  };
  Runtime runtime({.io_threads = 4});
  for (const RacePlace place : {RacePlace::kStrand, RacePlace::kOneThread}) {
    for (const RaceCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (place == RacePlace::kStrand ? " (strand)" : " (one thread)"));
      auto ended = std::make_shared<std::atomic<int>>(0);
      auto outcome =
          start_race(place, runtime, contender(c.first, ended), contender(c.second, ended));
      if (c.winner) {
        EXPECT_EQ(outcome.get(), *c.winner);
      } else {
        EXPECT_THROW(outcome.get(), std::runtime_error);
      }
      EXPECT_EQ(*ended, 2) << "the race must not answer before both contenders have ended";
    }
  }
}

// A race cancelled from outside cancels both contenders; when both end inside their
// cancellations, each end comes while the other's is still under way, and the race still
// answers once.
TEST(Race, CancelledWhileBothRunItAnswersOnce) {
  const std::pair<Ends, Ends> cases[] = {
      {Ends::kInsideCancellation, Ends::kInsideCancellation},
      {Ends::kInsideCancellation, Ends::kAfterCancellation},
      {Ends::kAfterCancellation, Ends::kInsideCancellation},
      {Ends::kDespiteCancellation, Ends::kInsideCancellation},
  };
  Runtime runtime({.io_threads = 4});
  for (const RacePlace place : {RacePlace::kStrand, RacePlace::kOneThread}) {
    for (const auto& [first, second] : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(first)) + "/" +
                   std::to_string(static_cast<int>(second)) +
                   (place == RacePlace::kStrand ? " (strand)" : " (one thread)"));
      auto ended = std::make_shared<std::atomic<int>>(0);
      auto outer = [](RacePlace place, Runtime& runtime, asio::awaitable<int> first,
                      asio::awaitable<int> second) -> asio::awaitable<std::size_t> {
        auto inner = race_in(place, runtime, std::move(first), std::move(second));
        co_return (co_await race(sleep_for(5ms), std::move(inner))).index();
      };
      auto racing = outer(place, runtime, contender(first, ended), contender(second, ended));
      EXPECT_EQ(run(runtime, std::move(racing)), 0u);
      EXPECT_EQ(*ended, 2);
    }
  }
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
