#pragma once

// A change notification for any number of waiters: each notify() wakes every waiter of that
// moment and keeps nothing for later ones. A waiter that reads some state and then waits for
// it to change takes version() before it reads and waits with that version: a change that came
// in between makes the wait return at once, so it is never lost. Waiting is cancellable through
// the waiter's cancellation slot (wait() then throws operation_aborted).
//
// The notice must outlive its waiters.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>

#include "base/async/completion.hpp"

namespace tellune::async {

class ChangeNotice {
 public:
  ChangeNotice() = default;
  ChangeNotice(const ChangeNotice&) = delete;
  ChangeNotice& operator=(const ChangeNotice&) = delete;

  // How many changes there have been.
  std::uint64_t version() const noexcept { return version_.load(); }
  // Counts a change and wakes every waiter.
  void notify();
  // Returns once the version differs from `seen` (at once when it already does).
  asio::awaitable<void> wait(std::uint64_t seen);

 private:
  void wait_past(std::uint64_t seen, detail::WaiterQueue<>::Waiter waiter);

  std::mutex mutex_;
  std::atomic<std::uint64_t> version_{0};
  detail::WaiterQueue<> waiters_{mutex_};
};

}  // namespace tellune::async
