#include "base/async/change_notice.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace tellune::async {

void ChangeNotice::notify() {
  std::vector<detail::WaiterQueue<>::Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    version_.fetch_add(1);
    while (auto waiter = waiters_.pop_front())
      woken.push_back(std::move(*waiter));
  }
  for (auto& waiter : woken)
    std::move(waiter).complete({});
}

asio::awaitable<void> ChangeNotice::wait(std::uint64_t seen) {
  if (version() != seen)
    co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, seen](auto handler) {
        wait_past(seen, detail::WaiterQueue<>::Waiter(std::move(handler)));
      },
      asio::use_awaitable);
}

void ChangeNotice::wait_past(std::uint64_t seen, detail::WaiterQueue<>::Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (version_.load() == seen) {
      waiters_.push(std::move(waiter));
      return;
    }
  }
  std::move(waiter).complete({});
}

}  // namespace tellune::async
