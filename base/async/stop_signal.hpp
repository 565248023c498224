#pragma once

// A one-way stop flag for tasks: set once, checkable at any time, and awaitable. Waiting is
// cancellable through the waiter's cancellation slot (wait() then throws
// operation_aborted).
//
// The signal must outlive its waiters.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "base/async/completion.hpp"

namespace tellune::async {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the signal and wakes every waiter. Later calls change nothing.
  void stop();
  bool is_stopped() const noexcept { return stopped_.load(); }
  // Returns once the signal is set (at once when it already is).
  asio::awaitable<void> wait();

 private:
  void wait_for_stop(detail::WaiterQueue<>::Waiter waiter);

  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  detail::WaiterQueue<> waiters_{mutex_};
};

}  // namespace tellune::async
