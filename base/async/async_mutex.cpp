#include "base/async/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tellune::async {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  if (mutex_ != nullptr)
    std::exchange(mutex_, nullptr)->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock())
    co_return std::move(*guard);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) { wait(detail::WaiterQueue<>::Waiter(std::move(handler))); },
      asio::use_awaitable);
  // Ownership was handed over by unlock(): the lock is ours.
  co_return Guard(*this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_)
    return std::nullopt;
  locked_ = true;
  return Guard(*this);
}

void AsyncMutex::wait(detail::WaiterQueue<>::Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  // Released between the failed try_lock() and now.
  std::move(waiter).complete({});
}

void AsyncMutex::unlock() {
  std::optional<detail::WaiterQueue<>::Waiter> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.pop_front();
    if (!next)
      locked_ = false;
  }
  if (next)
    std::move(*next).complete({});
}

}  // namespace tellune::async
