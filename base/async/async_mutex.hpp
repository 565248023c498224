#pragma once

// A mutual-exclusion lock for coroutines, for the places that hold a lock across waits.
// Waiters are served in strict FIFO order: an unlock hands the lock straight to the oldest
// waiter, so a newcomer can never overtake the queue. A waiting lock() is cancellable
// through its cancellation slot: the waiter leaves the queue and lock() throws
// operation_aborted.
//
// The mutex must outlive its guards and waiters.

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>

#include "base/async/completion.hpp"

namespace tellune::async {

class AsyncMutex {
 public:
  // Holds the lock; releases it when destroyed or on unlock().
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}

    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void wait(detail::WaiterQueue<>::Waiter waiter);
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaiterQueue<> waiters_{mutex_};
};

}  // namespace tellune::async
