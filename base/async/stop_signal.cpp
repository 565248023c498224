#include "base/async/stop_signal.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace tellune::async {

void StopSignal::stop() {
  std::vector<detail::WaiterQueue<>::Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    stopped_.store(true);
    while (auto waiter = waiters_.pop_front())
      woken.push_back(std::move(*waiter));
  }
  for (auto& waiter : woken)
    std::move(waiter).complete({});
}

asio::awaitable<void> StopSignal::wait() {
  if (is_stopped())
    co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) { wait_for_stop(detail::WaiterQueue<>::Waiter(std::move(handler))); },
      asio::use_awaitable);
}

void StopSignal::wait_for_stop(detail::WaiterQueue<>::Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_.load()) {
      waiters_.push(std::move(waiter));
      return;
    }
  }
  std::move(waiter).complete({});
}

}  // namespace tellune::async
